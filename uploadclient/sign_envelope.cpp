/*
 * Builds the signed authorization for one shard upload. The key, the parsed IDs and the miner
 * address are checked before the nonce is drawn, so a call refused by those checks uses up no
 * nonce. The message is then filled, signed for chainID_, and its nonce and expiry are copied next
 * to the hex signature.
 */
#include <chrono>

#include "uploadauth/ids.h"
#include "uploadauth/typed_data.h"
#include "uploadclient/client.h"
#include "util/hex.h"
#include "x/storage/types/limits.h"

// The envelope the client signs for each attempt: a new, higher nonce every time and an
// expiry well inside the miner's window.

namespace korvel::uploadclient {

EthAddress hexToAddress(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::string digits(text);
  // An odd digit count gets a leading zero: "abc" becomes "0abc", giving bytes 0a bc.
  if (digits.size() % 2 == 1) digits.insert(digits.begin(), '0');
  Bytes bytes;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int hi = hexNibble(digits[i]);
    const int lo = hexNibble(digits[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  EthAddress out{};
  const size_t n = std::min(bytes.size(), out.size());
  // Right-aligns the bytes: short input keeps leading zeros, and longer input keeps only its last
  // bytes.
  std::copy(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(),
            out.end() - static_cast<std::ptrdiff_t>(n));
  return out;
}

Result<uploadauth::Envelope> Client::signEnvelope(std::string_view intentID, int64_t size,
                                                  const PlanShard& shard) {
  if (!key_) return fail("upload client: no signing key (transport-only client)");
  auto intent = uploadauth::ParseIntentID(intentID);
  if (!intent) return fail(intent.error());
  auto hash = uploadauth::ParseShardHash(shard.ShardHash);
  if (!hash) return fail(hash.error());
  const EthAddress miner = hexToAddress(storage::trimSpace(shard.MinerEVM));
  if (miner == EthAddress{}) return fail("upload client: miner EVM address is zero");

  uploadauth::UploadMessage msg;
  msg.IntentID = *intent;
  msg.ShardHash = *hash;
  msg.ShardSize = static_cast<uint64_t>(size);
  msg.Miner = miner;
  // fetch_add returns the old value, so a counter at 7 yields nonce 8, and concurrent calls never
  // share one.
  msg.Nonce = nonce_.fetch_add(1) + 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  msg.Expiry = static_cast<uint64_t>(now + kEnvelopeLifetimeSeconds);
  const RecoverableSignature sig = uploadauth::Sign(chainID_, *key_, msg);
  uploadauth::Envelope env;
  env.Signature = "0x" + hexEncode(BytesView(sig.data(), sig.size()));
  env.Nonce = msg.Nonce;
  env.Expiry = msg.Expiry;
  return env;
}

}  // namespace korvel::uploadclient
