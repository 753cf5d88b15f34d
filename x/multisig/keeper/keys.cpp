/*
 * Builds the store keys and parses them back. A key is one prefix byte followed by raw text,
 * without length or escaping; the member index holds two texts, and its builder extends the same
 * per-member prefix that a scan uses.
 */
#include "x/multisig/keeper/keys.h"

#include <algorithm>

namespace korvel::multisig {

namespace {

Bytes prefixed(uint8_t prefix, std::string_view text) {
  Bytes out{prefix};
  append(out, asBytes(text));
  return out;
}

}  // namespace

Bytes singletonKey(uint8_t key) { return Bytes{key}; }
Bytes walletKey(std::string_view walletId) { return prefixed(kWalletPrefix, walletId); }
Bytes proposalKey(std::string_view proposalId) { return prefixed(kProposalPrefix, proposalId); }
Bytes addressIndexKey(std::string_view walletAddress) {
  return prefixed(kAddressIndexPrefix, walletAddress);
}

Bytes memberIndexKey(std::string_view member, std::string_view walletId) {
  Bytes out = memberIndexPrefix(member);
  append(out, asBytes(walletId));
  return out;
}

// The closing zero keeps a scan for "ab" (03 61 62 00) from also meeting "abc" (03 61 62 63 00).
Bytes memberIndexPrefix(std::string_view member) {
  Bytes out = prefixed(kMemberIndexPrefix, member);
  out.push_back(0x00);
  return out;
}

// A key of the prefix alone gives an empty string, not nullopt.
std::optional<std::string> parseTextKey(BytesView key, uint8_t prefix) {
  if (key.empty() || key[0] != prefix) return std::nullopt;
  return toString(key.subspan(1));
}

std::optional<MemberIndexEntry> parseMemberIndexKey(BytesView key) {
  if (key.empty() || key[0] != kMemberIndexPrefix) return std::nullopt;
  auto rest = key.subspan(1);
  auto sep = std::find(rest.begin(), rest.end(), uint8_t{0x00});
  if (sep == rest.end()) return std::nullopt;
  // For 03 61 62 00 74, rest is 61 62 00 74, so memberLen is 2 and the wallet id starts at index 3
  // of rest.
  auto memberLen = static_cast<size_t>(sep - rest.begin());
  return MemberIndexEntry{toString(rest.first(memberLen)), toString(rest.subspan(memberLen + 1))};
}

}  // namespace korvel::multisig
