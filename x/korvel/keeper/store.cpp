// Records and reports with the index upkeep that keeps their indexes true, the index scans,
// and the one-time index rebuild.
#include "chain/store.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/types/keys.h"

namespace korvel::moderation {

namespace {

// Index entries carry their meaning in the key; the scans below never read this value.
constexpr uint8_t kPresent[] = {0x01};

// A missing value and one that does not decode both come back as nullopt, so callers treat a
// damaged entry as absent.
template <class T>
std::optional<T> decodeStored(const std::optional<Bytes>& raw) {
  if (!raw) return std::nullopt;
  T value;
  if (!chain::unmarshal(*raw, value)) return std::nullopt;
  return value;
}

// Decides which records have an expiry entry. Indexing and unindexing must both use it, or an
// entry could be written that is never removed.
bool isSweepableFreeze(const v1::ModerationRecord& r) {
  return r.action() == kActionFreeze && r.status() == kRecordActive && r.expires_at_unix() > 0;
}

// Gives the id that follows the scan prefix in an index key. The clamp makes a key shorter than
// the prefix yield an empty id instead of reading past its end.
std::string restAfter(BytesView key, size_t prefixLen) {
  return toString(key.subspan(std::min(prefixLen, key.size())));
}

}  // namespace

std::optional<v1::ModerationRecord> Keeper::GetRecord(const chain::Context& ctx,
                                                      std::string_view intentId) const {
  return decodeStored<v1::ModerationRecord>(store(ctx).get(RecordKey(intentId)));
}

std::optional<v1::Report> Keeper::GetReport(const chain::Context& ctx,
                                            std::string_view reportId) const {
  return decodeStored<v1::Report>(store(ctx).get(ReportKey(reportId)));
}

void Keeper::indexRecord(const chain::Context& ctx, const v1::ModerationRecord& r) const {
  auto& kv = store(ctx);
  kv.set(RecordByStatusKey(r.status(), r.intent_id()), kPresent);
  if (isSweepableFreeze(r)) kv.set(FreezeExpiryKey(r.expires_at_unix(), r.intent_id()), kPresent);
}

// Must be given the record as it was stored, because the keys are built from its status and
// expiry. With the new values it would miss the old entries.
void Keeper::unindexRecord(const chain::Context& ctx, const v1::ModerationRecord& r) const {
  auto& kv = store(ctx);
  kv.remove(RecordByStatusKey(r.status(), r.intent_id()));
  if (isSweepableFreeze(r)) kv.remove(FreezeExpiryKey(r.expires_at_unix(), r.intent_id()));
}

void Keeper::indexReport(const chain::Context& ctx, const v1::Report& r) const {
  auto& kv = store(ctx);
  kv.set(ReportByIntentKey(r.intent_id(), r.report_id()), kPresent);
  kv.set(ReportByReporterKey(r.reporter(), r.report_id()), kPresent);
  kv.set(ReportByStatusKey(r.status(), r.report_id()), kPresent);
}

void Keeper::unindexReport(const chain::Context& ctx, const v1::Report& r) const {
  auto& kv = store(ctx);
  kv.remove(ReportByIntentKey(r.intent_id(), r.report_id()));
  kv.remove(ReportByReporterKey(r.reporter(), r.report_id()));
  kv.remove(ReportByStatusKey(r.status(), r.report_id()));
}

// The old record is read before it is overwritten, since only it tells which index keys to drop.
// Going from active to expired removes the active entry and then adds the expired one.
Result<void> Keeper::SetRecord(const chain::Context& ctx, const v1::ModerationRecord& r) const {
  const Bytes value = cdc_->marshal(r);
  if (auto old = GetRecord(ctx, r.intent_id())) unindexRecord(ctx, *old);
  store(ctx).set(RecordKey(r.intent_id()), value);
  indexRecord(ctx, r);
  return {};
}

Result<void> Keeper::SetReport(const chain::Context& ctx, const v1::Report& r) const {
  const Bytes value = cdc_->marshal(r);
  // Unindexing must come before indexReport: the intent and reporter keys are usually the same in
  // both versions, so the other order would delete the entries just written.
  if (auto old = GetReport(ctx, r.report_id())) unindexReport(ctx, *old);
  store(ctx).set(ReportKey(r.report_id()), value);
  indexReport(ctx, r);
  return {};
}

// Reads the report first, because its intent, reporter and status are needed to find the index
// entries. An unknown id is a no-op.
void Keeper::DeleteReport(const chain::Context& ctx, std::string_view reportId) const {
  auto old = GetReport(ctx, reportId);
  if (!old) return;
  unindexReport(ctx, *old);
  store(ctx).remove(ReportKey(reportId));
}

void Keeper::iterateRecordStatus(const chain::Context& ctx, std::string_view status,
                                 const Visit<v1::ModerationRecord>& fn) const {
  const Bytes prefix = RecordByStatusScanPrefix(status);
  for (auto it = chain::prefixIterator(store(ctx), prefix); it->valid(); it->next()) {
    auto record = GetRecord(ctx, restAfter(it->key(), prefix.size()));
    // An entry may point to a record that is gone or has another status by now; it is skipped and
    // left in place.
    if (!record || record->status() != status) continue;
    if (fn(*record)) return;
  }
}

// The prefix must end right where the report id begins, as the rest of the key is used as the id.
// A visitor that returns true ends the scan.
void Keeper::iterateReportIDs(const chain::Context& ctx, BytesView prefix,
                              const Visit<v1::Report>& fn) const {
  for (auto it = chain::prefixIterator(store(ctx), prefix); it->valid(); it->next()) {
    auto report = GetReport(ctx, restAfter(it->key(), prefix.size()));
    if (!report) continue;
    if (fn(*report)) return;
  }
}

bool Keeper::ModerationIndexesReady(const chain::Context& ctx) const {
  return store(ctx).has(SingletonKey(kIndexReadyKey));
}

// Adds the entries for each report and record that decodes and returns their number. It removes
// nothing, so entries already present for old values stay.
Result<uint64_t> Keeper::RebuildModerationIndexes(const chain::Context& ctx) const {
  uint64_t n = 0;
  // The scans run over snapshots, so the index writes under other prefixes are safe.
  for (auto it = chain::prefixIterator(store(ctx), SingletonKey(kReportPrefix)); it->valid();
       it->next()) {
    v1::Report r;
    if (!chain::unmarshal(it->value(), r)) continue;
    indexReport(ctx, r);
    ++n;
  }
  for (auto it = chain::prefixIterator(store(ctx), SingletonKey(kRecordPrefix)); it->valid();
       it->next()) {
    v1::ModerationRecord r;
    if (!chain::unmarshal(it->value(), r)) continue;
    indexRecord(ctx, r);
    ++n;
  }
  return n;
}

Result<void> Keeper::EnsureModerationIndexes(const chain::Context& ctx) const {
  if (ModerationIndexesReady(ctx)) return {};
  if (auto r = RebuildModerationIndexes(ctx); !r) return fail(r.error());
  // The marker is set only after the rebuild has succeeded, so a failed one is tried again on the
  // next call.
  store(ctx).set(SingletonKey(kIndexReadyKey), kPresent);
  return {};
}

}  // namespace korvel::moderation
