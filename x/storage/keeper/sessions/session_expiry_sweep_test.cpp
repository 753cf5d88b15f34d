// The end-block sweep of the session expiry index, one due entry at a time, on the keeper.

#include "x/storage/keeper/sessions/session_expiry_sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/sessions/session_intent_fees.h"
#include "x/storage/keeper/sessions/upload_session_store.h"

namespace korvel::storage {
namespace {

using testing::account;
using testing::bech;
using ::testing::ElementsAre;
using testing::KeeperTest;

// Writes session records straight into the store instead of creating them, so each test can pick a
// status, a number of open intents and an expiry, past ones included.
class SessionSweepTest : public KeeperTest {
 protected:
  SessionSweepTest() {
    // No user pays into these sessions, so "storage" needs coins of its own to refund the 60 from.
    EXPECT_TRUE(host_.fund(chain::moduleAddress("storage"),
                           chain::Coins::of(std::string(testing::kDenom), 10'000)));
    now_ = ctx().blockTimeUnix();
  }
  // 60 wei of prepaid fee left, so a close shows in the user's balance.
  v1::UploadSession sessionOf(const std::string& status, uint32_t open, int64_t expires) {
    v1::UploadSession s;
    s.set_session_id("session_1");
    s.set_user(bech(1));
    s.set_status(status);
    s.set_total_locked("60");
    s.set_fee_remaining("60");
    s.set_expires_unix(expires);
    s.set_created_at_unix(now_ - 100);
    s.set_planned_intents(5);
    // Both counters get the same value: every intent counted so far is still open.
    s.set_intent_count(open);
    s.set_open_intents(open);
    return s;
  }
  // Takes the context as a parameter so that a balance can be read inside a branch as well as on
  // the main state.
  math::Int balance(const chain::Context& c, uint8_t fill) {
    return host_.bank().GetBalance(c, account(fill), testing::kDenom).amount;
  }
  // The module's own events; the bank's transfers are left out.
  std::vector<std::string> eventTypes(const chain::Context& c) {
    std::vector<std::string> out;
    for (const auto& e : c.events().events()) {
      if (e.type.starts_with("korvel.storage.")) out.push_back(e.type);
    }
    return out;
  }

  int64_t now_ = 0;
};

// Covers the sweep's decisions by status and open intents, and both sides of the time limit: an
// entry due exactly now is handled, one due a second later is left with its session untouched.
TEST_F(SessionSweepTest, EachDueEntryByItsRecord) {
  struct Case {
    const char* name;
    const char* status;  // null: the entry names no record
    uint32_t open;
    int64_t expiresIn;  // from now
    const char* after;  // status afterwards
    bool keyStays;
    bool closes;  // refunded and announced
  } cases[] = {
      {"active idle, due this second", "active", 0, 0, "closed", false, true},
      {"active busy", "active", 2, -5, "expired", false, false},
      {"expired idle", "expired", 0, -5, "closed", false, true},
      {"cancelled idle", "cancelled", 0, -5, "closed", false, true},
      {"expired busy", "expired", 1, -5, "expired", false, false},
      {"cancelled busy", "cancelled", 1, -5, "cancelled", false, false},
      {"closed", "closed", 0, -5, "closed", false, false},
      {"unknown status", "paused", 0, -5, "paused", false, false},
      {"missing record", nullptr, 0, -5, nullptr, false, false},
      {"not yet due", "active", 0, 1, "active", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The branch is not committed, so the session, balance and events of one case do not reach the
    // next.
    chain::Branch branch = ctx().CacheContext();  // each case from the same start
    const chain::Context& bctx = branch.ctx();
    const int64_t expires = now_ + c.expiresIn;
    const Bytes key = sessionExpiryKey(expires, "session_1");
    if (c.status != nullptr) {
      ASSERT_TRUE(SetUploadSession(keeper_, bctx, sessionOf(c.status, c.open, expires)));
    }
    // Setting the key by hand puts every case in front of the sweep, including the one without a
    // record.
    keeper_.store(bctx).set(key, Bytes{0x01});  // also where the write leaves none
    const math::Int before = balance(bctx, 1);

    ASSERT_TRUE(SweepExpiredUploadSessions(keeper_, bctx));

    EXPECT_EQ(keeper_.store(bctx).has(key), c.keyStays);
    auto after = GetUploadSession(keeper_, bctx, "session_1");
    if (c.after == nullptr) {
      EXPECT_FALSE(after);
    } else {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->status(), c.after);
      EXPECT_EQ(after->open_intents(), c.open);
    }
    if (c.closes) {
      // An exact match, so a close that also announced a failure would not pass.
      EXPECT_THAT(eventTypes(bctx), ElementsAre("korvel.storage.upload_session_closed"));
      EXPECT_EQ(balance(bctx, 1), before + math::Int(60));
      EXPECT_EQ(after->refunded_fee(), "60");
    } else {
      // No event at all, which also rules out a failed close: that would have emitted
      // upload_session_close_failed.
      EXPECT_TRUE(eventTypes(bctx).empty());
      EXPECT_EQ(balance(bctx, 1), before);
      if (after) {
        EXPECT_EQ(after->fee_remaining(), "60");
      }
    }
  }
}

// The keys have 1, 2 and 8 bytes, while a prefix and a full time need 9. The sweep must step over
// them without reading a time and must not remove them.
TEST_F(SessionSweepTest, KeysWithoutEightTimeBytesArePassedOver) {
  // All three sort before any real entry of this era.
  const std::vector<Bytes> shortKeys = {
      Bytes{kSessionExpiryPrefix},
      Bytes{kSessionExpiryPrefix, 0x00},
      Bytes{kSessionExpiryPrefix, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Bytes& k : shortKeys) kv().set(k, Bytes{0x01});
  ASSERT_TRUE(SetUploadSession(keeper_, ctx(), sessionOf("active", 0, now_ - 1)));

  ASSERT_TRUE(SweepExpiredUploadSessions(keeper_, ctx()));

  // The real entry sorts behind the short ones, so the closed status shows that the scan went on
  // past them instead of stopping.
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), "session_1")->status(), "closed");
  EXPECT_THAT(
      keysUnder(kSessionExpiryPrefix),
      ElementsAre(hexEncode(shortKeys[0]), hexEncode(shortKeys[1]), hexEncode(shortKeys[2])));
}

// Marked expired while busy, the session's entry comes back with each write; the sweep drops
// it again until the last intent settles, which closes the session with its refund.
TEST_F(SessionSweepTest, BusySessionClosesWhenItsLastIntentSettles) {
  // Two open intents, so that one settlement leaves the session busy and the second makes it idle.
  ASSERT_TRUE(SetUploadSession(keeper_, ctx(), sessionOf("active", 2, now_ - 1)));
  const math::Int before = balance(ctx(), 1);

  ASSERT_TRUE(SweepExpiredUploadSessions(keeper_, ctx()));
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), "session_1")->status(), "expired");
  // The entry is gone although the session is not closed; from here on, its closing depends on the
  // intents settling.
  EXPECT_TRUE(keysUnder(kSessionExpiryPrefix).empty());

  // One intent is left open. Settling the first one writes the record, and this brings the entry
  // back under the same expiry.
  ASSERT_TRUE(sessionIntentSettled(keeper_, ctx(), "session_1"));
  EXPECT_THAT(keysUnder(kSessionExpiryPrefix),
              ElementsAre(hexEncode(sessionExpiryKey(now_ - 1, "session_1"))));
  // The second sweep meets an expired, busy session and removes the entry alone: status stays
  // "expired", and no event is emitted.
  ASSERT_TRUE(SweepExpiredUploadSessions(keeper_, ctx()));
  EXPECT_TRUE(keysUnder(kSessionExpiryPrefix).empty());
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), "session_1")->status(), "expired");
  EXPECT_TRUE(eventTypes(ctx()).empty());

  // The last settlement closes the session on its own; no further sweep runs before the checks
  // below.
  ASSERT_TRUE(sessionIntentSettled(keeper_, ctx(), "session_1"));
  auto closed = GetUploadSession(keeper_, ctx(), "session_1");
  EXPECT_EQ(closed->status(), "closed");
  EXPECT_EQ(closed->refunded_fee(), "60");
  // Paid once: the balance has grown by 60 since before the first sweep, and there is a single
  // closing event.
  EXPECT_EQ(balance(ctx(), 1), before + math::Int(60));
  EXPECT_THAT(eventTypes(ctx()), ElementsAre("korvel.storage.upload_session_closed"));
  EXPECT_TRUE(keysUnder(kSessionExpiryPrefix).empty());
}

}  // namespace
}  // namespace korvel::storage
