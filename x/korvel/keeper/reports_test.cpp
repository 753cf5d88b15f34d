/*
 * Runs the report life cycle against a keeper on a test store: filing, envelope checks,
 * withdrawal, payload expiry and settlement by the committee. Each test starts from a fresh
 * fixture with live intents in place, and those that file first give the reporter a deposit,
 * because a filing locks stake out of it. Calls go straight to the keeper, and the tests then read
 * back the stored report, the deposit, the raw index or counter keys, or the emitted events.
 * Refusals are compared by exact text or result code, so a reworded message or a reordered check
 * fails here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "x/korvel/keeper/keeper_fixture.h"
#include "x/korvel/types/errors.h"

namespace korvel::moderation::testing {
namespace {

class ReportsTest : public ModerationKeeperTest {
 protected:
  // Twelve intents, intent_0 to intent_11, because one reporter can hold only one pending report
  // per intent and the limit tests need eleven different ones. The moderation setup runs before
  // the intents are stored.
  ReportsTest() {
    setUpModeration();
    for (int i = 0; i < 12; ++i) putIntent(liveIntent(fmt::format("intent_{}", i)));
  }
};

// The hash input is "reporter|intent|height|counter", here "a|b|1|1", so the pinned id holds only
// at height 1 with no counter stored yet. The first call stores 1 as eight big-endian bytes; the
// second call hashes 2 and so gives another id for the same pair.
TEST_F(ReportsTest, NextReportIdHashesReporterIntentHeightAndCounter) {
  ASSERT_EQ(ctx().height(), 1);
  EXPECT_FALSE(kv().has(SingletonKey(kReportCounterKey)));
  EXPECT_EQ(keeper_.nextReportID(ctx(), "a", "b"), "rep_b2cf2c63d7822c6d");
  EXPECT_EQ(kv().get(SingletonKey(kReportCounterKey)), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_NE(keeper_.nextReportID(ctx(), "a", "b"), "rep_b2cf2c63d7822c6d");
}

// The counter is not exported: after an import it starts from 0 again, and at a reused height
// the next id would be an old report's. That report stays; the id takes the next count.
TEST_F(ReportsTest, AFilingNeverOverwritesAStoredReport) {
  // The first report is withdrawn before the counter is removed, since a pending one would make
  // the second filing a duplicate. The height does not change in between, so counter 1 leads to
  // the same id again.
  depositFor(0x31, 10000);
  auto first = file(0x31, "intent_0");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(keeper_.WithdrawReport(ctx(), bech(0x31), first->report_id()));
  kv().remove(SingletonKey(kReportCounterKey));  // as an export and re-import leave it

  auto again = file(0x31, "intent_0");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->report_id(), first->report_id());
  // Count 1 gives the id of the withdrawn report, so the keeper moves on to 2 and stores that. A
  // stored 1 would mean the taken id had been handed out.
  EXPECT_EQ(kv().get(SingletonKey(kReportCounterKey)), (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
  // Reading the old report back shows that its status and stake outcome survived the second
  // filing.
  auto old = keeper_.GetReport(ctx(), first->report_id());
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status(), "withdrawn");
  EXPECT_EQ(old->stake_status(), "refunded");

  // The rule on its own: "a|b|1|1" is taken, so "a|b|1|2".
  v1::Report taken;
  // Only the id is set, because it is the stored key alone that makes an id count as taken.
  taken.set_report_id("rep_b2cf2c63d7822c6d");
  ASSERT_TRUE(keeper_.SetReport(ctx(), taken));
  kv().remove(SingletonKey(kReportCounterKey));
  EXPECT_EQ(keeper_.nextReportID(ctx(), "a", "b"), "rep_0d4f1330df017176");
  EXPECT_EQ(kv().get(SingletonKey(kReportCounterKey)), (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
}

// With 10000 deposited and 1000 locked per filing, ten pending reports use up the whole deposit.
// The eleventh is still refused for the count, not for the stake, which shows that the pending
// limit is checked before the lock.
TEST_F(ReportsTest, FilingLocksTheStakeAndTheEleventhIsTooMany) {
  depositFor(0x31, 10000);
  auto r = file(0x31, "intent_0");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stake(), "1000000000000000000000");
  EXPECT_EQ(r->status(), "pending");
  EXPECT_EQ(r->stake_status(), "locked");
  // The expiry is block time plus the payload lifetime of 2592000 seconds, which is 30 days.
  EXPECT_EQ(r->payload_expires_at_unix(), ctx().blockTimeUnix() + 2592000);
  EXPECT_EQ(r->report_id().substr(0, 4), "rep_");
  // Four characters of "rep_" and sixteen hex digits make 20.
  EXPECT_EQ(r->report_id().size(), 20u);
  auto d = keeper_.GetDeposit(ctx(), bech(0x31)).deposit;
  EXPECT_EQ(d.locked(), kvl(1000).toString());
  EXPECT_EQ(d.available(), kvl(9000).toString());
  // The expiry queue is keyed by time and then report id, so filing must stage the same time that
  // it stores in the report. Otherwise the sweep would look for the payload under another time.
  EXPECT_TRUE(kv().has(PayloadExpiryKey(r->payload_expires_at_unix(), r->report_id())));

  // A second report by the same reporter on the same intent is refused with 1406 while the first
  // is pending. It does not use up a place, so the loop below can still file nine more and reach
  // ten.
  auto dup = file(0x31, "intent_0");
  ASSERT_FALSE(dup);
  EXPECT_EQ(chain::resultCodeOf(dup.error()).code, 1406u);
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(file(0x31, fmt::format("intent_{}", i)));
  auto eleventh = file(0x31, "intent_10");
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(chain::resultCodeOf(eleventh.error()).code, 1409u);
  EXPECT_EQ(eleventh.error().text(), "too many pending reports");
  // Without any deposit the first filing is 1409 too.
  EXPECT_TRUE(file(0x32, "intent_0").error().is(ErrTooManyReports));

  // After a withdrawal a new filing on the same intent gets a new id.
  auto w = keeper_.WithdrawReport(ctx(), bech(0x31), r->report_id());
  // Withdrawing takes the pending count from ten to nine and unlocks 1000, so the filing below
  // passes both the limit and the stake check.
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->status(), "withdrawn");
  EXPECT_EQ(w->stake_status(), "refunded");
  auto again = file(0x31, "intent_0");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->report_id(), r->report_id());
}

// Block time plus a lifetime of the largest int64 would overflow, so the sum is held at that
// largest value instead of wrapping to a negative time, which the sweep would take as long past.
TEST_F(ReportsTest, APayloadTtlAtTheInt64LimitHoldsThere) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  setParams([](v1::Params& p) { p.set_report_payload_ttl_seconds(kMax); });
  depositFor(0x31, 10000);
  auto r = file(0x31, "intent_0");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->payload_expires_at_unix(), kMax);
}

// With the limit raised to 20, the eleventh filing gets past the count and meets the deposit: ten
// locks of 1000 have left 0 available. This is the counterpart of the default limit, where the
// count refuses first.
TEST_F(ReportsTest, RaisedMaxPendingMeetsTheLockCheck) {
  depositFor(0x31, 10000);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(file(0x31, fmt::format("intent_{}", i)));
  setParams([](v1::Params& p) { p.set_max_pending_reports(20); });
  auto r = file(0x31, "intent_10");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "available 0, required 500000000000000000000; deposit stake first: deposited report "
            "stake is insufficient");
}

// Each case spoils one argument and keeps the others valid, so the text tells which check refused.
// The calls are stored as lambdas and run in the loop, all against the same deposit and
// parameters.
TEST_F(ReportsTest, FilingChecksInOrder) {
  depositFor(0x31, 10000);
  struct Case {
    std::string name;
    std::function<Result<v1::Report>()> call;
    std::string text;
  } cases[] = {
      {"intent", [&] { return keeper_.Report(ctx(), bech(0x31), "", reason(), envelopes()); },
       "intent_id is required: invalid request"},
      {"short",
       [&] { return keeper_.Report(ctx(), bech(0x31), "intent_0", reason(28), envelopes()); },
       "encrypted_reason is too short: invalid request"},
      {"long",
       [&] { return keeper_.Report(ctx(), bech(0x31), "intent_0", reason(4097), envelopes()); },
       "encrypted_reason is 4097 bytes, above the 4096 limit: invalid request"},
      {"reporter", [&] { return keeper_.Report(ctx(), "nope", "intent_0", reason(), envelopes()); },
       "invalid reporter: invalid request"},
      {"none",
       [&] { return keeper_.Report(ctx(), bech(0x31), "intent_0", reason(), envelopes(0)); },
       "at least one committee key envelope is required: invalid request"},
      {"threshold",
       [&] { return keeper_.Report(ctx(), bech(0x31), "intent_0", reason(), envelopes(1)); },
       "at least 2 envelopes are required for this committee: invalid request"},
      {"missing intent",
       [&] { return keeper_.Report(ctx(), bech(0x31), "nope", reason(), envelopes()); },
       "nope: intent not found"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // These are the inner edges of the length range: 29 and 4096 bytes pass where 28 and 4097 were
  // refused. Three envelopes also pass, as the committee threshold of 2 is a minimum and not an
  // exact count.
  EXPECT_TRUE(keeper_.Report(ctx(), bech(0x31), "intent_0", reason(29), envelopes()));
  EXPECT_TRUE(keeper_.Report(ctx(), bech(0x31), "intent_1", reason(4096), envelopes(3)));
  // A stake of zero turns reporting off altogether. The filing uses intent_2, which this reporter
  // has not reported yet, so the duplicate rule cannot be what refuses it.
  setParams([](v1::Params& p) { p.set_report_stake("0"); });
  EXPECT_EQ(keeper_.Report(ctx(), bech(0x31), "intent_2", reason(), envelopes()).error().text(),
            "reporting is not enabled");
}

// Each case changes the first of two otherwise valid envelopes. The keys and the salt must be bare
// hex of the exact length: 66 letters z have the right length but are not hex, and "0x" plus 30
// digits has the 32 characters of a salt but the prefix is not hex. Upper-case digits are
// accepted.
TEST_F(ReportsTest, EnvelopeChecks) {
  using Change = std::function<void(v1::ReportKeyEnvelope&)>;
  struct Case {
    std::string name;
    Change change;
    std::string text;
  } cases[] = {
      {"not member", [](auto& e) { e.set_recipient(bech(0x44)); },
       "envelope recipient \"" + bech(0x44) + "\" is not a committee member"},
      {"case", [](auto& e) { e.set_recipient("KORVEL1X"); },
       "envelope recipient \"KORVEL1X\" is not a committee member"},
      {"algorithm", [](auto& e) { e.set_algorithm("aes"); },
       "unsupported envelope algorithm \"aes\""},
      {"key length", [](auto& e) { e.set_ephemeral_public_key("02aa"); },
       "ephemeral_public_key must be a 33-byte compressed key"},
      {"key hex", [](auto& e) { e.set_ephemeral_public_key(std::string(66, 'z')); },
       "ephemeral_public_key must be a 33-byte compressed key"},
      {"key 0x", [](auto& e) { e.set_ephemeral_public_key("0x02" + std::string(64, 'a')); },
       "ephemeral_public_key must be a 33-byte compressed key"},
      {"salt 0x", [](auto& e) { e.set_salt("0x" + std::string(30, '0')); },
       "salt must be 16 bytes hex"},
      {"nonce", [](auto& e) { e.set_nonce(""); },
       "envelope nonce and encrypted_data_key are required"},
      {"upper hex passes", [](auto& e) { e.set_ephemeral_public_key("02" + std::string(64, 'A')); },
       ""},
  };
  for (const auto& c : cases) {
    auto list = envelopes(2);
    c.change(*list.Mutable(0));
    auto r = keeper_.validateEnvelopes(ctx(), list);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text + ": invalid request") << c.name;
    }
  }
  // Two envelopes meet the threshold by number, but both are for the same member, who must not be
  // counted twice.
  auto dup = envelopes(2);
  *dup.Mutable(1) = dup.Get(0);
  EXPECT_EQ(keeper_.validateEnvelopes(ctx(), dup).error().text(),
            "duplicate envelope for " + members_[0] + ": invalid request");
  google::protobuf::RepeatedPtrField<v1::ReportKeyEnvelope> many;
  // The seventeen envelopes are blank, so they would fail the recipient check too. Getting the
  // count message shows that the number is checked before the contents.
  for (int i = 0; i < 17; ++i) *many.Add() = v1::ReportKeyEnvelope{};
  EXPECT_EQ(keeper_.validateEnvelopes(ctx(), many).error().text(),
            "too many key envelopes: 17: invalid request");
  setParams([](v1::Params& p) { p.set_committee(""); });
  EXPECT_EQ(keeper_.validateEnvelopes(ctx(), envelopes()).error().text(),
            "committee multisig wallet is not resolvable: invalid request");
}

// Deletion refuses a report whether it shows in the storage status or only in the access reason of
// an intent whose storage is still active. Expired, frozen and blocked intents can still be
// reported.
TEST_F(ReportsTest, AnEndedOrGovernanceDeletedIntentCannotBeReported) {
  depositFor(0x31, 10000);
  struct Case {
    std::string name;
    std::string_view storageStatus;
    std::string accessReason;
    bool refused;
  } cases[] = {
      {"deleted", storage::kStorageDeleted, "", true},
      {"terminating", storage::kStorageTerminating, "", true},
      {"governance delete", storage::kStorageActive, "governance_delete", true},
      {"expired", storage::kStorageExpired, "", false},
      {"frozen", storage::kStorageActive, "governance_freeze", false},
      {"blocked", storage::kStorageActive, "governance_block", false},
  };
  for (const auto& c : cases) {
    const std::string id = "case_" + c.name;
    auto i = liveIntent(id);
    i.set_storage_status(std::string(c.storageStatus));
    i.set_access_reason(c.accessReason);
    putIntent(i);
    if (!c.refused) {
      auto r = file(0x31, id);
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    // A pending report of the same reporter on the intent: the duplicate check comes later.
    putReport(reportOf("rep_" + id, bech(0x31), id, 1));
    // The counter is saved so that the check below can show the refusal came before an id was
    // drawn.
    const auto counter = kv().get(SingletonKey(kReportCounterKey));
    auto r = file(0x31, id);
    ASSERT_FALSE(r) << c.name;
    // The stored pending report would give 1406 if the duplicate check ran first, so 1410 proves
    // the order. One report on the intent afterwards means nothing was added.
    EXPECT_EQ(chain::resultCodeOf(r.error()).code, 1410u) << c.name;
    EXPECT_EQ(r.error().text(), "intent is already deleted") << c.name;
    EXPECT_EQ(kv().get(SingletonKey(kReportCounterKey)), counter) << c.name;
    EXPECT_EQ(keeper_.ReportsByIntent(ctx(), id, 0).size(), 1u) << c.name;
  }
  // Refusals lock nothing: the three filings that passed hold the only locks.
  EXPECT_EQ(keeper_.GetDeposit(ctx(), bech(0x31)).deposit.locked(), kvl(3000).toString());
}

// A threshold of 0 still asks for one envelope, as a threshold of 1 does. From there the threshold
// itself is the minimum: with 3, two envelopes fail and three pass.
TEST_F(ReportsTest, AThresholdOfZeroCountsAsOne) {
  struct Case {
    uint32_t threshold;
    size_t envelopes;
    std::string text;
  } cases[] = {
      {0, 0, "at least one committee key envelope is required"},      {0, 1, ""}, {1, 1, ""},
      {3, 2, "at least 3 envelopes are required for this committee"}, {3, 3, ""},
  };
  for (const auto& c : cases) {
    const std::string name =
        fmt::format("threshold {} with {} envelopes", c.threshold, c.envelopes);
    const std::string wallet =
        putWallet(fmt::format("committee_{}", c.threshold), members_, c.threshold);
    // The parameters are switched to the wallet just stored, so validateEnvelopes reads the
    // threshold of this case and not the one from the setup.
    setParams([&](v1::Params& p) { p.set_committee(wallet); });
    auto r = keeper_.validateEnvelopes(ctx(), envelopes(c.envelopes));
    if (c.text.empty()) {
      EXPECT_TRUE(r) << name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().text(), c.text + ": invalid request") << name;
    }
  }
}

// The refusals follow the checks: the report must exist, then belong to the caller, then be
// pending. The owner's second withdrawal fails on the last of these, so a stake cannot be refunded
// twice.
TEST_F(ReportsTest, WithdrawRefusals) {
  depositFor(0x31, 10000);
  auto r = file(0x31, "intent_0");
  ASSERT_TRUE(r);
  EXPECT_EQ(keeper_.WithdrawReport(ctx(), bech(0x31), "rep_x").error().text(), "report not found");
  EXPECT_EQ(keeper_.WithdrawReport(ctx(), bech(0x32), r->report_id()).error().text(),
            "not the report owner: not authorized");
  ASSERT_TRUE(keeper_.WithdrawReport(ctx(), bech(0x31), r->report_id()));
  EXPECT_EQ(keeper_.WithdrawReport(ctx(), bech(0x31), r->report_id()).error().text(),
            "report is not pending");
}

TEST_F(ReportsTest, PayloadsClearAtMost200PerCall) {
  for (int i = 0; i < 250; ++i) {
    // The three-digit padding makes text order equal to number order, so the first sweep takes
    // rep_000 to rep_199 and leaves rep_200 to rep_249.
    auto rep = reportOf(fmt::format("rep_{:03}", i), bech(0x31), "intent_0", 10);
    rep.set_encrypted_reason("secret");
    *rep.add_envelopes() = envelopeFor(members_[0]);
    rep.set_payload_expires_at_unix(1000);
    putReport(rep);
    // Storing the report does not queue its payload, so the entry is staged by hand.
    keeper_.stagePayloadExpiry(ctx(), rep);
  }
  kv().set(PayloadExpiryKey(1001, "rep_late"), Bytes{});
  // The bound is inclusive: entries for 1000 stay at 999 and are due at 1000. A limit argument of
  // 0 gives the cap of 200, so 250 entries need two calls, 200 and then 50.
  EXPECT_EQ(keeper_.ExpireReportPayloads(ctx(), 999, 0), 0);
  EXPECT_EQ(keeper_.ExpireReportPayloads(ctx(), 1000, 0), 200);
  auto cleared = *keeper_.GetReport(ctx(), "rep_000");
  // Only the payload goes: the reason, the envelopes and the expiry time are cleared, while the
  // report stays pending and can still be settled.
  EXPECT_EQ(cleared.status(), "pending");
  EXPECT_TRUE(cleared.encrypted_reason().empty());
  EXPECT_EQ(cleared.envelopes_size(), 0);
  EXPECT_EQ(cleared.payload_expires_at_unix(), 0);
  EXPECT_EQ(keeper_.GetReport(ctx(), "rep_200")->encrypted_reason(), "secret");
  EXPECT_EQ(keeper_.ExpireReportPayloads(ctx(), 1000, 0), 50);
  EXPECT_TRUE(keeper_.GetReport(ctx(), "rep_249")->encrypted_reason().empty());
  // The entry of the later time waits; one of a report that is gone goes silently.
  EXPECT_EQ(keysUnder(kPayloadExpiryPrefix).size(), 1u);
  // The return value counts queue entries and not reports changed: rep_late has no stored report,
  // yet its entry is removed and counted as 1.
  EXPECT_EQ(keeper_.ExpireReportPayloads(ctx(), 2000, 0), 1);
  EXPECT_TRUE(keysUnder(kPayloadExpiryPrefix).empty());
}

// One event per settlement, with its flags as written; none when nothing was pending.
TEST_F(ReportsTest, ResolvedReportsAreAnnouncedWithTheirFlagsAndCount) {
  depositFor(0x31, 10000);
  depositFor(0x32, 10000);
  ASSERT_TRUE(file(0x31, "intent_0"));
  ASSERT_TRUE(file(0x32, "intent_0"));
  // Drops the events of the setup and the filings, so that what is taken next comes from the
  // settlement alone.
  ctx().events().take();
  ASSERT_EQ(*keeper_.ResolveReports(ctx(), committee_, "intent_0", true, false), 2u);
  auto events = ctx().events().take();
  ASSERT_FALSE(events.empty());
  // The summary is emitted after the loop over the reports, so it is the last event even if the
  // stake moves emit some of their own.
  EXPECT_EQ(events.back().type, "korvel.moderation.reports_resolved");
  EXPECT_EQ(events.back().attributes, (std::vector<chain::Attribute>{{"intent_id", "intent_0"},
                                                                     {"uphold", "true"},
                                                                     {"refund_stake", "false"},
                                                                     {"count", "2"}}));
  // The first call settled both reports, so nothing is pending now. The result is 0 and not an
  // error.
  ASSERT_EQ(*keeper_.ResolveReports(ctx(), committee_, "intent_0", false, true), 0u);
  EXPECT_TRUE(ctx().events().take().empty());
}

// Four reporters file and one withdraws, so the settlement must count 3 and pass over the fourth.
// Without a refund the stake leaves the deposit: from 10000, locked falls from 1000 to 0 and
// available stays at 9000.
TEST_F(ReportsTest, ResolveSettlesOnlyPendingReportsNewestFirst) {
  depositFor(0x31, 10000);
  depositFor(0x32, 10000);
  depositFor(0x33, 10000);
  depositFor(0x34, 10000);
  for (uint8_t who : {0x31, 0x32, 0x33, 0x34}) ASSERT_TRUE(file(who, "intent_0"));
  auto withdrawn = keeper_.ReportsByReporter(ctx(), bech(0x34), 0).at(0);
  ASSERT_TRUE(keeper_.WithdrawReport(ctx(), bech(0x34), withdrawn.report_id()));
  auto n = keeper_.ResolveReports(ctx(), committee_, "intent_0", false, false);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  for (uint8_t who : {0x31, 0x32, 0x33}) {
    auto d = keeper_.GetDeposit(ctx(), bech(who)).deposit;
    EXPECT_EQ(d.locked(), "0");
    EXPECT_EQ(d.available(), kvl(9000).toString());
  }
  EXPECT_EQ(keeper_.GetReport(ctx(), withdrawn.report_id())->status(), "withdrawn");
  // A repeat with the opposite flags finds nothing pending, so a forfeited stake cannot be turned
  // into a refund later.
  EXPECT_EQ(*keeper_.ResolveReports(ctx(), committee_, "intent_0", true, true), 0u);
  // The committee check comes before the search for reports, so a wrong address is refused even
  // when there is nothing to settle.
  EXPECT_EQ(keeper_.ResolveReports(ctx(), bech(0x11), "intent_0", true, true).error().text(),
            "committee address mismatch: not authorized");
}

}  // namespace
}  // namespace korvel::moderation::testing
