/*
 * Checks by a round trip that a committed record leads back to the payload the miner signed.
 * daemonReceipt fills and signs a receipt, committedOf turns it into the on-chain record, and
 * signedReceiptOf turns that back. The first test expects the result to verify; the second alters
 * one signed input at a time and expects a refusal.
 */
#include "legacysign/committed_receipt.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "legacysign/committed_receipt_fixture.h"
#include "util/hex.h"

namespace korvel::legacysign {
namespace {

const Secp256k1PrivateKey& minerKey() {
  // Hashing a fixed phrase gives the same key on each run, and the static builds it once.
  static const Secp256k1PrivateKey key =
      *Secp256k1PrivateKey::fromBytes(keccak256(asBytes("committing miner")));
  return key;
}

// Signing and rebuilding both take the address from here, so the miner_address text in the two
// payloads is the same byte for byte.
std::string lowerAddress() { return "0x" + hexEncode(ethAddress(minerKey().publicKey())); }

// What the miner's upload answer carries, signed the way the daemon signs it.
MinerReceipt daemonReceipt() {
  MinerReceipt r;
  r.minerAddress = lowerAddress();
  r.minerPublicKey = "0x" + hexEncode(minerKey().publicKey().compressed());
  r.user = chain::accAddressToBech32(Bytes(20, 0x31));
  r.intentId = "intent_42";
  r.fileRoot = "file-root";
  // Segment 2 and shard index 4 differ, so a mix-up of the two would change the payload.
  r.segmentId = 2;
  r.segmentRoot = std::string(64, 'b');
  r.shardIndex = 4;
  r.shardId = "shard-2-4";
  r.shardHash = std::string(64, 'c');
  r.shardCid = "bafyshard";
  r.shardSize = 3000;
  r.sectorCommitment = r.shardHash;
  r.minerSeal = std::string(64, 'd');
  r.expiresAtUnix = 1'700'003'600;
  // The endpoint, path and leaf size are filled although unsigned, so the rebuild test can show
  // that they are dropped.
  r.minerEndpoint = "https://miner.example:9000";
  r.merklePath = {std::string(64, 'e'), std::string(64, 'f')};
  r.leafSize = 4096;
  // Signing comes last because it covers the fields as they stand. The version is still 0 here, so
  // SignReceipt sets it to 2 and the receipt is a personal-sign one.
  EXPECT_TRUE(SignReceipt(r, minerKey()));
  return r;
}

// The record a client commits from that answer: the miner in bech32, the segment by index.
using testing::committedOf;

TEST(SignedReceiptOf, RebuildsWhatTheMinerSigned) {
  const MinerReceipt signed_ = daemonReceipt();
  storage::v1::MinerReceipt c = committedOf(signed_);
  // The chain's own fields and the record's intent id play no part.
  c.set_intent_id("");
  c.set_proof("proof");
  c.set_committed_at_unix(1'700'000'100);

  const MinerReceipt rebuilt = signedReceiptOf(c, "intent_42", lowerAddress());
  auto v = VerifyReceipt(rebuilt);
  EXPECT_TRUE(v) << v.error().text();
  // VerifyReceipt also tries other letter cases of the address, so a valid signature alone would
  // not pin the exact bytes; this comparison does.
  EXPECT_EQ(receiptPayload(rebuilt), receiptPayload(signed_));
  EXPECT_TRUE(rebuilt.minerEndpoint.empty());
  EXPECT_TRUE(rebuilt.merklePath.empty());
  EXPECT_EQ(rebuilt.leafSize, 0);
}

TEST(SignedReceiptOf, EverySignedFieldChangedFailsTheCheck) {
  using Edit = std::function<void(storage::v1::MinerReceipt&)>;
  // Each edit touches one field. Version 1 changes the payload and also switches the check to raw
  // mode; an emptied shard_cid or miner_seal drops its key from the payload; the upper-case
  // segment root shows that letter case counts.
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"version", [](auto& c) { c.set_version(1); }},
      {"miner_public_key", [](auto& c) { c.set_miner_public_key("0x02" + std::string(64, '1')); }},
      {"user", [](auto& c) { c.set_user(chain::accAddressToBech32(Bytes(20, 0x32))); }},
      {"file_root", [](auto& c) { c.set_file_root("other-root"); }},
      {"segment_index", [](auto& c) { c.set_segment_index(3); }},
      {"segment_root", [](auto& c) { c.set_segment_root(std::string(64, 'B')); }},
      {"shard_index", [](auto& c) { c.set_shard_index(5); }},
      {"shard_id", [](auto& c) { c.set_shard_id("shard-2-5"); }},
      {"shard_hash", [](auto& c) { c.set_shard_hash(std::string(64, '0')); }},
      {"shard_cid", [](auto& c) { c.set_shard_cid(""); }},
      {"shard_size", [](auto& c) { c.set_shard_size(3001); }},
      {"sector_commitment", [](auto& c) { c.set_sector_commitment(std::string(64, '0')); }},
      {"miner_seal", [](auto& c) { c.set_miner_seal(""); }},
      {"expires_at_unix", [](auto& c) { c.set_expires_at_unix(1'700'003'601); }},
  };
  const storage::v1::MinerReceipt base = committedOf(daemonReceipt());
  for (const auto& tc : cases) {
    // A fresh copy for each case keeps an earlier edit from causing a later failure.
    storage::v1::MinerReceipt c = base;
    tc.edit(c);
    EXPECT_FALSE(VerifyReceipt(signedReceiptOf(c, "intent_42", lowerAddress()))) << tc.name;
  }
  // The intent id and the miner address reach the payload through the arguments, so they are
  // varied there while the record stays unchanged.
  EXPECT_FALSE(VerifyReceipt(signedReceiptOf(base, "intent_43", lowerAddress())));
  const std::string other =
      "0x" + hexEncode(ethAddress(
                 Secp256k1PrivateKey::fromBytes(keccak256(asBytes("other miner")))->publicKey()));
  EXPECT_FALSE(VerifyReceipt(signedReceiptOf(base, "intent_42", other)));
}

}  // namespace
}  // namespace korvel::legacysign
