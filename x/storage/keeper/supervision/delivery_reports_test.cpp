/*
 * Drives ReportDeliveryFailure against a store with one active miner and a registered gateway key.
 * The fixture builds and signs valid reports, and each test then varies the time, the sender, the
 * key or the params. outcome() probes on a branch that is dropped, while accept() keeps its
 * writes, so refusals can be tested between accepted reports without moving the counters. Where a
 * test does not set them, the expected values rest on the fixture's params: a threshold of 3, a
 * suspension of 1200 seconds and 128 reports an hour.
 */
#include "x/storage/keeper/supervision/delivery_reports.h"

#include <string>

#include <gtest/gtest.h>

#include "legacysign/delivery_failure.h"
#include "legacysign/signature.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using testing::activeMiner;
using testing::bech;

class DeliveryReportTest : public testing::MinerTest {
 protected:
  // gatewayKey_ and miner_ are declared at the end of the class but are initialised before this
  // body runs, so it may use them.
  DeliveryReportTest() {
    v1::Params p = *k().GetParams(ctx());
    p.set_delivery_report_gateway_pubkey(testing::compressedHex(gatewayKey_));
    EXPECT_TRUE(k().SetParams(ctx(), p));
    putMiner(activeMiner(miner_));
    // The suspension test counts events from zero, so those of the setup are dropped.
    clearEvents();
  }

  int64_t now() { return ctx().blockTimeUnix(); }

  // A report on the miner (miner_ by default) sent from the gateway's account and signed with
  // key over the payload the chain rebuilds.
  v1::MsgReportDeliveryFailure report(const Secp256k1PrivateKey& key, int64_t occurredAt,
                                      const std::string& miner = {}) {
    v1::MsgReportDeliveryFailure m;
    m.set_signer(chain::accAddressToBech32(testing::accountOf(gatewayKey_)));
    m.set_miner_address(miner.empty() ? miner_ : miner);
    m.set_intent_id("intent-1");
    m.set_shard_hash(std::string(64, 'a'));
    m.set_failure_class("pull_timeout");
    m.set_occurred_at_unix(occurredAt);
    // The payload is derived once the message is complete, and takes the gateway's hex address in
    // place of the bech32 sender, just as CheckDeliveryReportAdmissible rebuilds it. With the
    // bech32 form the signed bytes would differ and the recovered address would not match.
    legacysign::DeliveryFailureReport payload = legacysign::deliveryFailureReportOf(m);
    payload.signer = legacysign::AccountAddress(gatewayKey_.publicKey());
    m.set_gateway_signature(
        legacysign::signPayload(asBytes(legacysign::deliveryFailureReportPayload(payload)), key)
            .signature);
    return m;
  }
  v1::MsgReportDeliveryFailure report() { return report(gatewayKey_, now()); }

  // "ok" or the refusal's text, with nothing kept.
  std::string outcome(const v1::MsgReportDeliveryFailure& m) {
    auto branch = ctx().CacheContext();
    auto r = ReportDeliveryFailure(k(), branch.ctx(), m);
    return r ? std::string("ok") : r.error().text();
  }
  // Writes to the live context, so counts add up from call to call. A refusal fails the test
  // without stopping it and gives an empty response. The error text is evaluated only when the
  // expectation fails, so r.error() is not touched on success.
  v1::MsgReportDeliveryFailureResponse accept(const v1::MsgReportDeliveryFailure& m) {
    auto r = ReportDeliveryFailure(k(), ctx(), m);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : v1::MsgReportDeliveryFailureResponse{};
  }

  const Secp256k1PrivateKey gatewayKey_ = testing::keyOf("gateway");
  const std::string miner_ = bech(0x33);
};

TEST_F(DeliveryReportTest, OccurredAtMustLieInTheAcceptanceWindow) {
  const std::string outside = ": delivery report occurred_at outside the acceptance window";
  struct Case {
    int64_t offset;
    bool accepted;
  };
  // Each bound is tried exactly and one second beyond it.
  for (const Case c : {Case{-3600, true}, Case{300, true}, Case{-3601, false}, Case{301, false}}) {
    const int64_t at = now() + c.offset;
    const std::string want = c.accepted ? "ok"
                                        : "occurred_at_unix " + std::to_string(at) +
                                              " vs block time " + std::to_string(now()) +
                                              " (max age 3600s, future skew 300s)" + outside;
    EXPECT_EQ(outcome(report(gatewayKey_, at)), want) << c.offset;
  }
}

TEST_F(DeliveryReportTest, RefusesReportsTheGatewayDidNotSend) {
  const Secp256k1PrivateKey stranger = testing::keyOf("stranger");
  const std::string notRegistered = "delivery report signer not registered";

  // Signed by the gateway key but sent from another account.
  v1::MsgReportDeliveryFailure relayed = report();
  // The signature still verifies, because the payload holds the gateway's own address and not this
  // field. It is the comparison of the sender with the gateway's account that refuses the report.
  relayed.set_signer(bech(0x44));
  EXPECT_EQ(outcome(relayed), notRegistered);

  // Sent from the gateway's account, signed by another key.
  const std::string text = outcome(report(stranger, now()));
  // The recovered address is the stranger's, which shows that the sender check was passed and the
  // signature itself was judged. Only the start and the end of the text are pinned.
  EXPECT_TRUE(text.starts_with("signature does not match expected address: recovered=" +
                               legacysign::AccountAddress(stranger.publicKey())))
      << text;
  EXPECT_TRUE(text.ends_with(": " + notRegistered)) << text;

  v1::MsgReportDeliveryFailure unsigned_ = report();
  // The text "zz" is not hexadecimal, so the refusal concerns the encoding and not who signed.
  unsigned_.set_gateway_signature("zz");
  EXPECT_EQ(outcome(unsigned_), "invalid signature encoding: " + notRegistered);

  // A correctly signed report on an absent miner passes the earlier checks and stops at the miner
  // lookup, the last of them.
  v1::MsgReportDeliveryFailure unknownMiner = report(gatewayKey_, now(), bech(0x55));
  EXPECT_EQ(outcome(unknownMiner), "report target " + bech(0x55) + ": miner not found");
}

TEST_F(DeliveryReportTest, ReportingIsDisabledWithoutAGatewayKey) {
  v1::Params p = *k().GetParams(ctx());
  p.set_delivery_report_gateway_pubkey("");
  ASSERT_TRUE(k().SetParams(ctx(), p));
  EXPECT_EQ(outcome(report()), "delivery reporting disabled");

  // This is three bytes where a compressed key has 33. Being non-empty, it passes the disabled
  // check and fails when it is turned into an address.
  p.set_delivery_report_gateway_pubkey("0x02abcd");
  ASSERT_TRUE(k().SetParams(ctx(), p));
  EXPECT_EQ(outcome(report()), "bad registered pubkey: delivery report signer not registered");
}

TEST_F(DeliveryReportTest, ThirdReportSuspendsAndLaterReportsRenewTheSuspension) {
  // Counts 1 and 2 stay below the threshold, so the suspension end is still 0 after the first
  // report.
  EXPECT_EQ(accept(report()).suspend_until_unix(), 0);
  EXPECT_EQ(accept(report()).delivery_failures(), 2u);
  auto third = accept(report());
  EXPECT_EQ(third.miner_address(), miner_);
  EXPECT_EQ(third.delivery_failures(), 3u);
  EXPECT_EQ(third.suspend_until_unix(), now() + 1200);
  EXPECT_EQ(k().GetMiner(ctx(), miner_)->delivery_suspend_until_unix(), now() + 1200);

  const auto events = storageEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].type, "korvel.storage.report_delivery_failure");
  EXPECT_EQ(events[2].attributes, (std::vector<chain::Attribute>{{"miner_address", miner_},
                                                                 {"gateway", report().signer()},
                                                                 {"failure_class", "pull_timeout"},
                                                                 {"delivery_failures", "3"}}));

  // The clock moves 60 seconds, so the expected end also moves by 60: the fourth report counts
  // from its own block time instead of keeping the end set by the third.
  advanceTo(now() + 60);
  auto fourth = accept(report());
  EXPECT_EQ(fourth.suspend_until_unix(), now() + 1200);
  auto stored = k().GetMiner(ctx(), miner_);
  EXPECT_EQ(stored->delivery_failures(), 4u);
  EXPECT_EQ(stored->last_delivery_failure_at_unix(), now());
}

TEST_F(DeliveryReportTest, RateLimitIsPerClockHourAndOldHoursArePruned) {
  const uint64_t hour = static_cast<uint64_t>(now()) / 3600;
  // A leftover from an older hour, pruned by the next accepted report.
  Bytes old = {0, 0, 0, 9};
  kv().set(deliveryReportHourKey(hour - 5), old);
  // The block time does not change in the loop, so the reports share one counter, and the probe
  // after them meets 128 >= 128.
  for (int i = 0; i < 128; ++i) accept(report());
  EXPECT_EQ(deliveryReportsInHour(k(), ctx(), hour), 128u);
  EXPECT_EQ(outcome(report()), "delivery report rate limit exceeded");
  EXPECT_EQ(keysUnder(kDeliveryReportHourPrefix),
            std::vector<std::string>{hexEncode(deliveryReportHourKey(hour))});

  // This is the first second of the next hour. The count restarts at 1, and the full counter of
  // the old hour is removed.
  advanceTo(static_cast<int64_t>(hour + 1) * 3600);
  accept(report());
  EXPECT_EQ(keysUnder(kDeliveryReportHourPrefix),
            std::vector<std::string>{hexEncode(deliveryReportHourKey(hour + 1))});
  EXPECT_EQ(deliveryReportsInHour(k(), ctx(), hour + 1), 1u);
}

TEST_F(DeliveryReportTest, RateLimitCountsTheBlocksHourNotTheReportedOne) {
  v1::Params p = *k().GetParams(ctx());
  p.set_delivery_report_max_per_window(2);
  ASSERT_TRUE(k().SetParams(ctx(), p));
  const uint64_t hour = static_cast<uint64_t>(now()) / 3600 + 1;
  // Ten seconds into the hour, a failure 100 seconds back lies in the previous hour but well
  // within the maximum age. Counting by occurred_at would have used the key of hour - 1.
  advanceTo(static_cast<int64_t>(hour) * 3600 + 10);
  // Failures seen late in the previous hour, reported in this one.
  accept(report(gatewayKey_, now() - 100));
  accept(report(gatewayKey_, now() - 100));
  EXPECT_EQ(keysUnder(kDeliveryReportHourPrefix),
            std::vector<std::string>{hexEncode(deliveryReportHourKey(hour))});
  EXPECT_EQ(deliveryReportsInHour(k(), ctx(), hour), 2u);
  EXPECT_EQ(outcome(report(gatewayKey_, now() - 100)), "delivery report rate limit exceeded");
  // A failure from this very hour meets the same full counter, so both kinds of report draw on one
  // allowance.
  EXPECT_EQ(outcome(report()), "delivery report rate limit exceeded");
}

}  // namespace
}  // namespace korvel::storage
