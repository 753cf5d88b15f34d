/*
 * Builds the default parameter set and completes stored ones. On a read, ReadStoredParams returns
 * DefaultParams when there is no record; otherwise it decodes the bytes, and CompleteStoredParams
 * swaps in the default fee table if IsZero holds, then runs Normalize, which calls
 * ApplyMinerDrainDefaults for the drain fields. Many fallbacks are written out both in
 * DefaultParams and in the filling code, so a changed default has to be changed in both for an
 * unset field to match a fresh set. Amounts are computed as numbers and stored as text, where an
 * empty string means absent and "0" is a real value.
 */
#include "x/storage/types/params.h"

#include "x/storage/types/record_codec.h"

namespace korvel::storage {

namespace {

std::string text(const Amount& a) { return amountText(a); }

// Looks at the text alone, so "0" counts as present; this is what lets a fee set to zero survive
// Normalize.
bool absent(const std::string& amount) { return amount.empty(); }

}  // namespace

// The product is formed in math::Int because it leaves the int64 range early: 10 KVL is already
// 10^19 wei, above the int64 limit of about 9.22 × 10^18.
Amount kvlWei(int64_t n) { return Amount(math::Int(n) * math::Int(kWeiPerKvl)); }

// d must not be zero. kvlWeiDiv(200) gives 5 × 10^15, and kvlWeiDiv(3) drops the remainder to give
// 333333333333333333.
Amount kvlWeiDiv(int64_t d) { return Amount(math::Int(kWeiPerKvl) / math::Int(d)); }

v1::ServiceFees DefaultServiceFees() {
  v1::ServiceFees f;
  f.set_transfer(text(kvlWeiDiv(100)));
  f.set_create_intent(text(kvlWeiDiv(40)));
  f.set_batch_commit(text(kvlWeiDiv(200)));
  f.set_finalize(text(kvlWeiDiv(100)));
  f.set_renew(text(kvlWeiDiv(50)));
  f.set_terminate(text(kvlWeiDiv(50)));
  f.set_settle(text(kvlWeiDiv(100)));
  f.set_permanent_fund(text(kvlWeiDiv(50)));
  f.set_miner_register(text(kvlWeiDiv(10)));
  f.set_miner_adjust(text(kvlWeiDiv(50)));
  f.set_miner_deregister(text(kvlWeiDiv(50)));
  f.set_collection_create(text(kvlWeiDiv(100)));
  f.set_append_record(text(kvlWeiDiv(100)));
  return f;
}

v1::Params DefaultParams() {
  const math::Int oneKvl = kvlWei(1).value();
  v1::Params p;
  p.set_min_intent_size(1);
  p.set_max_intent_size(68'719'476'736);
  p.set_base_fee_per_byte_per_day(text(Amount(63'578'000)));
  p.set_fixed_fee_per_intent(text(Amount(50'000)));
  p.set_default_data_shards(4);
  p.set_default_parity_shards(2);
  p.set_min_miner_stake(text(kvlWei(1000)));
  p.set_miner_cooldown_seconds(604'800);
  p.set_epoch_interval_seconds(60);
  p.set_epoch_challenges(30);
  p.set_proof_deadline_seconds(300);
  p.set_proof_reward(text(Amount(0)));
  p.set_proof_failure_slash_bps(100);
  p.set_foundation_share_bps(0);
  p.set_validator_share_bps(300);
  p.set_retrieval_share_bps(300);
  *p.mutable_service_fees() = DefaultServiceFees();
  p.set_repair_reward(text(kvlWei(1)));
  p.set_permanent_fund_injection_bps(200);
  // The three weights add up to 10000 basis points: 6000 + 2500 + 1500.
  p.set_proof_weight_bps(6000);
  p.set_availability_weight_bps(2500);
  p.set_retrieval_weight_bps(1500);
  p.set_min_quality_multiplier_bps(5000);
  p.set_max_quality_multiplier_bps(15000);
  p.set_mining_reward_vesting_days(60);
  p.set_validator_producer_share_bps(3000);
  p.set_create_intent_fee_per_gib(text(kvlWeiDiv(200)));
  p.set_min_cancellation_fee(text(kvlWeiDiv(100)));
  p.set_cancellation_fee_bps(1000);
  p.set_max_pending_intents(16);
  p.set_max_pending_bytes(1'099'511'627'776);
  p.set_require_proof_for_rewards(true);
  p.set_retrieval_probes_per_epoch(1800);
  // Below the 60-second epoch set above, so ClampRetrievalProbeDeadline leaves the defaults alone.
  p.set_retrieval_probe_deadline_seconds(30);
  p.set_auto_repair_min_failures(1);
  p.set_repair_deadline_seconds(259'200);
  p.set_reward_capacity_bytes_per_kvl(1'000'000'000);
  p.set_proof_failure_slash_cooldown_seconds(3600);
  p.set_proof_failure_slash_cap_bps(10000);
  p.set_solvency_halt_on_mismatch(false);
  p.set_max_deal_releases_per_epoch(128);
  p.set_challenge_rotation_slots(2);
  p.set_newcomer_grace_challenges(6);
  p.set_degraded_recovery_proofs(1);
  p.set_degrade_after_failed_epochs(720);
  p.set_retrieval_probes_per_miner_epoch(3);
  p.set_retrieval_judge_interval_epochs(34);
  p.set_retrieval_min_samples(6);
  p.set_retrieval_miss_bps(5000);
  p.set_retrieval_bad_windows_to_suspend(3);
  p.set_retrieval_bad_windows_to_degrade(6);
  p.set_retrieval_suspend_epochs(30);
  p.set_retrieval_slash_bps(0);
  p.set_serving_stake_slack_bps(1000);
  p.set_recovery_free_proofs_per_epoch(1);
  p.set_recovery_fee_advance_wei(text(kvlWei(1)));
  p.set_min_miner_capacity_bytes(300'000'000'000);
  p.set_emission_ramp_enabled(true);
  p.set_emission_floor_bps(2000);
  p.set_emission_full_bytes(100'000'000'000'000'000);
  p.set_emission_ramp_seconds(23'328'000);
  p.set_emission_ramp_start_unix(0);
  p.set_emission_window_days(30);
  p.set_expired_retention_seconds(2'592'000);
  p.set_permanent_subsidy_window_seconds(31'536'000);
  p.set_voluntary_cancellation_fee_bps(1000);
  p.set_boot_reward_bps(5000);
  p.set_boot_sunset_bytes(100'000'000'000'000);
  p.set_target_block_time_seconds(kDefaultTargetBlockTimeSeconds);
  p.set_free_proof_attempts_per_epoch(120);
  p.set_max_permanent_subsidies_per_block(512);
  p.set_early_termination_fee_bps(1000);
  p.set_miner_announce_ttl_seconds(1200);
  p.set_miner_announce_free_weight_bytes(1'099'511'627'776);
  p.set_miner_announce_min_free_interval_seconds(15);
  p.set_max_free_announces_per_epoch(60);
  p.set_miner_drain_fee_per_gib(text(Amount(oneKvl / 5)));
  p.set_miner_drain_min_task_fee(text(Amount(oneKvl / 20)));
  p.set_miner_drain_tasks_per_round(64);
  p.set_miner_drain_tasks_in_flight(256);
  p.set_free_maintenance_attempts_per_epoch(240);
  p.set_emission_decay_enabled(true);
  p.set_emission_decay_interval_seconds(31'536'000);
  p.set_emission_decay_horizon_years(20);
  p.set_retrieval_probe_budget_per_block(150);
  p.set_retrieval_min_samples_for_penalty(12);
  p.set_delivery_failure_threshold(3);
  p.set_delivery_failure_suspend_seconds(1200);
  p.set_delivery_report_max_per_window(128);
  return p;
}

bool IsZero(const v1::ServiceFees& fees) {
  // A fee missing from this list would be ignored, and a table with only that fee set would be
  // replaced by the defaults on read. Pointers avoid copying the strings.
  for (const std::string* fee :
       {&fees.transfer(), &fees.create_intent(), &fees.batch_commit(), &fees.finalize(),
        &fees.renew(), &fees.terminate(), &fees.settle(), &fees.permanent_fund(),
        &fees.miner_register(), &fees.miner_adjust(), &fees.miner_deregister(),
        &fees.collection_create(), &fees.append_record()}) {
    auto amount = decodeAmount(*fee);
    // Text that is not an amount is not a zero fee either.
    if (!amount || !amount->isZeroOrAbsent()) return false;
  }
  return true;
}

// The scalar fields read as zero when unset, so where the test is == 0 a stored zero cannot
// survive. Amounts are text and can tell the two apart: an empty repair_reward becomes 10^18 while
// "0" stays. Running it twice changes nothing more, since no filled value meets its own condition
// again.
void Normalize(v1::Params& p) {
  const Amount oneKvl = kvlWei(1);
  if (p.default_data_shards() == 0) p.set_default_data_shards(4);
  if (p.default_parity_shards() == 0) p.set_default_parity_shards(2);
  if (absent(p.proof_reward())) p.set_proof_reward(text(Amount(0)));
  if (absent(p.repair_reward())) p.set_repair_reward(text(oneKvl));
  if (absent(p.create_intent_fee_per_gib())) p.set_create_intent_fee_per_gib(text(kvlWeiDiv(200)));
  if (absent(p.min_cancellation_fee())) p.set_min_cancellation_fee(text(kvlWeiDiv(100)));
  if (p.cancellation_fee_bps() == 0) p.set_cancellation_fee_bps(1000);
  if (p.max_pending_intents() == 0) p.set_max_pending_intents(16);
  if (p.max_pending_bytes() == 0) p.set_max_pending_bytes(1'099'511'627'776);
  // There is no way to keep false here: a stored false comes out as true on each read.
  if (!p.require_proof_for_rewards()) p.set_require_proof_for_rewards(true);
  if (p.retrieval_probes_per_epoch() == 0) p.set_retrieval_probes_per_epoch(1800);
  if (p.retrieval_probe_deadline_seconds() == 0) p.set_retrieval_probe_deadline_seconds(30);
  if (p.auto_repair_min_failures() == 0) p.set_auto_repair_min_failures(1);
  if (p.repair_deadline_seconds() == 0) p.set_repair_deadline_seconds(259'200);
  if (p.proof_failure_slash_cooldown_seconds() == 0) {
    p.set_proof_failure_slash_cooldown_seconds(3600);
  }
  if (p.proof_failure_slash_cap_bps() == 0) p.set_proof_failure_slash_cap_bps(10000);
  if (p.max_deal_releases_per_epoch() == 0) p.set_max_deal_releases_per_epoch(128);
  if (p.challenge_rotation_slots() == 0) p.set_challenge_rotation_slots(2);
  if (p.newcomer_grace_challenges() == 0) p.set_newcomer_grace_challenges(6);
  if (p.degraded_recovery_proofs() == 0) p.set_degraded_recovery_proofs(1);
  if (p.degrade_after_failed_epochs() == 0) p.set_degrade_after_failed_epochs(720);
  if (p.retrieval_probes_per_miner_epoch() == 0) p.set_retrieval_probes_per_miner_epoch(3);
  if (p.retrieval_judge_interval_epochs() == 0) p.set_retrieval_judge_interval_epochs(34);
  if (p.retrieval_min_samples() == 0) p.set_retrieval_min_samples(6);
  if (p.retrieval_miss_bps() == 0) p.set_retrieval_miss_bps(5000);
  if (p.retrieval_bad_windows_to_suspend() == 0) p.set_retrieval_bad_windows_to_suspend(3);
  if (p.retrieval_bad_windows_to_degrade() == 0) p.set_retrieval_bad_windows_to_degrade(6);
  if (p.retrieval_suspend_epochs() == 0) p.set_retrieval_suspend_epochs(30);
  if (p.serving_stake_slack_bps() == 0) p.set_serving_stake_slack_bps(1000);
  {
    // Absent or zero; a negative advance is kept (validation refuses it).
    auto advance = decodeAmount(p.recovery_fee_advance_wei());
    // Text that does not decode is left in place too, as there is then no value to test.
    if (advance && advance->isZeroOrAbsent()) p.set_recovery_fee_advance_wei(text(oneKvl));
  }
  if (p.min_miner_capacity_bytes() == 0) p.set_min_miner_capacity_bytes(300'000'000'000);
  // Zero is kept for this field and the next, so when unset they stay zero and do not take the
  // 2'592'000 and 31'536'000 of DefaultParams.
  if (p.expired_retention_seconds() < 0) p.set_expired_retention_seconds(0);
  if (p.permanent_subsidy_window_seconds() < 0) p.set_permanent_subsidy_window_seconds(0);
  if (p.voluntary_cancellation_fee_bps() == 0) p.set_voluntary_cancellation_fee_bps(1000);
  if (p.target_block_time_seconds() == 0) {
    p.set_target_block_time_seconds(kDefaultTargetBlockTimeSeconds);
  }
  if (p.max_permanent_subsidies_per_block() == 0) p.set_max_permanent_subsidies_per_block(512);
  if (p.early_termination_fee_bps() == 0) p.set_early_termination_fee_bps(1000);
  ApplyMinerDrainDefaults(p);
  if (p.emission_decay_interval_seconds() == 0) {
    p.set_emission_decay_interval_seconds(31'536'000);
  }
  if (p.emission_decay_horizon_years() == 0) p.set_emission_decay_horizon_years(20);
  if (p.retrieval_probe_budget_per_block() == 0) p.set_retrieval_probe_budget_per_block(150);
  if (p.retrieval_min_samples_for_penalty() == 0) p.set_retrieval_min_samples_for_penalty(12);
}

// Uses the same fallback values as DefaultParams. A set fee of "0" is kept but a task count of 0
// is replaced; a second call on the same set returns false.
bool ApplyMinerDrainDefaults(v1::Params& p) {
  bool filled = false;
  const math::Int oneKvl = kvlWei(1).value();
  if (absent(p.miner_drain_fee_per_gib())) {
    p.set_miner_drain_fee_per_gib(text(Amount(oneKvl / 5)));
    filled = true;
  }
  if (absent(p.miner_drain_min_task_fee())) {
    p.set_miner_drain_min_task_fee(text(Amount(oneKvl / 20)));
    filled = true;
  }
  if (p.miner_drain_tasks_per_round() == 0) {
    p.set_miner_drain_tasks_per_round(64);
    filled = true;
  }
  if (p.miner_drain_tasks_in_flight() == 0) {
    p.set_miner_drain_tasks_in_flight(256);
    filled = true;
  }
  return filled;
}

// Applies the same fallback as Normalize without changing the set, so it also works on one that
// has not been normalised.
uint64_t TargetBlockTimeOrDefault(const v1::Params& p) {
  return p.target_block_time_seconds() == 0 ? kDefaultTargetBlockTimeSeconds
                                            : p.target_block_time_seconds();
}

// Multiplies before dividing so that precision is lost once, at the end: 1000 at 6 seconds gives
// 6000 / 5 = 1200, and 7 at 2 seconds gives 14 / 5 = 2. Zero and negative rewards come back
// unchanged, and an absent one becomes an explicit 0.
Amount ScaleRewardPerBlockAtTarget(const Amount& reward, uint64_t targetSeconds) {
  if (reward.isAbsent()) return Amount(0);
  const math::Int value = reward.value();
  // A target of 0 counts as unset; scaling by it would wipe out the reward.
  if (value.isPositive() && targetSeconds != 0 && targetSeconds != kDefaultTargetBlockTimeSeconds) {
    // Both factors are non-negative, so truncation is the floor.
    return Amount(value * math::Int(targetSeconds) / math::Int(kDefaultTargetBlockTimeSeconds));
  }
  return reward;
}

std::pair<int64_t, bool> ClampRetrievalProbeDeadline(v1::Params& p) {
  const int64_t before = p.retrieval_probe_deadline_seconds();
  // An epoch under 2 seconds leaves no positive deadline below it, so the set is not touched. With
  // an epoch of 60, a deadline of 59 passes and 60 becomes 59.
  if (p.epoch_interval_seconds() < 2 || before < p.epoch_interval_seconds()) {
    return {before, false};
  }
  p.set_retrieval_probe_deadline_seconds(p.epoch_interval_seconds() - 1);
  return {before, true};
}

void CompleteStoredParams(v1::Params& p) {
  // The fee table is replaced whole or not at all: one non-zero fee keeps it, including its absent
  // and zero entries, because Normalize does not look at fees.
  if (IsZero(p.service_fees())) *p.mutable_service_fees() = DefaultServiceFees();
  Normalize(p);
}

// Defaults are returned without completion because completing them would change nothing. A decode
// error ends the read before any fallback is applied, and the completed set is only returned, not
// stored.
Result<v1::Params> ReadStoredParams(const std::optional<Bytes>& stored) {
  if (!stored) return DefaultParams();
  v1::Params p;
  if (auto decoded = decodeRecord(*stored, p); !decoded) return fail(std::move(decoded.error()));
  CompleteStoredParams(p);
  return p;
}

// The codec writes an absent amount as "0", so an amount that Normalize fills only when absent
// reads back as zero if it was cleared before encoding.
Bytes EncodeParams(const v1::Params& p) { return encodeRecord(p); }

}  // namespace korvel::storage
