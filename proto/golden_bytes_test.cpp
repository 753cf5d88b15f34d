// Pinned encodings: a changed field number or type of a proof or a transaction shows here.
// The expected bytes were written by hand from the field numbers, independent of protoc.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cosmos/evm/crypto/v1/ethsecp256k1/keys.pb.h"
#include "cosmos/tx/v1beta1/tx.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"

namespace {

std::string unhex(std::string_view h) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(h[i]) << 4 | nibble(h[i + 1])));
  }
  return out;
}

// signer "kv1"; proof: challenge_id 1, miner_address 3, shard_hash 4, proof_type 9,
// leaf_size 15 (4096), leaf_index 16 (3), leaf_indices 17 packed [3], leaf_hash 18,
// merkle_path 22, proof_hash 24, leaf_payloads 25.
constexpr std::string_view kSubmitProofHex =
    "0a036b7631"
    "123b"
    "0a0463685f31"
    "1a036b7631"
    "22026161"
    "4a0d6d65726b6c652d706f722d7631"
    "788020"
    "800103"
    "8a010103"
    "9201026262"
    "b201026363"
    "c201026464"
    "ca010101";

TEST(GoldenBytes, MsgSubmitProof) {
  korvel::storage::v1::MsgSubmitProof m;
  m.set_signer("kv1");
  auto* p = m.mutable_proof();
  p->set_challenge_id("ch_1");
  p->set_miner_address("kv1");
  p->set_shard_hash("aa");
  p->set_proof_type("merkle-por-v1");
  p->set_leaf_size(4096);
  p->set_leaf_index(3);
  p->add_leaf_indices(3);
  p->set_leaf_hash("bb");
  p->add_merkle_path("cc");
  p->set_proof_hash("dd");
  p->add_leaf_payloads(std::string("\x01", 1));
  EXPECT_EQ(m.SerializeAsString(), unhex(kSubmitProofHex));

  korvel::storage::v1::MsgSubmitProof back;
  ASSERT_TRUE(back.ParseFromString(unhex(kSubmitProofHex)));
  EXPECT_EQ(back.proof().leaf_size(), 4096);
  EXPECT_EQ(back.proof().proof_hash(), "dd");
}

// Body: one Any (the claim message, signer "kv1"), memo "korvel-miner".
// Auth info: one signer (Any of the 33-byte key 02 01..20, single mode DIRECT, sequence 7),
// fee 100 akvl with gas limit 200000. One empty signature entry.
constexpr std::string_view kTxRawHex =
    "0a41"
    "0a31"
    "0a282f6b6f7276656c2e73746f726167652e76312e4d7367436c61696d4d696e696e6752657761726473"
    "12050a036b7631"
    "120c6b6f7276656c2d6d696e6572"
    "126f"
    "0a5a"
    "0a50"
    "0a292f636f736d6f732e65766d2e63727970746f2e76312e657468736563703235366b312e5075624b6579"
    "12230a21020102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
    "12040a020801"
    "1807"
    "1211"
    "0a0b0a04616b766c1203313030"
    "10c09a0c"
    "1a00";

TEST(GoldenBytes, TxRaw) {
  korvel::storage::v1::MsgClaimMiningRewards claim;
  claim.set_signer("kv1");
  cosmos::tx::v1beta1::TxBody body;
  body.add_messages()->PackFrom(claim, "/");
  body.set_memo("korvel-miner");

  cosmos::evm::crypto::v1::ethsecp256k1::PubKey key;
  std::string k(1, '\x02');
  for (char c = 1; c <= 32; ++c) k.push_back(c);
  key.set_key(k);
  cosmos::tx::v1beta1::AuthInfo auth;
  auto* signer = auth.add_signer_infos();
  signer->mutable_public_key()->PackFrom(key, "/");
  signer->mutable_mode_info()->mutable_single()->set_mode(
      cosmos::tx::signing::v1beta1::SIGN_MODE_DIRECT);
  signer->set_sequence(7);
  auto* coin = auth.mutable_fee()->add_amount();
  coin->set_denom("akvl");
  coin->set_amount("100");
  auth.mutable_fee()->set_gas_limit(200'000);

  cosmos::tx::v1beta1::TxRaw raw;
  raw.set_body_bytes(body.SerializeAsString());
  raw.set_auth_info_bytes(auth.SerializeAsString());
  raw.add_signatures("");
  EXPECT_EQ(raw.SerializeAsString(), unhex(kTxRawHex));

  // The decoded transaction reads the same parts back.
  cosmos::tx::v1beta1::Tx tx;
  ASSERT_TRUE(tx.ParseFromString(unhex(kTxRawHex)));
  ASSERT_EQ(tx.body().messages_size(), 1);
  EXPECT_EQ(tx.body().messages(0).type_url(), "/korvel.storage.v1.MsgClaimMiningRewards");
  EXPECT_EQ(tx.auth_info().signer_infos(0).sequence(), 7u);
  ASSERT_EQ(tx.signatures_size(), 1);
  EXPECT_TRUE(tx.signatures(0).empty());
}

// The intent header is decoded straight from stored bytes by these six numbers and wire types.
TEST(GoldenBytes, IntentHeaderFields) {
  korvel::storage::v1::Intent i;
  i.set_intent_id("i");
  i.set_user("u");
  i.set_uploaded_size(5);
  i.set_status("s");
  i.set_storage_status("t");
  i.set_expires_at_unix(9);
  EXPECT_EQ(i.SerializeAsString(), unhex("0a0169"
                                         "120175"
                                         "900105"
                                         "a2010173"
                                         "aa010174"
                                         "b00109"));
}

}  // namespace
