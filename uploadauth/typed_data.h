#pragma once
// The Upload typed data (EIP-712): what an uploader signs to let one miner store one shard of
// one intent, and the recovery of the signer from such a signature.

#include <cstdint>
#include <string_view>

#include "crypto/eth_address.h"
#include "crypto/hash.h"
#include "crypto/secp256k1.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::uploadauth {

inline constexpr std::string_view kUploadType =
    "Upload(bytes32 intentId,bytes32 shardHash,uint64 shardSize,address miner,uint64 nonce,"
    "uint64 expiry)";
inline constexpr std::string_view kDomainType =
    "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)";
inline constexpr std::string_view kDomainName = "Korvel Upload";
inline constexpr std::string_view kDomainVersion = "1";
// The chain's storage precompile.
inline constexpr std::string_view kVerifyingContractText =
    "0x0000000000000000000000000000000000000A01";

// The signed fields, in typed-data order.
struct UploadMessage {
  Hash256 IntentID{};
  Hash256 ShardHash{};
  uint64_t ShardSize = 0;
  EthAddress Miner{};
  uint64_t Nonce = 0;
  uint64_t Expiry = 0;  // Unix seconds
};

const EthAddress& verifyingContract();

Hash256 DomainSeparator(uint64_t chainId);
Hash256 StructHash(const UploadMessage& message);
// keccak256(0x19 0x01 ‖ DomainSeparator ‖ StructHash).
Hash256 Digest(uint64_t chainId, const UploadMessage& message);

// R ‖ S ‖ V with V the recovery id 0 or 1.
RecoverableSignature Sign(uint64_t chainId, const Secp256k1PrivateKey& key,
                          const UploadMessage& message);

// The signer's address. V may be 0/1 or 27/28. Errors build on "upload authorization header is
// malformed" (see envelope.h).
Result<EthAddress> Recover(uint64_t chainId, BytesView signature, const UploadMessage& message);

}  // namespace korvel::uploadauth
