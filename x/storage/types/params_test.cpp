/*
 * Pins the parameter set field by field through protobuf reflection. fieldText and setField turn a
 * scalar field into text and back, so one table row can describe a field whatever its type;
 * kDefaults and kDefaultFees state the default set, and kNormalizeRows with normalizeInputs states
 * what Normalize does to a field. Stored records are made in two ways: EncodeParams goes through
 * the codec, while wire serialises the message as it stands, which matters for absent amounts.
 * Whole messages are compared through their serialised bytes, so a change in an unrelated field
 * also shows up.
 */
#include "x/storage/types/params.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

namespace pb = google::protobuf;

// A field's value as text, by name, through reflection.
std::string fieldText(const pb::Message& m, std::string_view name) {
  const auto* f = m.GetDescriptor()->FindFieldByName(std::string(name));
  // An unknown name gives a marker text, so a misspelt table row shows up as a failed comparison.
  if (f == nullptr) return "<no field>";
  const auto* r = m.GetReflection();
  // Reflection getters must match the field's C++ type exactly; protobuf aborts the process on a
  // mismatch.
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(m, f) ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return r->GetString(m, f);
    default:
      return "<other>";
  }
}

// Sets a scalar or text field by name from its text form.
void setField(pb::Message& m, std::string_view name, std::string_view value) {
  const auto* f = m.GetDescriptor()->FindFieldByName(std::string(name));
  // A fatal gtest assertion needs a void function and leaves only this helper, so the calling test
  // goes on with the field unset.
  ASSERT_NE(f, nullptr) << name;
  const auto* r = m.GetReflection();
  const std::string v(value);
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return r->SetInt64(&m, f, std::stoll(v));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return r->SetUInt64(&m, f, std::stoull(v));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      // stoul may return 64 bits, so the text has to fit 32; the largest value used, 4294967295,
      // just does.
      return r->SetUInt32(&m, f, static_cast<uint32_t>(std::stoul(v)));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      // Any text other than "true" sets false.
      return r->SetBool(&m, f, v == "true");
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return r->SetString(&m, f, v);
    default:
      FAIL() << name << " is not a scalar";
  }
}

// Skips encodeRecord, so an absent amount stays missing from the bytes, where the codec would
// write "0".
Bytes wire(const v1::Params& p) {
  std::string s;
  EXPECT_TRUE(p.SerializeToString(&s));
  return toBytes(s);
}

// Transcribed from the parameter table.
const std::pair<std::string_view, std::string_view> kDefaults[] = {
    {"min_intent_size", "1"},
    {"max_intent_size", "68719476736"},
    {"base_fee_per_byte_per_day", "63578000"},
    {"fixed_fee_per_intent", "50000"},
    {"default_data_shards", "4"},
    {"default_parity_shards", "2"},
    {"min_miner_stake", "1000000000000000000000"},
    {"miner_cooldown_seconds", "604800"},
    {"epoch_interval_seconds", "60"},
    {"epoch_challenges", "30"},
    {"proof_deadline_seconds", "300"},
    {"proof_reward", "0"},
    {"proof_failure_slash_bps", "100"},
    {"foundation_share_bps", "0"},
    {"validator_share_bps", "300"},
    {"retrieval_share_bps", "300"},
    {"repair_reward", "1000000000000000000"},
    {"permanent_fund_injection_bps", "200"},
    {"proof_weight_bps", "6000"},
    {"availability_weight_bps", "2500"},
    {"retrieval_weight_bps", "1500"},
    {"min_quality_multiplier_bps", "5000"},
    {"max_quality_multiplier_bps", "15000"},
    {"mining_reward_vesting_days", "60"},
    {"validator_producer_share_bps", "3000"},
    {"create_intent_fee_per_gib", "5000000000000000"},
    {"min_cancellation_fee", "10000000000000000"},
    {"cancellation_fee_bps", "1000"},
    {"max_pending_intents", "16"},
    {"max_pending_bytes", "1099511627776"},
    {"require_proof_for_rewards", "true"},
    {"retrieval_probes_per_epoch", "1800"},
    {"retrieval_probe_deadline_seconds", "30"},
    {"auto_repair_min_failures", "1"},
    {"repair_deadline_seconds", "259200"},
    {"reward_capacity_bytes_per_kvl", "1000000000"},
    {"proof_failure_slash_cooldown_seconds", "3600"},
    {"proof_failure_slash_cap_bps", "10000"},
    {"solvency_halt_on_mismatch", "false"},
    {"max_deal_releases_per_epoch", "128"},
    {"challenge_rotation_slots", "2"},
    {"newcomer_grace_challenges", "6"},
    {"degraded_recovery_proofs", "1"},
    {"degrade_after_failed_epochs", "720"},
    {"retrieval_probes_per_miner_epoch", "3"},
    {"retrieval_judge_interval_epochs", "34"},
    {"retrieval_min_samples", "6"},
    {"retrieval_miss_bps", "5000"},
    {"retrieval_bad_windows_to_suspend", "3"},
    {"retrieval_bad_windows_to_degrade", "6"},
    {"retrieval_suspend_epochs", "30"},
    {"retrieval_slash_bps", "0"},
    {"serving_stake_slack_bps", "1000"},
    {"recovery_free_proofs_per_epoch", "1"},
    {"recovery_fee_advance_wei", "1000000000000000000"},
    {"min_miner_capacity_bytes", "300000000000"},
    {"emission_ramp_enabled", "true"},
    {"emission_floor_bps", "2000"},
    {"emission_full_bytes", "100000000000000000"},
    {"emission_ramp_seconds", "23328000"},
    {"emission_ramp_start_unix", "0"},
    {"emission_window_days", "30"},
    {"expired_retention_seconds", "2592000"},
    {"permanent_subsidy_window_seconds", "31536000"},
    {"voluntary_cancellation_fee_bps", "1000"},
    {"boot_reward_bps", "5000"},
    {"boot_sunset_bytes", "100000000000000"},
    {"target_block_time_seconds", "5"},
    {"free_proof_attempts_per_epoch", "120"},
    {"max_permanent_subsidies_per_block", "512"},
    {"early_termination_fee_bps", "1000"},
    {"miner_announce_ttl_seconds", "1200"},
    {"miner_announce_free_weight_bytes", "1099511627776"},
    {"miner_announce_min_free_interval_seconds", "15"},
    {"max_free_announces_per_epoch", "60"},
    {"miner_drain_fee_per_gib", "200000000000000000"},
    {"miner_drain_min_task_fee", "50000000000000000"},
    {"miner_drain_tasks_per_round", "64"},
    {"miner_drain_tasks_in_flight", "256"},
    {"free_maintenance_attempts_per_epoch", "240"},
    {"emission_decay_enabled", "true"},
    {"emission_decay_interval_seconds", "31536000"},
    {"emission_decay_horizon_years", "20"},
    {"retrieval_probe_budget_per_block", "150"},
    {"retrieval_min_samples_for_penalty", "12"},
    {"delivery_failure_threshold", "3"},
    {"delivery_failure_suspend_seconds", "1200"},
    {"delivery_report_max_per_window", "128"},
    {"delivery_report_gateway_pubkey", ""},
};

// Fractions of 10^18 wei: 10^16 is a hundredth of a KVL, 2.5 × 10^16 a fortieth.
const std::pair<std::string_view, std::string_view> kDefaultFees[] = {
    {"transfer", "10000000000000000"},
    {"create_intent", "25000000000000000"},
    {"batch_commit", "5000000000000000"},
    {"finalize", "10000000000000000"},
    {"renew", "20000000000000000"},
    {"terminate", "20000000000000000"},
    {"settle", "10000000000000000"},
    {"permanent_fund", "20000000000000000"},
    {"miner_register", "100000000000000000"},
    {"miner_adjust", "20000000000000000"},
    {"miner_deregister", "20000000000000000"},
    {"collection_create", "10000000000000000"},
    {"append_record", "10000000000000000"},
};

// Going through the codec shows that the defaults survive storage, not just that the setters ran.
// The count ties the table to the record, so adding a field to the message fails here until it
// gets a row.
TEST(Params, DefaultsAfterAWireRoundTrip) {
  v1::Params p;
  ASSERT_TRUE(decodeRecord(EncodeParams(DefaultParams()), p).has_value());
  // Every field of the record is in the table (plus the fee table and gateway list).
  EXPECT_EQ(std::size(kDefaults) + 2, static_cast<size_t>(p.GetDescriptor()->field_count()));
  for (const auto& [name, want] : kDefaults) EXPECT_EQ(fieldText(p, name), want) << name;
  for (const auto& [name, want] : kDefaultFees) {
    EXPECT_EQ(fieldText(p.service_fees(), name), want) << name;
  }
  EXPECT_EQ(p.gateway_endpoints_size(), 0);
}

TEST(Params, DefaultsInTheJsonView) {
  std::string json;
  pb::util::JsonPrintOptions opts;
  // Without this option the printer uses lowerCamelCase names such as minMinerStake and the
  // searches below find nothing.
  opts.preserve_proto_field_names = true;
  ASSERT_TRUE(pb::util::MessageToJsonString(DefaultParams(), &json, opts).ok());
  EXPECT_NE(json.find("\"min_miner_stake\":\"1000000000000000000000\""), std::string::npos);
  EXPECT_NE(json.find("\"base_fee_per_byte_per_day\":\"63578000\""), std::string::npos);
  EXPECT_NE(json.find("\"miner_register\":\"100000000000000000\""), std::string::npos);
}

// Fails if a default is a value that Normalize replaces, such as 0 in a field whose zero takes a
// fallback; a read without a record would then differ from a read of stored defaults.
TEST(Params, DefaultsAreAFixedPointOfCompletion) {
  v1::Params p = DefaultParams();
  CompleteStoredParams(p);
  EXPECT_EQ(p.SerializeAsString(), DefaultParams().SerializeAsString());
}

TEST(Params, NormalizeTouchesExactlyItsFields) {
  // Zero everywhere, except the two fields whose rule acts on negatives.
  v1::Params empty;
  empty.set_expired_retention_seconds(-1);
  empty.set_permanent_subsidy_window_seconds(-1);
  v1::Params p = empty;
  Normalize(p);
  const auto* d = p.GetDescriptor();
  int changed = 0;
  // Compares the text before and after, so a field counts as changed even when an empty amount
  // becomes "0".
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // fieldText reads singular scalars only, and a singular getter on a repeated field aborts. The
    // fee table is left out, as Normalize does not touch it.
    if (f->is_repeated() || f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (fieldText(p, f->name()) != fieldText(empty, f->name())) ++changed;
  }
  // Equals the number of rows in kNormalizeRows; a rule added to Normalize for another field
  // changes this count and needs a row there.
  EXPECT_EQ(changed, 45);
  // What it fills equals the default; what it leaves stays zero.
  const v1::Params defaults = DefaultParams();
  for (const char* name : {"proof_reward", "repair_reward", "cancellation_fee_bps",
                           "recovery_fee_advance_wei", "miner_drain_fee_per_gib",
                           "target_block_time_seconds", "retrieval_min_samples_for_penalty"}) {
    EXPECT_EQ(fieldText(p, name), fieldText(defaults, name)) << name;
  }
  EXPECT_EQ(p.expired_retention_seconds(), 0);
  for (const char* name :
       {"epoch_interval_seconds", "epoch_challenges", "min_miner_stake",
        "base_fee_per_byte_per_day", "emission_floor_bps", "miner_announce_ttl_seconds"}) {
    EXPECT_EQ(fieldText(p, name), fieldText(empty, name)) << name;
  }
  EXPECT_TRUE(p.require_proof_for_rewards());
}

// How Normalize treats one field: the inputs it replaces and those it keeps.
enum class Rule {
  kZero,          // scalar 0 takes the fallback
  kAbsent,        // absent amount takes the fallback; a set zero stays
  kAbsentOrZero,  // absent or zero amount takes the fallback; a negative stays
  kNegative,      // below 0 becomes 0
  kForcedTrue,    // false becomes true
};

// Transcribed from the Normalize column of the parameter table.
const struct NormalizeRow {
  std::string_view field;
  Rule rule;
  // The expected text after the fallback, in the form fieldText gives.
  std::string_view filled;
} kNormalizeRows[] = {
    {"default_data_shards", Rule::kZero, "4"},
    {"default_parity_shards", Rule::kZero, "2"},
    {"proof_reward", Rule::kAbsent, "0"},
    {"repair_reward", Rule::kAbsent, "1000000000000000000"},
    {"create_intent_fee_per_gib", Rule::kAbsent, "5000000000000000"},
    {"min_cancellation_fee", Rule::kAbsent, "10000000000000000"},
    {"cancellation_fee_bps", Rule::kZero, "1000"},
    {"max_pending_intents", Rule::kZero, "16"},
    {"max_pending_bytes", Rule::kZero, "1099511627776"},
    {"require_proof_for_rewards", Rule::kForcedTrue, "true"},
    {"retrieval_probes_per_epoch", Rule::kZero, "1800"},
    {"retrieval_probe_deadline_seconds", Rule::kZero, "30"},
    {"auto_repair_min_failures", Rule::kZero, "1"},
    {"repair_deadline_seconds", Rule::kZero, "259200"},
    {"proof_failure_slash_cooldown_seconds", Rule::kZero, "3600"},
    {"proof_failure_slash_cap_bps", Rule::kZero, "10000"},
    {"max_deal_releases_per_epoch", Rule::kZero, "128"},
    {"challenge_rotation_slots", Rule::kZero, "2"},
    {"newcomer_grace_challenges", Rule::kZero, "6"},
    {"degraded_recovery_proofs", Rule::kZero, "1"},
    {"degrade_after_failed_epochs", Rule::kZero, "720"},
    {"retrieval_probes_per_miner_epoch", Rule::kZero, "3"},
    {"retrieval_judge_interval_epochs", Rule::kZero, "34"},
    {"retrieval_min_samples", Rule::kZero, "6"},
    {"retrieval_miss_bps", Rule::kZero, "5000"},
    {"retrieval_bad_windows_to_suspend", Rule::kZero, "3"},
    {"retrieval_bad_windows_to_degrade", Rule::kZero, "6"},
    {"retrieval_suspend_epochs", Rule::kZero, "30"},
    {"serving_stake_slack_bps", Rule::kZero, "1000"},
    {"recovery_fee_advance_wei", Rule::kAbsentOrZero, "1000000000000000000"},
    {"min_miner_capacity_bytes", Rule::kZero, "300000000000"},
    {"expired_retention_seconds", Rule::kNegative, "0"},
    {"permanent_subsidy_window_seconds", Rule::kNegative, "0"},
    {"voluntary_cancellation_fee_bps", Rule::kZero, "1000"},
    {"target_block_time_seconds", Rule::kZero, "5"},
    {"max_permanent_subsidies_per_block", Rule::kZero, "512"},
    {"early_termination_fee_bps", Rule::kZero, "1000"},
    {"miner_drain_fee_per_gib", Rule::kAbsent, "200000000000000000"},
    {"miner_drain_min_task_fee", Rule::kAbsent, "50000000000000000"},
    {"miner_drain_tasks_per_round", Rule::kZero, "64"},
    {"miner_drain_tasks_in_flight", Rule::kZero, "256"},
    {"emission_decay_interval_seconds", Rule::kZero, "31536000"},
    {"emission_decay_horizon_years", Rule::kZero, "20"},
    {"retrieval_probe_budget_per_block", Rule::kZero, "150"},
    {"retrieval_min_samples_for_penalty", Rule::kZero, "12"},
};

// (input, result) pairs of each rule; "=" is the row's filled value.
std::vector<std::pair<std::string_view, std::string_view>> normalizeInputs(Rule rule) {
  switch (rule) {
    case Rule::kZero:
      // 4294967295 is the largest 32-bit value, so the same inputs suit 32-bit and 64-bit fields;
      // 7 stands for an ordinary value that must be kept.
      return {{"0", "="}, {"7", "7"}, {"4294967295", "4294967295"}};
    case Rule::kAbsent:
      // The empty text and "0" part ways here: only the first takes the fallback, while under the
      // next rule both do.
      return {{"", "="}, {"0", "0"}, {"7", "7"}, {"-3", "-3"}};
    case Rule::kAbsentOrZero:
      return {{"", "="}, {"0", "="}, {"7", "7"}, {"-3", "-3"}};
    case Rule::kNegative:
      // The lowest int64 checks the far end of the range, and 0 checks that the limit itself is
      // kept.
      return {{"-5", "0"}, {"-9223372036854775808", "0"}, {"0", "0"}, {"7", "7"}};
    case Rule::kForcedTrue:
      return {{"false", "true"}, {"true", "true"}};
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return {};
}

// Runs each rule's inputs on one field at a time in an otherwise empty set, so that a condition
// testing or filling the wrong field is caught.
TEST(Params, NormalizeOfEachFieldAlone) {
  v1::Params normalizedEmpty;
  Normalize(normalizedEmpty);
  for (const auto& row : kNormalizeRows) {
    for (const auto& [input, result] : normalizeInputs(row.rule)) {
      // For retrieval_miss_bps, input "0" maps to "=" and so to "5000", while "7" stays "7".
      const std::string want(result == "=" ? row.filled : result);
      SCOPED_TRACE(fmt::format("{} = \"{}\"", row.field, input));
      v1::Params p;
      setField(p, row.field, input);
      Normalize(p);
      EXPECT_EQ(fieldText(p, row.field), want);
      // Every other field is what Normalize makes of it alone.
      v1::Params expected = normalizedEmpty;
      // Starting from the normalised empty set and overwriting one field works because no rule in
      // Normalize depends on another field.
      setField(expected, row.field, want);
      EXPECT_EQ(p.SerializeAsString(), expected.SerializeAsString());
    }
  }
}

// The two fees left at "0" contrast with the advance, for which zero means the same as absent. The
// windows show both sides of their rule: -5 is raised to 0 and 7 is kept.
TEST(Params, NormalizeKeepsSetZeroAmountsButNotTheAdvance) {
  v1::Params p;
  p.set_create_intent_fee_per_gib("0");
  p.set_min_cancellation_fee("0");
  p.set_recovery_fee_advance_wei("0");
  p.set_expired_retention_seconds(-5);
  p.set_permanent_subsidy_window_seconds(7);
  Normalize(p);
  EXPECT_EQ(p.create_intent_fee_per_gib(), "0");
  EXPECT_EQ(p.min_cancellation_fee(), "0");
  EXPECT_EQ(p.recovery_fee_advance_wei(), "1000000000000000000");
  EXPECT_EQ(p.expired_retention_seconds(), 0);
  EXPECT_EQ(p.permanent_subsidy_window_seconds(), 7);

  v1::Params neg;
  neg.set_recovery_fee_advance_wei("-3");
  Normalize(neg);
  EXPECT_EQ(neg.recovery_fee_advance_wei(), "-3");

  // The same two fees, now absent instead of "0", do take their fallbacks.
  v1::Params missing;
  Normalize(missing);
  EXPECT_EQ(missing.create_intent_fee_per_gib(), "5000000000000000");
  EXPECT_EQ(missing.min_cancellation_fee(), "10000000000000000");
}

// A missing record yields the full defaults, including fields such as epoch_interval_seconds that
// Normalize would leave at 0.
TEST(Params, ReadWithoutARecordGivesTheDefaults) {
  auto p = ReadStoredParams(std::nullopt);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->SerializeAsString(), DefaultParams().SerializeAsString());
}

// Completion is not validation: the zero epoch interval and zero challenge count come back as
// stored because Normalize has no rule for them, while the false flag and the negative retention
// are replaced.
TEST(Params, ReadCompletesTheStoredSet) {
  v1::Params stored = DefaultParams();
  stored.set_require_proof_for_rewards(false);
  stored.set_create_intent_fee_per_gib("0");
  stored.clear_min_cancellation_fee();  // written as "0" by the codec
  stored.set_epoch_interval_seconds(0);
  stored.set_epoch_challenges(0);
  stored.set_expired_retention_seconds(-5);
  auto p = ReadStoredParams(EncodeParams(stored));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->require_proof_for_rewards());
  EXPECT_EQ(p->create_intent_fee_per_gib(), "0");
  EXPECT_EQ(p->min_cancellation_fee(), "0");
  EXPECT_EQ(p->epoch_interval_seconds(), 0);
  EXPECT_EQ(p->epoch_challenges(), 0u);
  EXPECT_EQ(p->expired_retention_seconds(), 0);
}

TEST(Params, ReadOfAnAmountMissingFromTheWireTakesItsFallback) {
  // A record written without field 34 (for example by an older layout).
  v1::Params stored = DefaultParams();
  stored.clear_create_intent_fee_per_gib();
  // EncodeParams would write the cleared amount as "0", which counts as present; plain
  // serialisation is what leaves it out.
  auto p = ReadStoredParams(wire(stored));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->create_intent_fee_per_gib(), "5000000000000000");
}

// Covers the limits of the all-or-nothing replacement: a table counts as zero when each fee is
// absent or decodes to zero, and a single other value, even a negative one, keeps the table as
// stored.
TEST(Params, ReadReplacesAnAllZeroFeeTable) {
  struct Case {
    const char* name;
    // Fills a table that starts with no fee set.
    std::function<void(v1::ServiceFees&)> set;
    bool replaced;
  } cases[] = {
      {"absent table", [](v1::ServiceFees&) {}, true},
      {"all zero",
       [](v1::ServiceFees& f) {
         f.set_transfer("0");
         f.set_append_record("0");
         // Zero is judged on the decoded number, so "000" counts although it is not the text "0".
         f.set_settle("000");
       },
       true},
      {"one positive",
       [](v1::ServiceFees& f) {
         f.set_transfer("0");
         f.set_renew("5");
       },
       false},
      {"one negative", [](v1::ServiceFees& f) { f.set_finalize("-1"); }, false},
  };
  for (const auto& c : cases) {
    v1::Params stored = DefaultParams();
    stored.clear_service_fees();
    c.set(*stored.mutable_service_fees());
    // Written without the codec so that fees left unset stay absent in the record.
    auto p = ReadStoredParams(wire(stored));
    ASSERT_TRUE(p.has_value()) << c.name;
    if (c.replaced) {
      EXPECT_EQ(p->service_fees().SerializeAsString(), DefaultServiceFees().SerializeAsString())
          << c.name;
    } else {
      // Fees the case did not set stay absent: no single fee is filled in.
      EXPECT_EQ(p->service_fees().SerializeAsString(), stored.service_fees().SerializeAsString())
          << c.name;
    }
  }
}

TEST(Params, ReadRefusesABadRecord) {
  v1::Params stored = DefaultParams();
  // Ninety nines is just under 10^90, and 90 × log2(10) is about 298.97, so the number needs 299
  // bits against a limit of 256.
  stored.set_min_miner_stake(std::string(90, '9'));
  auto p = ReadStoredParams(wire(stored));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "integer out of range; got: 299, max: 256");
  // 0xff has its continuation bit set, which promises another varint byte that never comes, so the
  // record is cut off inside its first tag.
  EXPECT_FALSE(ReadStoredParams(Bytes{0xff}).has_value());
}

// One message is reused and only batch_commit changes while the other twelve fees stay absent, so
// each of its results depends on that fee alone.
TEST(Params, IsZeroOfServiceFees) {
  v1::ServiceFees fees;
  EXPECT_TRUE(IsZero(fees));
  fees.set_batch_commit("0");
  EXPECT_TRUE(IsZero(fees));
  fees.set_batch_commit("-1");
  EXPECT_FALSE(IsZero(fees));
  fees.set_batch_commit("1");
  EXPECT_FALSE(IsZero(fees));
  EXPECT_FALSE(IsZero(DefaultServiceFees()));
}

// The third value shows truncation; the first is past the int64 range, so it would not fit without
// math::Int.
TEST(Params, KvlHelpers) {
  EXPECT_EQ(kvlWei(1000).value().toString(), "1000000000000000000000");
  EXPECT_EQ(kvlWeiDiv(200).value().toString(), "5000000000000000");
  EXPECT_EQ(kvlWeiDiv(3).value().toString(), "333333333333333333");
}

// 1000 × 6 / 5 is 1200, and 7 × 2 / 5 truncates to 2. Targets 5 and 0 return the reward as it is,
// an absent reward becomes 0, and -10 is not scaled to -12.
TEST(Params, ScaleRewardPerBlockAtTarget) {
  struct Case {
    Amount reward;
    uint64_t target;
    Amount want;
  } cases[] = {{Amount(1000), 6, Amount(1200)}, {Amount(7), 2, Amount(2)},
               {Amount(7), 5, Amount(7)},       {Amount(7), 0, Amount(7)},
               {Amount(), 6, Amount(0)},        {Amount(0), 6, Amount(0)},
               {Amount(-10), 6, Amount(-10)}};
  for (const auto& c : cases) {
    EXPECT_EQ(ScaleRewardPerBlockAtTarget(c.reward, c.target), c.want)
        << c.reward.value().toString() << " " << c.target;
  }
}

// An epoch of 60 pulls 60 and 600 down to 59 and leaves 30 alone. An epoch of 1 is not clamped,
// since the result would be 0, and 2 is the shortest epoch that is, giving 1.
TEST(Params, ClampRetrievalProbeDeadline) {
  struct Case {
    // after is the deadline left in the set, before the one the call returns.
    int64_t epoch, deadline, after, before;
    bool changed;
  } cases[] = {{60, 60, 59, 60, true},
               {60, 30, 30, 30, false},
               {1, 30, 30, 30, false},
               {60, 600, 59, 600, true},
               {2, 2, 1, 2, true}};
  for (const auto& c : cases) {
    v1::Params p;
    p.set_epoch_interval_seconds(c.epoch);
    p.set_retrieval_probe_deadline_seconds(c.deadline);
    auto [before, changed] = ClampRetrievalProbeDeadline(p);
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(p.retrieval_probe_deadline_seconds(), c.after);
  }
}

// A full set reports false and keeps its bytes; a partly filled one reports true even though two
// of its four fields were already set.
TEST(Params, ApplyMinerDrainDefaults) {
  v1::Params full = DefaultParams();
  v1::Params copy = full;
  EXPECT_FALSE(ApplyMinerDrainDefaults(copy));
  EXPECT_EQ(copy.SerializeAsString(), full.SerializeAsString());

  v1::Params p;
  p.set_miner_drain_fee_per_gib("0");  // set zero stays
  p.set_miner_drain_tasks_per_round(3);
  EXPECT_TRUE(ApplyMinerDrainDefaults(p));
  EXPECT_EQ(p.miner_drain_fee_per_gib(), "0");
  EXPECT_EQ(p.miner_drain_min_task_fee(), "50000000000000000");
  EXPECT_EQ(p.miner_drain_tasks_per_round(), 3u);
  EXPECT_EQ(p.miner_drain_tasks_in_flight(), 256u);
  // Nothing else is touched.
  EXPECT_EQ(p.cancellation_fee_bps(), 0u);
}

// Zero and unset look the same for this field, so an empty set reports 5.
TEST(Params, TargetBlockTimeOrDefault) {
  v1::Params p;
  EXPECT_EQ(TargetBlockTimeOrDefault(p), 5u);
  p.set_target_block_time_seconds(2);
  EXPECT_EQ(TargetBlockTimeOrDefault(p), 2u);
}

}  // namespace
}  // namespace korvel::storage
