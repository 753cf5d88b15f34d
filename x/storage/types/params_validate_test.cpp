#include "x/storage/types/params_validate.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "x/storage/types/params.h"

namespace korvel::storage {
namespace params_validate_test {

std::string outcome(const Result<void>& r) { return r ? "" : r.error().text(); }

struct RuleCase {
  const char* name;
  std::function<void(v1::Params&)> change;
  std::string want;  // "" = passes
};

const std::string k66 = std::string(66, 'a');

const RuleCase kRules[] = {
    {"defaults", [](v1::Params&) {}, ""},
    {"zeros that Normalize fills",
     [](v1::Params& p) {
       p.set_default_data_shards(0);
       p.set_default_parity_shards(0);
       p.clear_repair_reward();
       p.clear_proof_reward();
       p.set_retrieval_probe_deadline_seconds(0);
       p.set_challenge_rotation_slots(0);
       p.clear_miner_drain_fee_per_gib();
       p.clear_miner_drain_min_task_fee();
       p.set_miner_drain_tasks_per_round(0);
       p.set_miner_drain_tasks_in_flight(0);
       p.set_retrieval_probes_per_epoch(0);
       p.set_emission_decay_interval_seconds(0);
       p.set_emission_decay_horizon_years(0);
       p.set_target_block_time_seconds(0);
       p.set_repair_deadline_seconds(0);
       p.set_max_permanent_subsidies_per_block(0);
       p.set_voluntary_cancellation_fee_bps(0);
       p.set_cancellation_fee_bps(0);
       p.set_recovery_fee_advance_wei("0");
     },
     ""},

    // Gateway endpoints.
    {"nine endpoints",
     [](v1::Params& p) {
       for (int i = 0; i < 9; ++i) p.add_gateway_endpoints("https://gw" + std::to_string(i) + ".example");
     },
     "gateway_endpoints has 9 entries, at most 8 allowed"},
    {"eight endpoints",
     [](v1::Params& p) {
       for (int i = 0; i < 8; ++i) p.add_gateway_endpoints("https://gw" + std::to_string(i) + ".example");
     },
     ""},
    {"blank endpoint", [](v1::Params& p) { p.add_gateway_endpoints(" \t"); },
     "gateway_endpoints contains an empty entry"},
    {"ftp endpoint quoted as written", [](v1::Params& p) { p.add_gateway_endpoints(" ftp://gw "); },
     "gateway endpoint \" ftp://gw \" must be an absolute http(s) URL"},
    {"endpoint without host", [](v1::Params& p) { p.add_gateway_endpoints("https://"); },
     "gateway endpoint \"https://\" must be an absolute http(s) URL"},
    {"endpoint with escapes in the message",
     [](v1::Params& p) { p.add_gateway_endpoints("gw.example/\"a\"\x01"); },
     "gateway endpoint \"gw.example/\\\"a\\\"\\x01\" must be an absolute http(s) URL"},
    {"capital scheme", [](v1::Params& p) { p.add_gateway_endpoints("HTTPS://GW.example"); }, ""},
    {"twice after trimming",
     [](v1::Params& p) {
       p.add_gateway_endpoints("https://a.example");
       p.add_gateway_endpoints("  https://a.example\n");
     },
     "gateway endpoint \"https://a.example\" is listed twice"},
    {"differing only in case",
     [](v1::Params& p) {
       p.add_gateway_endpoints("https://a.example");
       p.add_gateway_endpoints("https://A.example");
     },
     ""},
    {"endpoints checked before the other rules",
     [](v1::Params& p) {
       p.set_min_intent_size(0);
       p.add_gateway_endpoints("");
     },
     "gateway_endpoints contains an empty entry"},

    // The checks in their order.
    {"min_intent_size", [](v1::Params& p) { p.set_min_intent_size(0); }, "min_intent_size must be positive"},
    {"min_intent_size",
     [](v1::Params& p) {
       p.set_min_intent_size(5'000'000);
       p.set_max_intent_size(4'999'999);
     },
     "max_intent_size must be >= min_intent_size"},
    {"max_intent_size", [](v1::Params& p) { p.set_max_intent_size(4'194'303); },
     "max_intent_size 4194303 is below the default segment size 4194304: one intent could not "
     "hold a single default segment (receipts per segment 6, per-intent cap 900, max segments "
     "150)"},
    {"max_intent_size at the segment size", [](v1::Params& p) { p.set_max_intent_size(4'194'304); }, ""},
    {"default_data_shards", [](v1::Params& p) { p.set_default_data_shards(8); },
     "erasure shards are fixed at 4+2"},
    {"default_parity_shards", [](v1::Params& p) { p.set_default_parity_shards(3); },
     "erasure shards are fixed at 4+2"},
    {"min_miner_stake absent", [](v1::Params& p) { p.clear_min_miner_stake(); },
     "min_miner_stake must be positive"},
    {"min_miner_stake zero", [](v1::Params& p) { p.set_min_miner_stake("0"); },
     "min_miner_stake must be positive"},
    {"epoch_interval_seconds before the probe deadline", [](v1::Params& p) { p.set_epoch_interval_seconds(0); },
     "epoch_interval_seconds must be positive"},
    {"target_block_time_seconds", [](v1::Params& p) { p.set_target_block_time_seconds(61); },
     "target_block_time_seconds must be <= 60"},
    {"target_block_time_seconds at the bound", [](v1::Params& p) { p.set_target_block_time_seconds(60); }, ""},
    {"emission_decay_interval_seconds low", [](v1::Params& p) { p.set_emission_decay_interval_seconds(86'399); },
     "emission_decay_interval_seconds must be in [86400, 315360000]"},
    {"emission_decay_interval_seconds high", [](v1::Params& p) { p.set_emission_decay_interval_seconds(315'360'001); },
     "emission_decay_interval_seconds must be in [86400, 315360000]"},
    {"emission_decay_interval_seconds negative", [](v1::Params& p) { p.set_emission_decay_interval_seconds(-1); },
     "emission_decay_interval_seconds must be in [86400, 315360000]"},
    {"emission_decay_interval_seconds low bound", [](v1::Params& p) { p.set_emission_decay_interval_seconds(86'400); }, ""},
    {"emission_decay_interval_seconds high bound", [](v1::Params& p) { p.set_emission_decay_interval_seconds(315'360'000); },
     ""},
    {"emission_decay_horizon_years", [](v1::Params& p) { p.set_emission_decay_horizon_years(101); },
     "emission_decay_horizon_years must be in [1, 100]"},
    {"foundation_share_bps", [](v1::Params& p) { p.set_foundation_share_bps(9401); },
     "shares exceed 10000 bps"},
    {"foundation_share_bps without wrap-around",
     [](v1::Params& p) {
       p.set_foundation_share_bps(4294967295u);
       p.set_validator_share_bps(1);
       p.set_retrieval_share_bps(0);
     },
     "shares exceed 10000 bps"},
    {"proof_reward proof", [](v1::Params& p) { p.set_proof_reward("-1"); },
     "proof_reward and repair_reward must not be negative"},
    {"repair_reward repair", [](v1::Params& p) { p.set_repair_reward("-1"); },
     "proof_reward and repair_reward must not be negative"},
    {"proof_failure_slash_bps", [](v1::Params& p) { p.set_proof_failure_slash_bps(10001); },
     "proof_failure_slash_bps must be <= 10000"},
    {"proof_failure_slash_cap_bps", [](v1::Params& p) { p.set_proof_failure_slash_cap_bps(10001); },
     "proof_failure_slash_cap_bps must be <= 10000"},
    {"proof_failure_slash_cooldown_seconds", [](v1::Params& p) { p.set_proof_failure_slash_cooldown_seconds(-1); },
     "proof_failure_slash_cooldown_seconds must not be negative"},
    {"max_deal_releases_per_epoch", [](v1::Params& p) { p.set_max_deal_releases_per_epoch(10001); },
     "max_deal_releases_per_epoch must be <= 10000"},
    {"miner_drain_fee_per_gib", [](v1::Params& p) { p.set_miner_drain_fee_per_gib("-1"); },
     "miner_drain_fee_per_gib must be non-negative"},
    {"miner_drain_min_task_fee", [](v1::Params& p) { p.set_miner_drain_min_task_fee("-1"); },
     "miner_drain_min_task_fee must be non-negative"},
    {"miner_drain_tasks_per_round", [](v1::Params& p) { p.set_miner_drain_tasks_per_round(513); },
     "miner_drain_tasks_per_round must be in [1,512]"},
    {"miner_drain_tasks_in_flight below per round", [](v1::Params& p) { p.set_miner_drain_tasks_in_flight(63); },
     "miner_drain_tasks_in_flight must be >= per_round and <= 4096"},
    {"miner_drain_tasks_in_flight high", [](v1::Params& p) { p.set_miner_drain_tasks_in_flight(4097); },
     "miner_drain_tasks_in_flight must be >= per_round and <= 4096"},
    {"max_permanent_subsidies_per_block", [](v1::Params& p) { p.set_max_permanent_subsidies_per_block(10001); },
     "max_permanent_subsidies_per_block must be in [1, 10000]"},
    {"miner_cooldown_seconds", [](v1::Params& p) { p.set_miner_cooldown_seconds(-1); },
     "miner_cooldown_seconds must not be negative"},
    {"miner_announce_ttl_seconds negative", [](v1::Params& p) { p.set_miner_announce_ttl_seconds(-1); },
     "miner_announce_ttl_seconds must be 0 (disabled) or at least 300, below the miner announce "
     "interval"},
    {"miner_announce_ttl_seconds short", [](v1::Params& p) { p.set_miner_announce_ttl_seconds(299); },
     "miner_announce_ttl_seconds must be 0 (disabled) or at least 300, below the miner announce "
     "interval"},
    {"miner_announce_ttl_seconds off", [](v1::Params& p) { p.set_miner_announce_ttl_seconds(0); }, ""},
    {"miner_announce_ttl_seconds at the bound", [](v1::Params& p) { p.set_miner_announce_ttl_seconds(300); }, ""},
    {"miner_announce_min_free_interval_seconds", [](v1::Params& p) { p.set_miner_announce_min_free_interval_seconds(-1); },
     "miner_announce_min_free_interval_seconds must not be negative (0 disables the spacing "
     "check)"},
    {"max_free_announces_per_epoch", [](v1::Params& p) { p.set_max_free_announces_per_epoch(1001); },
     "max_free_announces_per_epoch must be <= 1000 (0 disables the fee exemption)"},
    {"max_free_announces_per_epoch",
     [](v1::Params& p) {
       p.set_max_free_announces_per_epoch(1);
       p.set_miner_announce_min_free_interval_seconds(120);
     },
     "miner_announce_min_free_interval_seconds 120 is longer than the epoch interval 60: the free "
     "announce allowance could never be used"},
    {"max_free_announces_per_epoch exemption off",
     [](v1::Params& p) {
       p.set_max_free_announces_per_epoch(0);
       p.set_miner_announce_min_free_interval_seconds(120);
     },
     ""},
    {"miner_announce_min_free_interval_seconds equal to the epoch",
     [](v1::Params& p) { p.set_miner_announce_min_free_interval_seconds(60); }, ""},
    {"auto_repair_min_failures", [](v1::Params& p) { p.set_auto_repair_min_failures(101); },
     "auto_repair_min_failures must be <= 100"},
    {"repair_deadline_seconds", [](v1::Params& p) { p.set_repair_deadline_seconds(-1); },
     "repair_deadline_seconds must be positive"},
    {"emission_floor_bps", [](v1::Params& p) { p.set_emission_floor_bps(5001); },
     "emission_floor_bps must be <= 5000: both gates scale the span between the floor and 10000, "
     "so a floor of 10000 pays the whole budget from the first block"},
    {"emission_window_days", [](v1::Params& p) { p.set_emission_window_days(181); },
     "emission_window_days must be <= 180"},
    {"emission_ramp_seconds", [](v1::Params& p) { p.set_emission_ramp_seconds(3'153'600'001ULL); },
     "emission_ramp_seconds must be <= 3153600000: the time gate casts the span to int64, and a "
     "larger value casts negative and pays the full budget from the first block"},
    {"emission_full_bytes full bytes", [](v1::Params& p) { p.set_emission_full_bytes(0); },
     "emission_full_bytes must be positive when the ramp is enabled"},
    {"emission_ramp_seconds ramp seconds", [](v1::Params& p) { p.set_emission_ramp_seconds(0); },
     "emission_ramp_seconds must be positive when the ramp is enabled"},
    {"emission_window_days window", [](v1::Params& p) { p.set_emission_window_days(0); },
     "emission_window_days must be positive when the ramp is enabled"},
    {"emission_ramp_enabled ramp off",
     [](v1::Params& p) {
       p.set_emission_ramp_enabled(false);
       p.set_emission_full_bytes(0);
       p.set_emission_ramp_seconds(0);
       p.set_emission_window_days(0);
     },
     ""},
    {"reward_capacity_bytes_per_kvl", [](v1::Params& p) { p.set_reward_capacity_bytes_per_kvl(1'099'511'627'777ULL); },
     "reward_capacity_bytes_per_kvl must be <= 1099511627776"},
    {"boot_reward_bps", [](v1::Params& p) { p.set_boot_reward_bps(10001); },
     "boot_reward_bps must be <= 10000"},
    {"boot_sunset_bytes", [](v1::Params& p) { p.set_boot_sunset_bytes(0); },
     "boot_sunset_bytes must be positive while boot_reward_bps is positive"},
    {"boot_reward_bps bonus off",
     [](v1::Params& p) {
       p.set_boot_reward_bps(0);
       p.set_boot_sunset_bytes(0);
     },
     ""},
    {"epoch_challenges with the normalized slots",
     [](v1::Params& p) {
       p.set_epoch_challenges(2);
       p.set_challenge_rotation_slots(0);
     },
     "challenge_rotation_slots (2) must be < epoch_challenges (2)"},
    {"epoch_challenges no challenges", [](v1::Params& p) { p.set_epoch_challenges(0); },
     "challenge_rotation_slots (2) must be < epoch_challenges (0)"},
    {"newcomer_grace_challenges", [](v1::Params& p) { p.set_newcomer_grace_challenges(1001); },
     "newcomer_grace_challenges must be <= 1000"},
    {"degraded_recovery_proofs", [](v1::Params& p) { p.set_degraded_recovery_proofs(101); },
     "degraded_recovery_proofs must be <= 100"},
    {"degrade_after_failed_epochs", [](v1::Params& p) { p.set_degrade_after_failed_epochs(1001); },
     "degrade_after_failed_epochs must be <= 1000"},
    {"retrieval_miss_bps", [](v1::Params& p) { p.set_retrieval_miss_bps(10001); },
     "retrieval_miss_bps must be <= 10000"},
    {"retrieval_probes_per_miner_epoch", [](v1::Params& p) { p.set_retrieval_probes_per_miner_epoch(1001); },
     "retrieval_probes_per_miner_epoch must be <= 1000"},
    {"retrieval_judge_interval_epochs", [](v1::Params& p) { p.set_retrieval_judge_interval_epochs(10001); },
     "retrieval_judge_interval_epochs must be <= 10000"},
    {"retrieval_min_samples", [](v1::Params& p) { p.set_retrieval_min_samples(100001); },
     "retrieval_min_samples must be <= 100000"},
    {"retrieval_bad_windows_to_suspend", [](v1::Params& p) { p.set_retrieval_bad_windows_to_suspend(6); },
     "retrieval_bad_windows_to_suspend (6) must be < retrieval_bad_windows_to_degrade (6)"},
    {"retrieval_suspend_epochs", [](v1::Params& p) { p.set_retrieval_suspend_epochs(10001); },
     "retrieval_suspend_epochs must be <= 10000"},
    {"retrieval_slash_bps", [](v1::Params& p) { p.set_retrieval_slash_bps(10001); },
     "retrieval_slash_bps must be <= 10000"},
    {"retrieval_min_samples min samples", [](v1::Params& p) { p.set_retrieval_min_samples(103); },
     "retrieval_min_samples (103) must be <= retrieval_probes_per_miner_epoch * "
     "retrieval_judge_interval_epochs (102)"},
    {"retrieval_min_samples min samples at P",
     [](v1::Params& p) {
       p.set_retrieval_min_samples(102);
       p.set_retrieval_min_samples_for_penalty(102);
     },
     ""},
    {"retrieval_min_samples_for_penalty penalty samples", [](v1::Params& p) { p.set_retrieval_min_samples_for_penalty(103); },
     "retrieval_min_samples_for_penalty (103) must be <= retrieval_probes_per_miner_epoch * "
     "retrieval_judge_interval_epochs (102)"},
    {"retrieval_min_samples penalty below samples", [](v1::Params& p) { p.set_retrieval_min_samples(13); },
     "retrieval_min_samples_for_penalty (12) must be >= retrieval_min_samples (13)"},
    {"retrieval_probes_per_miner_epoch large product",
     [](v1::Params& p) {
       p.set_retrieval_probes_per_miner_epoch(1000);
       p.set_retrieval_judge_interval_epochs(10000);
       p.set_retrieval_min_samples(100000);
       p.set_retrieval_min_samples_for_penalty(10'000'001);
     },
     "retrieval_min_samples_for_penalty (10000001) must be <= retrieval_probes_per_miner_epoch * "
     "retrieval_judge_interval_epochs (10000000)"},
    {"recovery_free_proofs_per_epoch", [](v1::Params& p) { p.set_recovery_free_proofs_per_epoch(11); },
     "recovery_free_proofs_per_epoch must be <= 10"},
    {"free_proof_attempts_per_epoch", [](v1::Params& p) { p.set_free_proof_attempts_per_epoch(10001); },
     "free_proof_attempts_per_epoch must be <= 10000 (0 disables the cap)"},
    {"free_maintenance_attempts_per_epoch", [](v1::Params& p) { p.set_free_maintenance_attempts_per_epoch(10001); },
     "free_maintenance_attempts_per_epoch must be <= 10000 (0 disables the cap)"},
    {"recovery_fee_advance_wei", [](v1::Params& p) { p.set_recovery_fee_advance_wei("-1"); },
     "recovery_fee_advance_wei must not be negative"},
    {"serving_stake_slack_bps", [](v1::Params& p) { p.set_serving_stake_slack_bps(5001); },
     "serving_stake_slack_bps must be <= 5000"},
    {"permanent_fund_injection_bps", [](v1::Params& p) { p.set_permanent_fund_injection_bps(10001); },
     "permanent_fund_injection_bps must be <= 10000"},
    {"proof_weight_bps", [](v1::Params& p) { p.set_proof_weight_bps(5999); },
     "quality weights must sum to 10000 bps"},
    {"proof_weight_bps without wrap-around",
     [](v1::Params& p) {
       p.set_proof_weight_bps(4294967295u);
       p.set_availability_weight_bps(10001);
       p.set_retrieval_weight_bps(0);
     },
     "quality weights must sum to 10000 bps"},
    {"min_quality_multiplier_bps", [](v1::Params& p) { p.set_min_quality_multiplier_bps(15001); },
     "min_quality_multiplier_bps must be <= max_quality_multiplier_bps"},
    {"max_quality_multiplier_bps",
     [](v1::Params& p) { p.set_max_quality_multiplier_bps(30001); },
     "max_quality_multiplier_bps must be <= 30000"},
    {"mining_reward_vesting_days", [](v1::Params& p) { p.set_mining_reward_vesting_days(366); },
     "mining_reward_vesting_days must be <= 365"},
    {"validator_producer_share_bps", [](v1::Params& p) { p.set_validator_producer_share_bps(10001); },
     "validator_producer_share_bps must be <= 10000"},
    {"base_fee_per_byte_per_day absent", [](v1::Params& p) { p.clear_base_fee_per_byte_per_day(); },
     "base_fee_per_byte_per_day must be set and not negative"},
    {"base_fee_per_byte_per_day negative", [](v1::Params& p) { p.set_base_fee_per_byte_per_day("-1"); },
     "base_fee_per_byte_per_day must be set and not negative"},
    {"base_fee_per_byte_per_day zero", [](v1::Params& p) { p.set_base_fee_per_byte_per_day("0"); }, ""},
    {"fixed_fee_per_intent", [](v1::Params& p) { p.clear_fixed_fee_per_intent(); },
     "fixed_fee_per_intent must be set and not negative"},
    {"create_intent_fee_per_gib", [](v1::Params& p) { p.set_create_intent_fee_per_gib("-1"); },
     "create_intent_fee_per_gib must not be negative"},
    {"min_cancellation_fee", [](v1::Params& p) { p.set_min_cancellation_fee("-1"); },
     "min_cancellation_fee must not be negative"},
    {"cancellation_fee_bps", [](v1::Params& p) { p.set_cancellation_fee_bps(10001); },
     "cancellation_fee_bps must be <= 10000"},
    {"voluntary_cancellation_fee_bps", [](v1::Params& p) { p.set_voluntary_cancellation_fee_bps(10001); },
     "voluntary_cancellation_fee_bps must be <= 10000"},
    {"early_termination_fee_bps", [](v1::Params& p) { p.set_early_termination_fee_bps(10001); },
     "early_termination_fee_bps must be <= 10000"},
    {"voluntary_cancellation_fee_bps", [](v1::Params& p) { p.set_voluntary_cancellation_fee_bps(999); },
     "voluntary_cancellation_fee_bps (999) must be >= cancellation_fee_bps (1000)"},
    {"min_intent_size",
     [](v1::Params& p) {
       p.set_min_intent_size(int64_t{1} << 41);
       p.set_max_intent_size(int64_t{1} << 42);
       p.set_max_pending_bytes(uint64_t{1} << 40);
     },
     "max_pending_bytes must be >= min_intent_size"},
    {"retrieval_probes_per_epoch", [](v1::Params& p) { p.set_retrieval_probes_per_epoch(1801); },
     "retrieval_probes_per_epoch must be <= 1800"},
    {"retrieval_probe_budget_per_block", [](v1::Params& p) { p.set_retrieval_probe_budget_per_block(301); },
     "retrieval_probe_budget_per_block must be <= 300"},
    {"retrieval_probe_deadline_seconds", [](v1::Params& p) { p.set_retrieval_probe_deadline_seconds(-1); },
     "retrieval_probe_deadline_seconds must be positive"},
    {"retrieval_probe_deadline_seconds", [](v1::Params& p) { p.set_retrieval_probe_deadline_seconds(60); },
     "retrieval_probe_deadline_seconds must be < epoch_interval_seconds"},
    {"retrieval_probe_deadline_seconds below the epoch", [](v1::Params& p) { p.set_retrieval_probe_deadline_seconds(59); }, ""},
    {"proof_deadline_seconds", [](v1::Params& p) { p.set_proof_deadline_seconds(0); },
     "proof_deadline_seconds must be positive"},
    {"delivery_failure_threshold", [](v1::Params& p) { p.set_delivery_failure_threshold(0); },
     "delivery_failure_threshold must be >= 1"},
    {"delivery_failure_suspend_seconds", [](v1::Params& p) { p.set_delivery_failure_suspend_seconds(-1); },
     "delivery_failure_suspend_seconds must be >= 0"},
    {"delivery_report_max_per_window", [](v1::Params& p) { p.set_delivery_report_max_per_window(0); },
     "delivery_report_max_per_window must be >= 1"},
    {"delivery_report_gateway_pubkey compressed key", [](v1::Params& p) { p.set_delivery_report_gateway_pubkey(k66); }, ""},
    {"delivery_report_gateway_pubkey with 0x", [](v1::Params& p) { p.set_delivery_report_gateway_pubkey("0x" + k66); }, ""},
    {"delivery_report_gateway_pubkey uncompressed key",
     [](v1::Params& p) { p.set_delivery_report_gateway_pubkey(std::string(130, 'F')); }, ""},
    {"delivery_report_gateway_pubkey with 0X", [](v1::Params& p) { p.set_delivery_report_gateway_pubkey("0X" + k66); },
     "delivery_report_gateway_pubkey must be 33/65-byte hex secp256k1"},
    {"delivery_report_gateway_pubkey twice 0x", [](v1::Params& p) { p.set_delivery_report_gateway_pubkey("0x0x" + k66); },
     "delivery_report_gateway_pubkey must be 33/65-byte hex secp256k1"},
    {"delivery_report_gateway_pubkey 64 bytes",
     [](v1::Params& p) { p.set_delivery_report_gateway_pubkey(std::string(128, 'a')); },
     "delivery_report_gateway_pubkey must be 33/65-byte hex secp256k1"},
    {"delivery_report_gateway_pubkey odd length",
     [](v1::Params& p) { p.set_delivery_report_gateway_pubkey(std::string(67, 'a')); },
     "delivery_report_gateway_pubkey must be 33/65-byte hex secp256k1"},
    {"delivery_report_gateway_pubkey bare 0x", [](v1::Params& p) { p.set_delivery_report_gateway_pubkey("0x"); },
     "delivery_report_gateway_pubkey must be 33/65-byte hex secp256k1"},
    {"delivery_report_gateway_pubkey not hex",
     [](v1::Params& p) { p.set_delivery_report_gateway_pubkey(std::string(65, 'a') + "g"); },
     "delivery_report_gateway_pubkey must be 33/65-byte hex secp256k1"},

    // The first failing check wins.
    {"order",
     [](v1::Params& p) {
       p.set_delivery_failure_threshold(0);
       p.set_boot_reward_bps(10001);
     },
     "boot_reward_bps must be <= 10000"},
};

TEST(Validate, EachRuleWithItsMessage) {
  for (const RuleCase& c : kRules) {
    v1::Params params = DefaultParams();
    c.change(params);
    EXPECT_EQ(outcome(Validate(params)), c.want) << "case " << c.name;
  }
}

TEST(Validate, ChecksANormalizedCopyAndLeavesTheCallersSet) {
  v1::Params params = DefaultParams();
  params.set_default_data_shards(0);
  params.clear_repair_reward();
  ASSERT_TRUE(Validate(params));
  EXPECT_EQ(params.default_data_shards(), 0u);
  EXPECT_EQ(params.repair_reward(), "");
}

TEST(Validate, AmountTextThatIsNoAmountIsRefusedNotThrown) {
  v1::Params params = DefaultParams();
  params.set_min_miner_stake("12abc");
  EXPECT_FALSE(Validate(params));
  params.set_min_miner_stake("1" + std::string(78, '0'));  // 2^256 < 10^78
  EXPECT_EQ(outcome(Validate(params)), "integer out of range; got: 260, max: 256");
}

TEST(ValidateDuration, NotNegativeAndAtMostOneHundredYears) {
  EXPECT_EQ(outcome(ValidateDuration(0)), "");
  EXPECT_EQ(outcome(ValidateDuration(3'153'600'000)), "");
  EXPECT_EQ(outcome(ValidateDuration(-1)), "duration must not be negative");
  EXPECT_EQ(outcome(ValidateDuration(3'153'600'001)),
            "duration 3153600001 exceeds the 3153600000 second cap");
}

TEST(IsAbsoluteHttpUrl, SchemeHttpOrHttpsAndAHost) {
  const char* accepted[] = {
      "http://gw.example",
      "https://gw.example:8443/api/v1?x=1#top",
      "HtTpS://GW.EXAMPLE",
      "http://user:pass@gw.example",
      "http://[::1]:8080/",
      "http://[fe80::1%25en0]/",
      "http://%C3%A9.example/",
      "http://gw.example/%41",
      "http://gw.example/a b",  // the path keeps its blank
      "http://gw.example?",
      "http://:80",  // the host part is ":80", not empty
  };
  for (const char* url : accepted) EXPECT_TRUE(isAbsoluteHttpUrl(url)) << url;
  const char* refused[] = {
      "",
      "gw.example",
      "//gw.example",
      "/path",
      "ftp://gw.example",
      "httpx://gw.example",
      "http://",
      "http:///path",
      "http:gw.example",
      "http:/gw.example",
      "://gw.example",
      "1http://gw.example",
      "http://gw example",
      "http://gw.example:80a",
      "http://gw.example/%zz",
      "http://gw.example/%4",
      "http://gw.example#%zz",
      "http://[::1",
      "http://[::1]x",
      "http://%41.example",
      "http://gw\x7f.example",
      "http://gw.example/\n",
      "http://us er@gw.example",
      "http://gw{.example",
      "javascript:alert(1)",
  };
  for (const char* url : refused) EXPECT_FALSE(isAbsoluteHttpUrl(url)) << url;
}

}  // namespace
}  // namespace korvel::storage
