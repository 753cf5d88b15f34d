/*
 * Derives wallet addresses and proposal ids by hashing tagged or joined text, and answers simple
 * questions on statuses, members and legacy ids. The hashes depend on the arguments alone, so the
 * same input yields the same id each time.
 */
#include "x/multisig/types/wallet_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "chain/address.h"
#include "crypto/sha256.h"
#include "util/hex.h"

namespace korvel::multisig {

namespace {

constexpr std::string_view kWalletAddressTag = "korvel-multisig|";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsKnownProposalStatus(std::string_view status) {
  return std::find(kProposalStatuses.begin(), kProposalStatuses.end(), status) !=
         kProposalStatuses.end();
}

bool IsWalletMember(const v1::Wallet& wallet, std::string_view account) {
  return std::find(wallet.members().begin(), wallet.members().end(), account) !=
         wallet.members().end();
}

Bytes WalletAddress(std::string_view walletId) {
  Hash256 h = sha256(asBytes(std::string(kWalletAddressTag) + std::string(walletId)));
  return Bytes(h.begin(), h.begin() + 20);
}

std::string WalletAddressBech32(std::string_view walletId) {
  return chain::accAddressToBech32(WalletAddress(walletId));
}

std::string ProposalID(std::string_view walletId, uint64_t nonce) {
  return ProposalIDCandidate(walletId, nonce, 0);
}

std::string ProposalIDCandidate(std::string_view walletId, uint64_t nonce, uint64_t attempt) {
  // For wallet alpha at nonce 3, attempt 0 hashes alpha|3 and attempt 1 hashes alpha|3|1.
  const std::string text = attempt == 0 ? fmt::format("{}|{}", walletId, nonce)
                                        : fmt::format("{}|{}|{}", walletId, nonce, attempt);
  // The cut is made on the hex text, so 12 counts digits, which is six bytes of the hash.
  return "prop_" + hexEncode(sha256(asBytes(text))).substr(0, 12);
}

bool isLegacyAddressID(std::string_view text) {
  // The length test comes first, so the scan below covers exactly the 40 characters after 0x.
  if (text.size() != 42 || !text.starts_with("0x")) return false;
  return std::all_of(text.begin() + 2, text.end(), isHexDigit);
}

}  // namespace korvel::multisig
