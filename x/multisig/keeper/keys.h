#pragma once
// The multisig module's store layout. Texts go in as their raw bytes; the member index joins
// member and wallet id with one 0x00 byte.
//
//   0x01 wallet_id                     Wallet
//   0x02 proposal_id                   Proposal
//   0x03 member 0x00 wallet_id         wallet_id (member index)
//   0x04 wallet address                wallet_id (address index)
//   0x10                               Params
//   0x11                               wallet count, 8 bytes big-endian
//   0x12                               0x01: the address index and the count are built

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace korvel::multisig {

inline constexpr uint8_t kWalletPrefix = 0x01;
inline constexpr uint8_t kProposalPrefix = 0x02;
inline constexpr uint8_t kMemberIndexPrefix = 0x03;
inline constexpr uint8_t kAddressIndexPrefix = 0x04;
inline constexpr uint8_t kParamsKey = 0x10;
inline constexpr uint8_t kWalletCountKey = 0x11;
inline constexpr uint8_t kIndexReadyKey = 0x12;

Bytes singletonKey(uint8_t key);
Bytes walletKey(std::string_view walletId);
Bytes proposalKey(std::string_view proposalId);
Bytes addressIndexKey(std::string_view walletAddress);
Bytes memberIndexKey(std::string_view member, std::string_view walletId);
// Every entry of one member: 0x03 member 0x00.
Bytes memberIndexPrefix(std::string_view member);

// The text after a one-byte prefix (wallet, proposal and address keys).
std::optional<std::string> parseTextKey(BytesView key, uint8_t prefix);

struct MemberIndexEntry {
  std::string member;
  std::string walletId;
  bool operator==(const MemberIndexEntry&) const = default;
};
// Splits at the first 0x00 after the prefix; nothing for any other key.
std::optional<MemberIndexEntry> parseMemberIndexKey(BytesView key);

}  // namespace korvel::multisig
