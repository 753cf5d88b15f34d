// One populated record of each package survives binary and JSON encoding unchanged.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cosmos/evm/crypto/v1/ethsecp256k1/keys.pb.h"
#include "cosmos/tx/v1beta1/tx.pb.h"
#include "korvel/agentkey/v1/agentkey.pb.h"
#include "korvel/moderation/v1/moderation.pb.h"
#include "korvel/multisig/v1/multisig.pb.h"
#include "korvel/retrieval/v1/retrieval.pb.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/storage.pb.h"

namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

// Parses into a fresh message, so a value lost on the wire cannot be masked by old contents. The
// assertions return early, which is allowed because the function returns void.
template <typename M>
void expectBinaryRoundTrip(const M& in) {
  std::string wire;
  ASSERT_TRUE(in.SerializeToString(&wire));
  M out;
  ASSERT_TRUE(out.ParseFromString(wire));
  EXPECT_TRUE(MessageDifferencer::Equals(in, out)) << out.DebugString();
}

// Returns the JSON so that callers can also check its spelling, which a round trip cannot prove: a
// printer and parser that agree on another form would still pass. Fatal assertions need a void
// function, hence the EXPECT checks; after a failure the function carries on and returns what it
// has.
template <typename M>
std::string expectJsonRoundTrip(const M& in) {
  pb::util::JsonPrintOptions opts;
  // Without this option release_tranches would be printed as releaseTranches and the text searches
  // in the tests would fail. The parser accepts both forms, so the round trip itself would not
  // notice.
  opts.preserve_proto_field_names = true;
  std::string json;
  auto st = pb::util::MessageToJsonString(in, &json, opts);
  EXPECT_TRUE(st.ok()) << st.ToString();
  M out;
  st = pb::util::JsonStringToMessage(json, &out);
  EXPECT_TRUE(st.ok()) << st.ToString() << "\n" << json;
  EXPECT_TRUE(MessageDifferencer::Equals(in, out)) << json;
  return json;
}

// Fills nested, repeated and scalar fields with values that strain their types: sizes beyond 32
// bits, negative numbers, the largest 64-bit nonce and an amount too long for an integer. A field
// narrowed or changed to unsigned would therefore fail the round trip.
korvel::storage::v1::Intent sampleIntent() {
  korvel::storage::v1::Intent i;
  i.set_intent_id("intent_" + std::string(64, 'a'));
  i.set_user("kv1user");
  i.set_file_name("enc:AAAA");
  // Larger than 4,294,967,295, so it would be truncated in a 32-bit field.
  i.set_file_size(9'000'000'000);
  i.set_segment_size(4'000'000'000);
  i.set_file_root(std::string(64, 'f'));
  i.add_segment_roots(std::string(64, '1'));
  // The add_ calls return a pointer into the parent message, which keeps ownership; it is only
  // used to fill the element in place.
  auto* seg = i.add_segments();
  seg->set_index(0);
  seg->set_size(4'000'000'000);
  seg->set_data_shards(4);
  seg->set_parity_shards(2);
  seg->add_shard_hashes(std::string(64, '2'));
  auto* pool = i.add_repair_pools();
  pool->set_segment_index(0);
  pool->set_parity_index(1);
  // Thirty digits, where the largest unsigned 64-bit value has twenty, so the amount survives only
  // as text.
  pool->set_locked_fee("123456789012345678901234567890");
  auto* a = i.add_assignments();
  a->set_miner_address("kv1miner");
  a->set_segment_index(0);
  // With 4 data and 2 parity shards the zero-based indexes run from 0 to 5, so this is the last
  // one. The shard size below agrees too: 4,000,000,000 split over 4 data shards is 1,000,000,000.
  a->set_shard_index(5);
  a->set_shard_hash(std::string(64, '3'));
  a->set_shard_size(1'000'000'000);
  i.mutable_erasure()->set_data_shards(4);
  i.mutable_erasure()->set_parity_shards(2);
  i.mutable_encryption()->set_algorithm("AES-256-GCM");
  i.mutable_encryption()->set_key_hash("kh");
  i.mutable_policy()->set_duration_seconds(31'536'000);
  i.mutable_policy()->set_replication_factor(-1);
  i.set_locked_fee("1000");
  i.set_paid_fee("0");
  i.set_status("finalized");
  i.set_storage_status("active");
  i.set_expires_at_unix(-1);
  i.set_access_status("private");
  i.set_access_reason("governance_freeze");
  // The largest unsigned 64-bit value; a signed field would turn it into -1.
  i.set_transfer_nonce(18'446'744'073'709'551'615ull);
  auto* t = i.add_release_tranches();
  t->set_start_unix(1);
  t->set_end_unix(2);
  t->set_total("10");
  auto* share = t->add_shares();
  share->set_miner_address("kv1miner");
  share->set_share("10");
  share->set_released("0");
  i.set_session_id("session_7");
  i.set_service_reserve("5");
  i.set_commit_fee_charged(true);
  return i;
}

TEST(RoundTrip, StorageIntent) {
  const auto in = sampleIntent();
  expectBinaryRoundTrip(in);
  const std::string json = expectJsonRoundTrip(in);
  // The chain's JSON names are the field names; 64-bit integers and amounts are strings.
  EXPECT_NE(json.find("\"release_tranches\""), std::string::npos) << json;
  // The quotes are part of the check. Many JSON readers store numbers as doubles, which are exact
  // only up to 2^53, so a bare number this large would be rounded.
  EXPECT_NE(json.find("\"transfer_nonce\":\"18446744073709551615\""), std::string::npos) << json;
  // This matches the repair pool's locked_fee; the intent's own field of that name holds 1000.
  EXPECT_NE(json.find("\"locked_fee\":\"123456789012345678901234567890\""), std::string::npos);
}

TEST(RoundTrip, AgentKey) {
  korvel::agentkey::v1::AgentKey k;
  k.set_master("kv1master");
  k.set_public_key("02" + std::string(64, 'a'));
  k.add_permissions("write_data");
  k.add_permissions("manage_data:intent_1");
  k.set_expires_at_unix(1'700'000'000);
  k.set_status("active");
  k.set_day_reset_at(86'400);
  k.add_data_scope("collection_1");
  k.set_address("kv1agent");
  k.set_ordinal(3);
  k.set_token_mode(korvel::agentkey::v1::TOKEN_MODE_ALL);
  expectBinaryRoundTrip(k);
  const std::string json = expectJsonRoundTrip(k);
  // The printer writes enums by name unless told otherwise, so renaming the enum value changes the
  // JSON although the binary form stays the same.
  EXPECT_NE(json.find("\"token_mode\":\"TOKEN_MODE_ALL\""), std::string::npos) << json;
}

TEST(RoundTrip, MultisigWallet) {
  korvel::multisig::v1::Wallet w;
  w.set_wallet_id("committee");
  w.set_address("kv1wallet");
  w.set_creator("kv1creator");
  w.add_members("kv1a");
  w.add_members("kv1b");
  w.set_threshold(2);
  w.set_nonce(9);
  w.set_created_at_unix(1'700'000'000);
  w.set_salt(4);
  expectBinaryRoundTrip(w);
  expectJsonRoundTrip(w);
}

TEST(RoundTrip, ModerationReport) {
  korvel::moderation::v1::Report r;
  r.set_report_id("rep_0123456789abcdef");
  r.set_reporter("kv1reporter");
  r.set_intent_id("intent_1");
  r.set_stake("1000000000000000000000");
  r.set_status("pending");
  r.set_created_at_unix(10);
  // The explicit length is required: built from the literal alone, the string would stop at the
  // leading zero byte and be empty. 0xff is not valid UTF-8, so this needs a bytes field, which
  // JSON carries as base64: 00 ff 10 becomes AP8Q.
  r.set_encrypted_reason(std::string("\x00\xff\x10", 3));
  auto* e = r.add_envelopes();
  e->set_recipient("kv1member");
  e->set_algorithm("AES-256-GCM/ecdh-wrap-v1");
  e->set_salt(std::string(32, '0'));
  r.set_stake_status("locked");
  r.set_payload_expires_at_unix(2'592'010);
  expectBinaryRoundTrip(r);
  expectJsonRoundTrip(r);
}

TEST(RoundTrip, RetrievalProbe) {
  korvel::retrieval::v1::Probe p;
  p.set_probe_id("probe_1");
  p.set_window(42);
  p.set_node_id("node-1");
  p.set_intent_id("intent_1");
  // The largest unsigned 32-bit value, which a signed 32-bit field would turn into -1.
  p.set_segment_index(4'294'967'295u);
  p.set_shard_index(5);
  p.set_shard_hash("aa");
  // The ull suffix matters: shifting a plain 32-bit int by 40 is undefined.
  p.set_shard_size(1ull << 40);
  p.set_sector_commitment("aa");
  p.set_leaf_index(-1);
  p.set_leaf_size(4096);
  p.set_issued_unix(100);
  p.set_deadline_unix(220);
  p.set_answered(true);
  p.set_answered_unix(150);
  p.set_latency_bps(10'000);
  p.set_sample_count(8);
  expectBinaryRoundTrip(p);
  expectJsonRoundTrip(p);
}

// Type URLs on this chain are "/" followed by the full name, which the library's default
// resolver ("type.googleapis.com/...") refuses; a resolver with an empty prefix reads them.
TEST(RoundTrip, AnyWithChainTypeUrlThroughJson) {
  cosmos::evm::crypto::v1::ethsecp256k1::PubKey key;
  // A one-byte prefix and 32 more bytes give 33, the length of a compressed secp256k1 public key.
  key.set_key(std::string("\x02", 1) + std::string(32, '\x11'));
  cosmos::tx::v1beta1::SignerInfo signer;
  // PackFrom adds a slash only if the prefix lacks one, so "/" yields "/" plus the full name
  // rather than a double slash.
  signer.mutable_public_key()->PackFrom(key, "/");
  ASSERT_EQ(signer.public_key().type_url(), "/cosmos.evm.crypto.v1.ethsecp256k1.PubKey");
  signer.mutable_mode_info()->mutable_single()->set_mode(
      cosmos::tx::signing::v1beta1::SIGN_MODE_DIRECT);
  signer.set_sequence(7);
  expectBinaryRoundTrip(signer);

  // The factory hands over a raw pointer that the caller must delete, hence the unique_ptr. The
  // resolver expects its prefix, a slash and then the type name, so an empty prefix matches the
  // chain's URLs.
  std::unique_ptr<pb::util::TypeResolver> resolver(
      pb::util::NewTypeResolverForDescriptorPool("", pb::DescriptorPool::generated_pool()));
  // The outer message is resolved by URL as well, so it needs the same form as the packed key.
  const std::string url = "/" + signer.GetDescriptor()->full_name();
  std::string json;
  auto st = pb::util::BinaryToJsonString(resolver.get(), url, signer.SerializeAsString(), &json);
  ASSERT_TRUE(st.ok()) << st.ToString();
  // Shows that the key was resolved and expanded, and that its URL was kept without a host name.
  EXPECT_NE(json.find("\"@type\":\"/cosmos.evm.crypto.v1.ethsecp256k1.PubKey\""), std::string::npos)
      << json;
  std::string wire;
  st = pb::util::JsonToBinaryString(resolver.get(), url, json, &wire);
  ASSERT_TRUE(st.ok()) << st.ToString();
  cosmos::tx::v1beta1::SignerInfo back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_TRUE(MessageDifferencer::Equals(signer, back)) << back.DebugString();
}

// The gateway's challenge list: field names in either spelling, 64-bit integers as numbers
// or strings, members outside the schema refused.
TEST(RoundTrip, ChallengeListJsonForms) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The second row passes 2^64 - 1 as a bare number; read through a double it would become 2^64,
  // so the nonce check below also proves exact parsing.
  const Case cases[] = {
      {R"({"challenges":[{"challenge_id":"ch_1","nonce":"18446744073709551615",)"
       R"("leaf_indices":[3],"segment_id":2,"reward":"0"}]})",
       true},
      {R"({"challenges":[{"challengeId":"ch_1","nonce":18446744073709551615,)"
       R"("leafIndices":[3],"segmentId":2,"reward":"0"}]})",
       true},
      {R"({"challenges":[{"challenge_id":"ch_1","unknown_member":1}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    korvel::storage::v1::QueryChallengesResponse r;
    auto st = pb::util::JsonStringToMessage(c.json, &r);
    EXPECT_EQ(st.ok(), c.ok) << st.ToString();
    // After a refused parse the contents of r mean nothing, so only the status is checked.
    if (!c.ok) continue;
    ASSERT_EQ(r.challenges_size(), 1);
    EXPECT_EQ(r.challenges(0).challenge_id(), "ch_1");
    EXPECT_EQ(r.challenges(0).nonce(), 18'446'744'073'709'551'615ull);
    EXPECT_EQ(r.challenges(0).segment_id(), 2);
    ASSERT_EQ(r.challenges(0).leaf_indices_size(), 1);
    EXPECT_EQ(r.challenges(0).leaf_indices(0), 3);
  }
}

}  // namespace
