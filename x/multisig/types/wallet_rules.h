#pragma once
// Rules on wallet and proposal records that need no store: the wallet address of an id, the
// proposal id of a wallet nonce, the legacy "0x" id form and the proposal statuses.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/multisig/v1/multisig.pb.h"
#include "util/bytes.h"

namespace korvel::multisig {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusExecuted = "executed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::array<std::string_view, 3> kProposalStatuses = {
    kStatusPending, kStatusExecuted, kStatusCancelled};

bool IsKnownProposalStatus(std::string_view status);

// Exact text equality with an entry of the wallet's members.
bool IsWalletMember(const v1::Wallet& wallet, std::string_view account);

// The first 20 bytes of SHA-256 over "korvel-multisig|" + wallet id. No key exists for it; the
// module acts for it when it executes proposals.
Bytes WalletAddress(std::string_view walletId);
// The same in bech32 with the chain's account prefix.
std::string WalletAddressBech32(std::string_view walletId);

// "prop_" + the first 12 lower-case hex digits of SHA-256 over "<wallet id>|<nonce>".
std::string ProposalID(std::string_view walletId, uint64_t nonce);
// The id a proposal takes when the ids before it hold other wallets' proposals (48 bits can be
// ground): attempt 0 is ProposalID, attempt k > 0 hashes "<wallet id>|<nonce>|<k>" the same way.
std::string ProposalIDCandidate(std::string_view walletId, uint64_t nonce, uint64_t attempt);

// Exactly 42 characters: a lower-case "0x" and 40 hex digits of either case.
bool isLegacyAddressID(std::string_view text);

}  // namespace korvel::multisig
