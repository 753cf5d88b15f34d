/*
 * Checks the shape of a data grant against the key it is meant for; it stores nothing and unwraps
 * nothing. Presence and count checks come first, then the scope entries, and only then the hex
 * decoding and the exact byte lengths.
 */
#include "x/agentkey/keeper/data_grant.h"

#include <set>

#include "chain/errors.h"
#include "util/hex.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey {

namespace {

// One leading "0x" is dropped; what is left must be bare hex digits.
Result<Bytes> decodeHex(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  // A second prefix is refused here, whatever hexDecode would make of it: "0x12" passes on as
  // "12", while "0x0x12" and "0X12" fail.
  if (text.starts_with("0x") || text.starts_with("0X")) return failf("not hex");
  return hexDecode(text);
}

}  // namespace

Result<void> validateDataGrantUpdate(const DataGrantRequest& request, const v1::AgentKey& key) {
  if (key.encryption_public_key().empty()) {
    return fail(chain::wrap(ErrInvalidRequest,
                            "key has no encryption public key; its data grant cannot be opened"));
  }
  if (request.wrappedDataKey.empty() || request.wrappedDataKeyNonce.empty()) {
    return fail(
        chain::wrap(ErrInvalidRequest, "wrapped data key and nonce must be provided together"));
  }
  if (request.dataScope.size() > kMaxDataScopeEntries) {
    return fail(chain::wrapf(ErrInvalidRequest, "data_scope has at most {} entries",
                             kMaxDataScopeEntries));
  }
  // The views point into the request's own strings, which outlive this set, so no entry is copied.
  std::set<std::string_view> seen;
  for (const std::string& entry : request.dataScope) {
    if (entry.empty()) {
      return fail(chain::wrap(ErrInvalidRequest, "data_scope contains an empty collection id"));
    }
    if (!seen.insert(entry).second) {
      return fail(chain::wrapf(ErrInvalidRequest, "duplicate data_scope entry {}", entry));
    }
  }
  auto nonce = decodeHex(request.wrappedDataKeyNonce);
  // Twelve bytes are 24 hex digits. Text that is not hex and text of the wrong length get the same
  // error.
  if (!nonce || nonce->size() != 12) {
    return fail(chain::wrap(ErrInvalidRequest, "wrapped data key nonce must be 12 bytes of hex"));
  }
  auto wrapped = decodeHex(request.wrappedDataKey);
  if (!wrapped) return fail(chain::wrap(ErrInvalidRequest, "wrapped data key is not hex"));
  const size_t n = request.dataScope.size();
  // All the keys share one tag, so 3 collections want 32 * 3 + 16 = 112 bytes and the full 64 want
  // 2064. An empty scope counts as a single key, 32 + 16 = 48. The entry cap above keeps the
  // product small.
  const size_t want = n > 0 ? 32 * n + 16 : 48;
  if (wrapped->size() != want) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "wrapped data key is {} bytes, want {} for {} collection(s)",
                             wrapped->size(), want, n));
  }
  return {};
}

}  // namespace korvel::agentkey
