#pragma once
// Handing an intent to another account: by the owner's own message, or by a transfer the owner
// signed with the intent's transfer nonce and someone else submits through the host. The
// previous owner's envelopes and collection records for the intent go with it.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgTransferIntentResponse> TransferIntent(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgTransferIntent& msg);
// The same handling, for the host application.
Result<v1::MsgTransferIntentResponse> TransferIntentAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgTransferIntent& msg);

// A transfer the owner signed over digest (or, failing that, the alternative digest); the new
// owner is stored as given. A deadline of 0 never expires.
Result<void> TransferIntentWithSig(const Keeper& keeper, const chain::Context& ctx,
                                   std::string_view intentId, std::string_view owner,
                                   std::string_view newOwner, uint64_t nonce, int64_t deadline,
                                   BytesView digest, BytesView altDigest, BytesView signature);

// The bech32 account that made the 65-byte signature over the 32-byte digest; it must be owner.
// A recovery byte of 27 or 28 counts as 0 or 1.
Result<std::string> recoverTransferSigner(BytesView digest, BytesView signature,
                                          std::string_view owner);

// Whether the text (bech32 or "0x" hex) names the all-zero account.
bool zeroAddress(std::string_view text);

// Whether the recipient holds an unrevoked, unexpired address envelope for the intent.
Result<bool> HasActiveEnvelope(const Keeper& keeper, const chain::Context& ctx,
                               std::string_view intentId, std::string_view recipient);

}  // namespace korvel::storage
