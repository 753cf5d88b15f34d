// Filing and withdrawing abuse reports, and the begin-block clearing of expired payloads.
#include <algorithm>

#include <fmt/format.h>

#include "chain/address.h"
#include "chain/store.h"
#include "crypto/sha256.h"
#include "util/endian.h"
#include "util/hex.h"
#include "util/quote.h"
#include "util/saturating.h"
#include "x/korvel/keeper/hold_reason.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/types/amount_text.h"
#include "x/korvel/types/errors.h"
#include "x/korvel/types/keys.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation {

namespace {

constexpr size_t kMaxEnvelopes = 16;
constexpr size_t kMinReasonBytes = 29;
// Stands in when the param is zero, so zero does not mean unlimited.
constexpr uint32_t kDefaultMaxReasonBytes = 4096;
// 30 days in seconds.
constexpr int64_t kDefaultPayloadTtl = 2592000;
constexpr int kPayloadsPerBlock = 200;
constexpr std::string_view kEnvelopeAlgorithm = "AES-256-GCM/ecdh-wrap-v1";

Error invalid(std::string detail) { return chain::wrap(ErrInvalidRequest, detail); }

// Plain hex digits only: the shared decoder would also take a "0x" prefix.
bool hexOfLength(std::string_view text, size_t bytes) {
  // The length is tested on the text and again on the decoded bytes. For 33 bytes the text must
  // have 66 characters; "0x" with 64 digits also has 66 but decodes to 32 bytes, so the second
  // test refuses it.
  if (text.size() != 2 * bytes) return false;
  auto raw = hexDecode(text);
  return raw && raw->size() == bytes;
}

}  // namespace

// The id is "rep_" and 16 hex digits, the first 8 bytes of a SHA-256 over reporter, intent, height
// and count. It depends only on chain state, so every node gets the same id. Calling this advances
// the stored counter, so it belongs after the checks that may refuse a report.
std::string Keeper::nextReportID(const chain::Context& ctx, std::string_view reporter,
                                 std::string_view intentId) const {
  auto& kv = store(ctx);
  uint64_t counter = 0;
  // A missing counter, or one that is not 8 bytes long, counts as zero, so the first number tried
  // is 1.
  if (auto raw = kv.get(SingletonKey(kReportCounterKey)); raw && raw->size() == 8) {
    counter = *readBE64(*raw);
  }
  // The counter is not exported, so a chain restarted from an export at reused heights can
  // meet an id it issued before: take the next count until the id names no stored report.
  std::string id;
  uint64_t n = counter;
  do {
    ++n;
    const std::string text = fmt::format("{}|{}|{}|{}", reporter, intentId, ctx.height(), n);
    id = "rep_" + hexEncode(BytesView(sha256(asBytes(text))).first(8));
  } while (kv.has(ReportKey(id)));
  // Stores the count that was used, skipped ones included, so the next call starts beyond them.
  kv.set(SingletonKey(kReportCounterKey), be64(n));
  return id;
}

// Checks that enough different committee members were given a key. What the envelopes contain is
// checked for form only, since the chain does not decrypt them here.
Result<void> Keeper::validateEnvelopes(
    const chain::Context& ctx,
    const google::protobuf::RepeatedPtrField<v1::ReportKeyEnvelope>& envelopes) const {
  if (envelopes.empty()) return fail(invalid("at least one committee key envelope is required"));
  if (static_cast<size_t>(envelopes.size()) > kMaxEnvelopes) {
    return fail(invalid(fmt::format("too many key envelopes: {}", envelopes.size())));
  }
  // Membership and threshold are read from the wallet at filing time, through the committee named
  // in the current params.
  const auto wallet = multisig_->WalletMembers(ctx, GetParams(ctx).committee());
  if (!wallet.found || wallet.members.empty()) {
    return fail(invalid("committee multisig wallet is not resolvable"));
  }
  std::vector<std::string_view> seen;
  for (const auto& env : envelopes) {
    const std::string& to = env.recipient();
    if (to.empty() ||
        std::find(wallet.members.begin(), wallet.members.end(), to) == wallet.members.end()) {
      return fail(
          invalid(fmt::format("envelope recipient {} is not a committee member", quote(to))));
    }
    // One envelope per member, so that the final count is a count of different members. Otherwise
    // one member listed twice could meet a threshold of 2.
    if (std::find(seen.begin(), seen.end(), to) != seen.end()) {
      return fail(invalid(fmt::format("duplicate envelope for {}", to)));
    }
    seen.push_back(to);
    if (env.algorithm() != kEnvelopeAlgorithm) {
      return fail(
          invalid(fmt::format("unsupported envelope algorithm {}", quote(env.algorithm()))));
    }
    if (!hexOfLength(env.ephemeral_public_key(), 33)) {
      return fail(invalid("ephemeral_public_key must be a 33-byte compressed key"));
    }
    if (env.salt().size() != 32 || !hexOfLength(env.salt(), 16)) {
      return fail(invalid("salt must be 16 bytes hex"));
    }
    if (env.nonce().empty() || env.encrypted_data_key().empty()) {
      return fail(invalid("envelope nonce and encrypted_data_key are required"));
    }
  }
  // A threshold of zero is raised to one.
  const uint32_t threshold = std::max<uint32_t>(wallet.threshold, 1);
  if (static_cast<uint32_t>(envelopes.size()) < threshold) {
    return fail(
        invalid(fmt::format("at least {} envelopes are required for this committee", threshold)));
  }
  return {};
}

// Runs all checks that need no write first, then locks the stake, takes an id, stores the report
// and stages its expiry. lockStake is the first step that changes state.
Result<v1::Report> Keeper::Report(
    const chain::Context& ctx, std::string_view reporter, std::string_view intentId,
    std::string_view encryptedReason,
    const google::protobuf::RepeatedPtrField<v1::ReportKeyEnvelope>& envelopes) const {
  if (intentId.empty()) return fail(invalid("intent_id is required"));
  const auto params = GetParams(ctx);
  auto stake = parseAmount(params.report_stake());
  if (!stake || stake->isZero()) return fail(ErrReportingDisabled);
  if (encryptedReason.size() < kMinReasonBytes) {
    return fail(invalid("encrypted_reason is too short"));
  }
  const uint32_t maxReason = params.max_report_reason_bytes() == 0
                                 ? kDefaultMaxReasonBytes
                                 : params.max_report_reason_bytes();
  if (encryptedReason.size() > maxReason) {
    return fail(invalid(fmt::format("encrypted_reason is {} bytes, above the {} limit",
                                    encryptedReason.size(), maxReason)));
  }
  if (!chain::accAddressFromBech32(reporter)) return fail(invalid("invalid reporter"));
  if (auto r = validateEnvelopes(ctx, envelopes); !r) return fail(r.error());
  auto intent = storage_->GetIntent(ctx, intentId);
  if (!intent) return fail(chain::wrap(ErrIntentNotFound, intentId));
  if (intentDeleted(*intent)) return fail(ErrAlreadyDeleted);
  // One pending report per reporter and intent; once it is resolved or withdrawn, the same
  // reporter can file again.
  if (hasPendingReport(ctx, reporter, intentId)) return fail(ErrDuplicateReport);
  auto lock = reportLockAmount(params);
  if (!lock) return fail(lock.error());
  // Capacity counts locked stake too, so it stays the same while reports are filed. A deposit of
  // 10000 with a lock of 1000 gives 10, and the eleventh pending report is refused. With nothing
  // deposited or pending, 0 <= 0 refuses here already. When the param is zero, only the available
  // stake in lockStake sets a bound.
  if (params.max_pending_reports() != 0) {
    const auto ledger = GetDeposit(ctx, reporter).deposit;
    const math::Int capacity =
        (amountOrZero(ledger.available()) + amountOrZero(ledger.locked())) / *lock;
    const auto pending = pendingByReporter(ctx, reporter).size();
    if (capacity <= math::Int(static_cast<uint64_t>(pending))) return fail(ErrTooManyReports);
  }
  if (auto r = lockStake(ctx, reporter, *lock); !r) return fail(r.error());

  v1::Report report;
  report.set_report_id(nextReportID(ctx, reporter, intentId));
  report.set_reporter(std::string(reporter));
  report.set_intent_id(std::string(intentId));
  // The locked amount is kept on the report, so settlement later moves the same sum even if the
  // params have changed by then.
  report.set_stake(lock->toString());
  report.set_status(std::string(kReportPending));
  report.set_created_at_unix(ctx.blockTimeUnix());
  report.set_resolved_at_unix(0);
  report.set_encrypted_reason(std::string(encryptedReason));
  *report.mutable_envelopes() = envelopes;
  report.set_stake_status(std::string(kStakeLocked));
  const int64_t ttl = params.report_payload_ttl_seconds() > 0 ? params.report_payload_ttl_seconds()
                                                              : kDefaultPayloadTtl;
  // A very large ttl stops at the highest time instead of wrapping round to one in the past.
  report.set_payload_expires_at_unix(saturatingAdd(ctx.blockTimeUnix(), ttl));
  if (auto r = SetReport(ctx, report); !r) return fail(r.error());
  stagePayloadExpiry(ctx, report);
  ctx.events().emit("korvel.moderation.report", {{"report_id", report.report_id()},
                                                 {"intent_id", report.intent_id()},
                                                 {"reporter", report.reporter()}});
  return report;
}

// Ownership is a comparison of text, so the reporter must use the spelling the report was filed
// under. The encrypted reason is not cleared here and its expiry stays staged.
Result<v1::Report> Keeper::WithdrawReport(const chain::Context& ctx, std::string_view reporter,
                                          std::string_view reportId) const {
  auto report = GetReport(ctx, reportId);
  if (!report) return fail(ErrReportNotFound);
  if (report->reporter() != reporter) {
    return fail(chain::wrap(ErrUnauthorized, "not the report owner"));
  }
  // Keeps a stake from being returned twice, as settleStake does not look at the status.
  if (report->status() != kReportPending) return fail(ErrReportNotPending);
  if (auto r = settleStake(ctx, true, *report); !r) return fail(r.error());
  report->set_status(std::string(kReportWithdrawn));
  report->set_stake_status(std::string(kStakeRefunded));
  report->set_resolved_at_unix(ctx.blockTimeUnix());
  if (auto r = SetReport(ctx, *report); !r) return fail(r.error());
  ctx.events().emit("korvel.moderation.report_withdrawn",
                    {{"report_id", report->report_id()}, {"intent_id", report->intent_id()}});
  return *report;
}

void Keeper::stagePayloadExpiry(const chain::Context& ctx, const v1::Report& report) const {
  // Zero or less means there is no payload to clear, and no key is written.
  if (report.payload_expires_at_unix() <= 0) return;
  store(ctx).set(PayloadExpiryKey(report.payload_expires_at_unix(), report.report_id()), Bytes{});
}

// Takes due keys first and clears the reports afterwards. At most limit keys are handled per call,
// and the rest wait for a later one.
int Keeper::ExpireReportPayloads(const chain::Context& ctx, int64_t now, int limit) const {
  if (limit < 1) limit = kPayloadsPerBlock;
  struct Taken {
    Bytes key;
    std::optional<std::string> reportId;
  };
  // Collected up front because removing keys while the iterator is open would change the store
  // under it.
  std::vector<Taken> taken;
  {
    auto& kv = store(ctx);
    for (auto it = chain::prefixIterator(kv, SingletonKey(kPayloadExpiryPrefix));
         it->valid() && taken.size() < static_cast<size_t>(limit); it->next()) {
      Bytes key(it->key().begin(), it->key().end());
      auto entry = parseTimeKey(key);
      if (entry && !entry->id.empty()) {
        // Keys run in time order, so the first one not yet due ends the scan. A payload whose time
        // equals now is already due.
        if (now < entry->timeUnix) break;
        taken.push_back({std::move(key), entry->id});
      } else {
        // Eight bytes or fewer after the prefix: no report to name, taken as it is.
        taken.push_back({std::move(key), std::nullopt});
      }
    }
  }
  for (const auto& t : taken) {
    // The key goes even when the report is gone or already cleared, so a stale entry cannot take
    // up room in later calls.
    store(ctx).remove(t.key);
    if (!t.reportId) continue;
    auto report = GetReport(ctx, *t.reportId);
    // A zero expiry time marks a report whose payload has been cleared, so no second event is
    // raised for it.
    if (!report || report->payload_expires_at_unix() == 0) continue;
    report->clear_encrypted_reason();
    report->clear_envelopes();
    report->set_payload_expires_at_unix(0);
    if (!SetReport(ctx, *report)) continue;
    ctx.events().emit("korvel.moderation.payload_cleared",
                      {{"report_id", report->report_id()}, {"intent_id", report->intent_id()}});
  }
  // Counts the keys taken, which can be more than the number of reports cleared.
  return static_cast<int>(taken.size());
}

}  // namespace korvel::moderation
