// The record, blacklist and report lists. Lists collect in key order up to their limit and
// only then sort newest first; the sort is stable, so records of one time keep key order and
// every node answers (and settles) alike.
#include <algorithm>

#include "chain/store.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/types/keys.h"

namespace korvel::moderation {

namespace {

// Times 5, 9, 5 under keys a, b, c come out as b, a, c: the latest first, and the two equal times
// still in key order.
template <class T>
void newestFirst(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
    // The comparison must stay strict. With >= two equal times would each sort before the other,
    // which std::stable_sort does not permit.
    return a.created_at_unix() > b.created_at_unix();
  });
}

// Decodable values under a one-byte prefix, in key order, until limit are held.
template <class T>
std::vector<T> scanValues(const chain::KVStore& kv, uint8_t prefix, size_t limit) {
  std::vector<T> out;
  // The loop checks the limit after adding a value, so without this return a limit of 0 would
  // still yield one.
  if (limit == 0) return out;
  const uint8_t p[] = {prefix};
  for (auto it = chain::prefixIterator(kv, p); it->valid(); it->next()) {
    T value;
    // A value that does not decode is skipped and does not count towards the limit, so one bad
    // entry cannot make the whole list fail.
    if (!chain::unmarshal(it->value(), value)) continue;
    out.push_back(std::move(value));
    if (out.size() >= limit) break;
  }
  return out;
}

}  // namespace

std::vector<v1::ModerationRecord> Keeper::ListRecords(const chain::Context& ctx,
                                                      std::string_view status, int limit) const {
  // The clamp comes before the cast, since a negative int turned into size_t would become a huge
  // limit.
  const auto max = static_cast<size_t>(clampQueryLimit(limit));
  std::vector<v1::ModerationRecord> out;
  if (status.empty()) {
    out = scanValues<v1::ModerationRecord>(store(ctx), kRecordPrefix, max);
  } else {
    iterateRecordStatus(ctx, status, [&](const v1::ModerationRecord& r) {
      out.push_back(r);
      // Returning true ends the walk. With max 2 the second record makes the size 2 and stops it,
      // so the list never exceeds max.
      return out.size() >= max;
    });
  }
  newestFirst(out);
  return out;
}

std::optional<v1::BlacklistEntry> Keeper::GetBlacklistEntry(const chain::Context& ctx,
                                                            std::string_view intentId) const {
  auto raw = store(ctx).get(BlacklistKey(intentId));
  v1::BlacklistEntry entry;
  // An entry that does not decode is answered like an absent one, so callers cannot tell the two
  // apart.
  if (!raw || !chain::unmarshal(*raw, entry)) return std::nullopt;
  return entry;
}

// The key comes from the entry's own intent id, so an intent has one entry and a second write
// replaces the first.
Result<void> Keeper::SetBlacklistEntry(const chain::Context& ctx,
                                       const v1::BlacklistEntry& entry) const {
  store(ctx).set(BlacklistKey(entry.intent_id()), cdc_->marshal(entry));
  return {};
}

void Keeper::DeleteBlacklistEntry(const chain::Context& ctx, std::string_view intentId) const {
  store(ctx).remove(BlacklistKey(intentId));
}

// Unlike the record and report lists, this one is not sorted by time and stays in key order.
std::vector<v1::BlacklistEntry> Keeper::ListBlacklist(const chain::Context& ctx,
                                                      int limit) const {
  return scanValues<v1::BlacklistEntry>(store(ctx), kBlacklistPrefix,
                                        static_cast<size_t>(clampQueryLimit(limit)));
}

std::vector<v1::Report> Keeper::ListReports(const chain::Context& ctx, std::string_view status,
                                            int limit) const {
  const auto max = static_cast<size_t>(clampQueryLimit(limit));
  std::vector<v1::Report> out;
  // An empty status scans the reports themselves; any other status walks the status index, which
  // yields the matching reports without reading the rest.
  if (status.empty()) {
    out = scanValues<v1::Report>(store(ctx), kReportPrefix, max);
  } else {
    iterateReportIDs(ctx, ReportByStatusScanPrefix(status), [&](const v1::Report& r) {
      out.push_back(r);
      return out.size() >= max;
    });
  }
  newestFirst(out);
  return out;
}

namespace {

std::vector<v1::Report> walkLimited(const Keeper& k, const chain::Context& ctx,
                                    const Bytes& prefix, int limit) {
  std::vector<v1::Report> out;
  k.iterateReportIDs(ctx, prefix, [&](const v1::Report& r) {
    out.push_back(r);
    // A limit below 1 means no limit, unlike the clamped lists above. The pending checks below
    // pass 0 and depend on this.
    return limit >= 1 && out.size() >= static_cast<size_t>(limit);
  });
  newestFirst(out);
  return out;
}

}  // namespace

std::vector<v1::Report> Keeper::ReportsByIntent(const chain::Context& ctx,
                                                std::string_view intentId, int limit) const {
  return walkLimited(*this, ctx, ReportByIntentScanPrefix(intentId), limit);
}

std::vector<v1::Report> Keeper::ReportsByReporter(const chain::Context& ctx,
                                                  std::string_view reporter, int limit) const {
  return walkLimited(*this, ctx, ReportByReporterScanPrefix(reporter), limit);
}

bool Keeper::hasPendingReport(const chain::Context& ctx, std::string_view reporter,
                              std::string_view intentId) const {
  // The walk must be unlimited: under a cap, a pending report behind many settled ones could be
  // overlooked. The cost therefore grows with all reports the reporter has filed, not just the
  // pending ones.
  const auto reports = ReportsByReporter(ctx, reporter, 0);
  return std::any_of(reports.begin(), reports.end(), [&](const v1::Report& r) {
    return r.intent_id() == intentId && r.status() == kReportPending;
  });
}

std::vector<v1::Report> Keeper::pendingByReporter(const chain::Context& ctx,
                                                  std::string_view reporter) const {
  std::vector<v1::Report> out;
  // The list is a temporary owned by this loop, so matching reports can be moved out. They keep
  // the newest-first order of ReportsByReporter.
  for (auto& r : ReportsByReporter(ctx, reporter, 0)) {
    if (r.status() == kReportPending) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvel::moderation
