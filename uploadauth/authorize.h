#pragma once
// The signer half of an upload check, in an order that keeps outside input from spending
// nonces: recover the signer, refuse a pair already spent, ask whether this signer may upload
// at all, and only then spend the nonce. Anybody can sign an envelope with a fresh key, so a
// nonce spent before that question would let strangers fill the replay cache and lock honest
// uploaders out.

#include <chrono>
#include <functional>

#include "crypto/eth_address.h"
#include "uploadauth/envelope.h"
#include "uploadauth/nonce_cache.h"
#include "uploadauth/typed_data.h"
#include "util/error.h"

namespace korvel::uploadauth {

// Decides whether a recovered signer may place this shard (the intent's owner or one of its
// agent keys, as the caller reads them). Its error is returned unchanged.
using SignerCheck = std::function<Result<void>(const EthAddress& signer)>;

// message carries the intent, shard hash, signed size and miner; its nonce and expiry are
// taken from headers. Returns the signer once its nonce is spent.
Result<EthAddress> authorizeSigner(NonceCache& cache, uint64_t chainId, const Headers& headers,
                                   UploadMessage message, std::chrono::system_clock::time_point now,
                                   const SignerCheck& allowed);

}  // namespace korvel::uploadauth
