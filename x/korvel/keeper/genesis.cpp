// The moderation genesis import and export. The indexes, the payload queue and the report
// counter are not part of the state: the import rebuilds the first two and the counter starts
// again from 0.
#include "chain/store.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/types/keys.h"

namespace korvel::moderation {

namespace {

// Appends the values stored under one prefix to a repeated field, in key order, so equal stores
// export equal lists.
template <class T>
void exportUnder(const chain::KVStore& kv, uint8_t prefix,
                 google::protobuf::RepeatedPtrField<T>* out) {
  const uint8_t p[] = {prefix};
  for (auto it = chain::prefixIterator(kv, p); it->valid(); it->next()) {
    T value;
    if (!chain::unmarshal(it->value(), value)) continue;
    *out->Add() = std::move(value);
  }
}

// Fills in the stake state of a report that was exported without one: pending means locked,
// rejected means forfeited, and other states mean refunded. Reports rejected by an expired freeze
// were refunded, so they depend on carrying their own value.
std::string_view impliedStakeStatus(std::string_view status) {
  if (status == kReportPending) return kStakeLocked;
  if (status == kReportRejected) return kStakeForfeited;
  return kStakeRefunded;
}

}  // namespace

Result<void> Keeper::InitGenesis(const chain::Context& ctx, const v1::GenesisState& state) const {
  v1::Params params = state.params();
  // An empty authority takes the keeper's own before validation, so the check and the stored
  // parameters see the same value.
  if (params.authority().empty()) params.set_authority(authority_);
  if (auto r = validateParams(ctx, params); !r) return r;
  if (auto r = SetParams(ctx, params); !r) return r;
  for (const auto& record : state.records()) {
    if (auto r = SetRecord(ctx, record); !r) return r;
  }
  for (const auto& entry : state.blacklist()) {
    if (auto r = SetBlacklistEntry(ctx, entry); !r) return r;
  }
  // Taken by copy because the stake status may be filled in, while the given state is const.
  for (v1::Report report : state.reports()) {
    if (report.stake_status().empty()) {
      report.set_stake_status(std::string(impliedStakeStatus(report.status())));
    }
    if (auto r = SetReport(ctx, report); !r) return r;
    // The queue is rebuilt report by report, from the report as it was stored.
    stagePayloadExpiry(ctx, report);
  }
  for (const auto& deposit : state.deposits()) {
    if (auto r = SetDeposit(ctx, deposit); !r) return r;
  }
  // Runs last, when the records and reports to be indexed are in the store.
  return EnsureModerationIndexes(ctx);
}

v1::GenesisState Keeper::ExportGenesis(const chain::Context& ctx) const {
  v1::GenesisState state;
  *state.mutable_params() = GetParams(ctx);
  const auto& kv = store(ctx);
  exportUnder(kv, kRecordPrefix, state.mutable_records());
  exportUnder(kv, kBlacklistPrefix, state.mutable_blacklist());
  exportUnder(kv, kReportPrefix, state.mutable_reports());
  exportUnder(kv, kDepositPrefix, state.mutable_deposits());
  return state;
}

}  // namespace korvel::moderation
