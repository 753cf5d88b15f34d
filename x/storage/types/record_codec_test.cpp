/*
 * These tests pin down the record codec and the amount decoder. The codec's amount tables are
 * compared, through protobuf descriptors, with a table kept by hand here. Encoded records are
 * mostly read back with plain protobuf, and bad input is mostly built with it, so that a mistake
 * shared by encodeRecord and decodeRecord does not cancel out. Throughout, an absent amount (empty
 * text in memory) is kept apart from a present zero ("0").
 */
#include "x/storage/types/record_codec.h"

#include <map>
#include <memory>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/session.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {
namespace {

// A length-delimited field with a text payload, written by hand.
Bytes textField(int number, std::string_view text) {
  Bytes out;
  // Tag and length take one byte each, which holds for field numbers up to 15 and payloads up to
  // 127 bytes. Field 12 with "0" becomes 12 << 3 | 2 = 98, then 1, then 0x30.
  out.push_back(static_cast<uint8_t>(number << 3 | 2));
  out.push_back(static_cast<uint8_t>(text.size()));
  append(out, asBytes(text));
  return out;
}

namespace pb = google::protobuf;

// Every amount field of every storage record, by record and field name, transcribed from the
// record definitions. A record that is not listed has none.
const std::map<std::string_view, std::set<std::string_view>> kAmountFields = {
    {"Params",
     {"base_fee_per_byte_per_day", "fixed_fee_per_intent", "min_miner_stake", "proof_reward",
      "repair_reward", "create_intent_fee_per_gib", "min_cancellation_fee",
      "recovery_fee_advance_wei", "miner_drain_fee_per_gib", "miner_drain_min_task_fee"}},
    {"ServiceFees",
     {"transfer", "create_intent", "batch_commit", "finalize", "renew", "terminate", "settle",
      "permanent_fund", "miner_register", "miner_adjust", "miner_deregister", "collection_create",
      "append_record"}},
    {"UploadSessionFeeSnapshot",
     {"base_fee_per_byte_per_day", "fixed_fee_per_intent", "create_intent_fee_per_gib",
      "create_intent_fee_floor", "batch_commit_fee", "finalize_fee", "min_cancellation_fee"}},
    {"RewardPools",
     {"storage_pool_remaining", "retrieval_pool_remaining", "validator_pool_remaining",
      "foundation_pool_remaining", "permanent_fund_remaining", "storage_fee_pool",
      "permanent_fund_injected", "slashed_compensation", "pending_miner_release",
      "airdrop_pool_remaining"}},
    {"EmissionYearState",
     {"storage_budget", "validator_budget", "foundation_budget", "retrieval_budget"}},
    {"SolvencyBaseline", {"delta"}},
    {"Epoch", {"rewards_paid"}},
    {"EpochMiningBudget", {"remaining"}},
    {"MiningRewardBucket", {"total", "released"}},
    {"MiningRewards", {"total_earned", "total_released", "claimable"}},
    {"EpochWeight",
     {"weight", "effective_bytes", "boot_bytes", "boot_weight_bytes", "capacity_cap_bytes"}},
    {"EpochDistribution", {"amount", "distributed", "total_weight"}},
    {"DealReleaseTranche", {"total", "released"}},
    {"DealReleaseShare", {"share", "released"}},
    {"UploadSession",
     {"total_locked", "fee_remaining", "gas_budget", "refunded_fee", "refunded_gas",
      "client_ref_fee_budget", "client_ref_gas_budget"}},
    {"DataLossCompensation", {"amount_wei"}},
    {"RepairPool", {"locked_fee"}},
    {"Intent", {"locked_fee", "paid_fee", "refunded_fee", "burned_fee", "service_reserve"}},
    {"DeleteTask", {"reward"}},
    {"RepairTask", {"reward"}},
    {"Miner",
     {"stake", "rewards", "storage_rewards", "repair_rewards", "retrieval_rewards",
      "pending_miner_release", "total_slashed"}},
    {"MinerDrain", {"escrow", "fee_per_gib", "min_task_fee"}},
    {"MinerV1", {"repair_rewards"}},
    {"Challenge", {"reward"}},
    {"Proof", {"reward"}},
};

// Every record of the record schema files, and the two collection records.
std::vector<const pb::Descriptor*> storageRecords() {
  std::vector<const pb::Descriptor*> out;
  // Each descriptor just leads to its schema file, whose top-level messages are then all taken, so
  // a record added to one of these files is tested without an edit here.
  for (const pb::FileDescriptor* file :
       {v1::Params::descriptor()->file(), v1::Intent::descriptor()->file(),
        v1::RewardPools::descriptor()->file(), v1::UploadSession::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  }
  out.push_back(v1::DataCollection::descriptor());
  out.push_back(v1::DataRecord::descriptor());
  return out;
}

// Turns the names listed for d into field numbers. An unlisted record gives an empty set, which
// the caller takes as "no amounts". A name the schema lacks is reported and left out, so the
// remaining names are still checked.
std::set<int> expectedAmountNumbers(const pb::Descriptor& d) {
  std::set<int> out;
  auto it = kAmountFields.find(d.name());
  if (it == kAmountFields.end()) return out;
  for (std::string_view name : it->second) {
    const pb::FieldDescriptor* f = d.FindFieldByName(std::string(name));
    EXPECT_NE(f, nullptr) << d.full_name() << "." << name;
    if (f != nullptr) out.insert(f->number());
  }
  return out;
}

// Makes an empty message of a type known only at run time. New() returns a heap object that the
// caller must own, hence the unique_ptr.
std::unique_ptr<pb::Message> blank(const pb::Descriptor& d) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(&d)->New());
}

TEST(RecordCodec, AmountFieldsAreExactlyTheRecordsAmounts) {
  const auto records = storageRecords();
  std::set<std::string> seen;
  // Catches table entries whose record is not in the schema; the main loop walks the schema and
  // would pass over them unnoticed.
  for (const pb::Descriptor* d : records) seen.insert(d->name());
  for (const auto& [message, fields] : kAmountFields) {
    EXPECT_TRUE(seen.contains(std::string(message))) << message;
  }

  for (const pb::Descriptor* d : records) {
    const std::set<int> want = expectedAmountNumbers(*d);
    for (int n : want) {
      // f cannot be null, since these numbers were found by name on the same descriptor.
      const pb::FieldDescriptor* f = d->FindFieldByNumber(n);
      EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_STRING) << f->full_name();
      EXPECT_FALSE(f->is_repeated()) << f->full_name();
    }
    const auto numbers = amountFieldNumbers(*d);
    // Comparing as sets ignores order and would also hide a number listed twice.
    EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()), want) << d->full_name();

    // What the codec does with each text field: an amount is written as "0" when absent and a
    // non-number in it is refused; any other text is neither.
    const Bytes encoded = encodeRecord(*blank(*d));
    // Parsed by protobuf itself, because decodeRecord can fill in values and so mask what was
    // really written.
    auto plain = blank(*d);
    ASSERT_TRUE(plain->ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Reflection's GetString works on singular string fields only, so the others are skipped
      // first.
      if (f->type() != pb::FieldDescriptor::TYPE_STRING || f->is_repeated()) continue;
      const bool amount = want.contains(f->number());
      EXPECT_EQ(plain->GetReflection()->GetString(*plain, f), amount ? "0" : "") << f->full_name();

      auto bad = blank(*d);
      // One field at a time carries the bad text, so a refusal can be pinned on that field.
      bad->GetReflection()->SetString(bad.get(), f, "x1");
      std::string wire;
      ASSERT_TRUE(bad->SerializeToString(&wire));
      auto back = blank(*d);
      // Decoding should succeed exactly when the field is not an amount: "x1" will do as a task_id
      // but not as a reward.
      EXPECT_EQ(decodeRecord(toBytes(wire), *back).has_value(), !amount) << f->full_name();
    }
  }
}

// Empty text gives an absent amount that still reads as 0, while "0" gives a present zero. Leading
// zeros are dropped, and negative numbers are accepted.
TEST(Amount, DecodeAndEncode) {
  struct Case {
    std::string_view wire;
    bool absent;
    std::string_view value;
  } cases[] = {{"", true, "0"},
               {"0", false, "0"},
               {"007", false, "7"},
               {"-5", false, "-5"},
               {"1000000000000000000000", false, "1000000000000000000000"}};
  for (const auto& c : cases) {
    auto a = decodeAmount(c.wire);
    ASSERT_TRUE(a.has_value()) << c.wire;
    EXPECT_EQ(a->isAbsent(), c.absent) << c.wire;
    EXPECT_EQ(a->value().toString(), c.value);
  }
  // encodeAmount folds absent and zero into the same "0", whereas amountText keeps absent as empty
  // text. The difference therefore lives in memory and is lost by encoding.
  EXPECT_EQ(encodeAmount(Amount()), "0");
  EXPECT_EQ(encodeAmount(Amount(0)), "0");
  EXPECT_EQ(amountText(Amount()), "");
  EXPECT_EQ(amountText(Amount(12)), "12");
  EXPECT_NE(Amount(), Amount(0));
  EXPECT_EQ(Amount(3), Amount(3));
}

TEST(Amount, WiderThan256BitsIsRefused) {
  const std::string max = math::Int::maxValue().toString();
  EXPECT_TRUE(decodeAmount(max).has_value());
  // 2^256 has 257 bits.
  auto r = decodeAmount(
      "115792089237316195423570985008687907853269984665640564039457584007913129639936");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "integer out of range; got: 257, max: 256");
  // The whole text has to be a number: neither a valid prefix nor a leading space gets through.
  EXPECT_FALSE(decodeAmount("12a").has_value());
  EXPECT_FALSE(decodeAmount(" 1").has_value());
}

TEST(RecordCodec, AbsentAmountsAreWrittenAsZeroText) {
  v1::DeleteTask task;
  task.set_task_id("t");
  // The expected bytes are 0a 01 74 for the id and 62 01 30 for the reward, which also fixes the
  // field order and shows that other unset fields take no space.
  Bytes wire = encodeRecord(task);
  // task_id, then reward "0".
  EXPECT_EQ(wire, concat(textField(1, "t"), textField(12, "0")));

  v1::RewardPools pools;
  wire = encodeRecord(pools);
  v1::RewardPools back;
  ASSERT_TRUE(back.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  EXPECT_EQ(back.storage_pool_remaining(), "0");
  EXPECT_EQ(back.airdrop_pool_remaining(), "0");
  // Three bytes a field needs one-byte tags, so field numbers up to 15. The exact total also shows
  // that nothing besides the ten amounts is written.
  EXPECT_EQ(wire.size(), 10u * 3);  // ten fields of tag, length, "0"
}

TEST(RecordCodec, MissingOrEmptyAmountsDecodeAbsent) {
  v1::RepairTask task;
  ASSERT_TRUE(decodeRecord(textField(1, "x"), task).has_value());
  EXPECT_TRUE(amountOf(task.reward()).isAbsent());
  // The same task is decoded into again; as decodeRecord clears it first, nothing from the
  // previous step can affect this one.
  ASSERT_TRUE(decodeRecord(concat(textField(1, "x"), textField(11, "")), task).has_value());
  EXPECT_TRUE(amountOf(task.reward()).isAbsent());
  ASSERT_TRUE(decodeRecord(concat(textField(1, "x"), textField(11, "0")), task).has_value());
  EXPECT_FALSE(amountOf(task.reward()).isAbsent());
}

TEST(RecordCodec, BadAmountsAnywhereAreRefused) {
  const std::string wide(80, '9');  // 80 digits: past 256 bits
  v1::Intent intent;
  intent.set_intent_id("intent_1");
  // The bad share sits two levels down inside repeated fields, so the check has to recurse through
  // lists and not stop at the top-level record.
  intent.add_release_tranches()->add_shares()->set_share(wide);
  Bytes wire;
  {
    std::string s;
    ASSERT_TRUE(intent.SerializeToString(&s));
    wire = toBytes(s);
  }
  v1::Intent back;
  auto r = decodeRecord(wire, back);
  ASSERT_FALSE(r.has_value());
  // Eighty nines is just under 10^80, and 80 * log2(10) is about 265.8, hence 266 bits.
  EXPECT_EQ(r.error().text(), "integer out of range; got: 266, max: 256");

  v1::Params params;
  // The same through a singular nested record, this time with text that is not a number.
  params.mutable_service_fees()->set_transfer("x1");
  std::string s;
  ASSERT_TRUE(params.SerializeToString(&s));
  v1::Params p;
  EXPECT_FALSE(decodeRecord(toBytes(s), p).has_value());
}

TEST(RecordCodec, MalformedBytesAreRefused) {
  v1::Miner miner;
  // 0x0a opens field 1 as length-delimited and 0x05 promises five bytes, but only one follows.
  auto r = decodeRecord(Bytes{0x0a, 0x05, 'a'}, miner);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "decode korvel.storage.v1.Miner: invalid protobuf encoding");
}

TEST(RecordCodec, MinerWithoutDrainHasOneWithZeroAmounts) {
  v1::Miner miner;
  // Only field 1 is on the wire, so the drain found below was added by decodeRecord. Its amounts
  // hold the text "0" and are not left empty.
  ASSERT_TRUE(decodeRecord(textField(1, "korvel1abc"), miner).has_value());
  ASSERT_TRUE(miner.has_drain());
  EXPECT_FALSE(miner.drain().active());
  EXPECT_EQ(miner.drain().escrow(), "0");
  EXPECT_EQ(miner.drain().fee_per_gib(), "0");
  EXPECT_EQ(miner.drain().min_task_fee(), "0");
  // The miner's own amounts stay absent.
  EXPECT_TRUE(amountOf(miner.stake()).isAbsent());
}

// Covers Miner with its drain, Params with its service fees and UploadSession with its fee
// snapshot. Each starts blank and is read back with plain protobuf, since decodeRecord would
// supply a missing drain itself and hide an encoder that left it out.
TEST(RecordCodec, NeverAbsentRecordsAreWritten) {
  v1::Miner miner;
  Bytes wire = encodeRecord(miner);
  v1::Miner plain;
  ASSERT_TRUE(plain.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  ASSERT_TRUE(plain.has_drain());
  EXPECT_EQ(plain.drain().escrow(), "0");
  EXPECT_EQ(plain.stake(), "0");

  v1::Params params;
  wire = encodeRecord(params);
  v1::Params p;
  ASSERT_TRUE(p.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  ASSERT_TRUE(p.has_service_fees());
  EXPECT_EQ(p.service_fees().append_record(), "0");

  v1::UploadSession session;
  wire = encodeRecord(session);
  v1::UploadSession u;
  ASSERT_TRUE(u.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  ASSERT_TRUE(u.has_fee_snapshot());
  EXPECT_EQ(u.fee_snapshot().finalize_fee(), "0");
}

TEST(RecordCodec, RoundTripKeepsValues) {
  v1::Intent intent;
  intent.set_intent_id("intent_ab");
  intent.set_locked_fee("123");
  // An explicit zero here, while refunded_fee stays unset; both come back as "0", so a round trip
  // keeps values but not absence.
  intent.set_paid_fee("0");
  intent.add_repair_pools()->set_locked_fee("9");
  auto* tranche = intent.add_release_tranches();
  tranche->set_total("100");
  tranche->add_shares()->set_miner_address("m");
  v1::Intent back;
  ASSERT_TRUE(decodeRecord(encodeRecord(intent), back).has_value());
  EXPECT_EQ(back.locked_fee(), "123");
  EXPECT_EQ(back.paid_fee(), "0");
  EXPECT_EQ(back.refunded_fee(), "0");  // absent became a written zero
  EXPECT_EQ(back.repair_pools(0).locked_fee(), "9");
  // Unset amounts inside repeated records are filled in too, one level down for the tranche and
  // two for its share.
  EXPECT_EQ(back.release_tranches(0).released(), "0");
  EXPECT_EQ(back.release_tranches(0).shares(0).share(), "0");
  // Encoding leaves the caller's record alone.
  EXPECT_EQ(intent.refunded_fee(), "");
}

TEST(RecordCodec, AmountTablesNameStringFieldsOnly) {
  for (const auto* d : {v1::Params::descriptor(),
                        v1::ServiceFees::descriptor(),
                        v1::Intent::descriptor(),
                        v1::DeleteTask::descriptor(),
                        v1::RepairTask::descriptor(),
                        v1::Miner::descriptor(),
                        v1::MinerDrain::descriptor(),
                        v1::MinerV1::descriptor(),
                        v1::Challenge::descriptor(),
                        v1::Proof::descriptor(),
                        v1::RewardPools::descriptor(),
                        v1::EmissionYearState::descriptor(),
                        v1::SolvencyBaseline::descriptor(),
                        v1::Epoch::descriptor(),
                        v1::EpochMiningBudget::descriptor(),
                        v1::MiningRewardBucket::descriptor(),
                        v1::MiningRewards::descriptor(),
                        v1::EpochWeight::descriptor(),
                        v1::EpochDistribution::descriptor(),
                        v1::DealReleaseTranche::descriptor(),
                        v1::DealReleaseShare::descriptor(),
                        v1::DataLossCompensation::descriptor(),
                        v1::RepairPool::descriptor(),
                        v1::UploadSession::descriptor(),
                        v1::UploadSessionFeeSnapshot::descriptor()}) {
    auto numbers = amountFieldNumbers(*d);
    // An empty table would let the loop below pass without checking anything.
    EXPECT_FALSE(numbers.empty()) << d->full_name();
    for (int n : numbers) {
      const auto* f = d->FindFieldByNumber(n);
      // ASSERT ends the test here, because the next lines dereference f.
      ASSERT_NE(f, nullptr) << d->full_name() << " " << n;
      EXPECT_EQ(f->type(), google::protobuf::FieldDescriptor::TYPE_STRING) << f->full_name();
      EXPECT_FALSE(f->is_repeated()) << f->full_name();
    }
  }
  // These sizes count repeated entries, so a number entered twice shows up here although a set
  // comparison would miss it.
  EXPECT_EQ(amountFieldNumbers(*v1::Params::descriptor()).size(), 10u);
  EXPECT_EQ(amountFieldNumbers(*v1::ServiceFees::descriptor()).size(), 13u);
}

}  // namespace
}  // namespace korvel::storage
