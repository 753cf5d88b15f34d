// The KeyEnvelopes query: its scope rule, the filters (sameOwner for the owner, exact bytes for
// recipient and type), expiry, paging and the 5000-envelope cap that counts every envelope met.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/envelopes/envelope_fixture.h"
#include "x/storage/keeper/envelopes/key_envelopes_query.h"
#include "x/storage/types/errors.h"

namespace korvel::storage::testing {
namespace {

class KeyEnvelopesQueryTest : public KeeperTest {
 protected:
  // The owner is stored in hex form and the recipient in bech32, so the cases can tell comparison
  // by account from comparison by bytes. The edit runs last and can override any default.
  void add(const std::string& id, const std::string& intent, const std::string& share,
           std::function<void(v1::KeyEnvelope&)> edit = {}) {
    v1::KeyEnvelope e;
    e.set_envelope_id(id);
    e.set_intent_id(intent);
    e.set_share_id(share);
    e.set_owner(hexOf(0x11));
    e.set_recipient(bech(0x22));
    e.set_recipient_type("address");
    e.set_algorithm("a");
    if (edit) edit(e);
    auto r = SetKeyEnvelope(k(), ctx(), e);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Many envelopes of one intent, written straight to the store.
  void addMany(int n, const std::string& intent, const std::string& owner) {
    // Five padded digits make key order equal to counting order, so env_intent_1_01295 is the
    // envelope at offset 1295.
    for (int i = 0; i < n; ++i) {
      add(fmt::format("env_{}_{:05}", intent, i), intent, "",
          [&](v1::KeyEnvelope& e) { e.set_owner(owner); });
    }
  }
  // A failed query is recorded and gives an empty response, so the calling test goes on to its own
  // comparisons.
  v1::QueryKeyEnvelopesResponse query(const v1::QueryKeyEnvelopesRequest& req) {
    auto r = QueryKeyEnvelopes(k(), ctx(), req);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(v1::QueryKeyEnvelopesResponse{});
  }
  static std::vector<std::string> ids(const v1::QueryKeyEnvelopesResponse& resp) {
    std::vector<std::string> out;
    for (const auto& e : resp.envelopes()) out.push_back(e.envelope_id());
    return out;
  }
};

TEST_F(KeyEnvelopesQueryTest, AQueryWithoutScopeIsRefused) {
  v1::QueryKeyEnvelopesRequest req;
  // Recipient type and include_revoked narrow a result but are no scope; without one of the four
  // scope fields the query is refused before any walk.
  req.set_recipient_type("address");
  req.set_include_revoked(true);
  auto r = QueryKeyEnvelopes(k(), ctx(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKeyEnvelopeQueryScope));
  EXPECT_EQ(r.error().text(),
            "key envelope query requires one of intent_id, share_id, owner or recipient");
}

TEST_F(KeyEnvelopesQueryTest, FiltersCompareOwnersAsAccountsAndTheRestAsBytes) {
  // env_1 keeps the defaults, env_2 has a mixed-case recipient, which shows that recipients are
  // not folded.
  add("env_1", "intent_1", "share_1");
  add("env_2", "intent_1", "", [](v1::KeyEnvelope& e) {
    e.set_recipient("Passcode");
    e.set_recipient_type("passcode");
  });
  struct Case {
    const char* name;
    std::function<void(v1::QueryKeyEnvelopesRequest&)> set;
    std::vector<std::string> want;
  } cases[] = {
      {"owner as bech32", [](auto& q) { q.set_owner(bech(0x11)); }, {"env_1", "env_2"}},
      {"owner in upper case", [](auto& q) { q.set_owner(hexOf(0x11).substr(2)); },
       {"env_1", "env_2"}},
      {"another owner", [](auto& q) { q.set_owner(bech(0x12)); }, {}},
      {"recipient exact", [](auto& q) { q.set_recipient(bech(0x22)); }, {"env_1"}},
      {"recipient in hex form", [](auto& q) { q.set_recipient(hexOf(0x22)); }, {}},
      {"recipient folded", [](auto& q) { q.set_recipient("passcode"); }, {}},
      {"recipient as written", [](auto& q) { q.set_recipient("Passcode"); }, {"env_2"}},
      {"type exact",
       [](auto& q) {
         // The type alone would be refused for want of a scope, so the intent supplies one.
         q.set_intent_id("intent_1");
         q.set_recipient_type("passcode");
       },
       {"env_2"}},
      {"type folded",
       [](auto& q) {
         q.set_intent_id("intent_1");
         q.set_recipient_type("Passcode");
       },
       {}},
      // The intent walk ignores the share id.
      {"intent and share",
       [](auto& q) {
         // No envelope has share_other, yet both of the intent's are expected, because the share
         // is neither walked nor used as a filter here.
         q.set_intent_id("intent_1");
         q.set_share_id("share_other");
       },
       {"env_1", "env_2"}},
      {"share alone", [](auto& q) { q.set_share_id("share_1"); }, {"env_1"}},
  };
  for (const Case& c : cases) {
    v1::QueryKeyEnvelopesRequest req;
    c.set(req);
    auto resp = query(req);
    EXPECT_EQ(ids(resp), c.want) << c.name;
    // The returned field counts the envelopes of this page, not all that match.
    EXPECT_EQ(resp.returned(), c.want.size()) << c.name;
  }
}

TEST_F(KeyEnvelopesQueryTest, RevokedOnlyOnRequestAndExpiredNever) {
  const int64_t now = ctx().blockTimeUnix();
  add("env_live", "intent_1", "");
  add("env_revoked", "intent_1", "", [](v1::KeyEnvelope& e) { e.set_revoked(true); });
  // Expiry is tested with now >= expiry, so an envelope that expires in this very second is
  // already out, while now + 1 is still in.
  add("env_expires_now", "intent_1", "", [&](v1::KeyEnvelope& e) { e.set_expires_at_unix(now); });
  add("env_expires_next", "intent_1", "",
      [&](v1::KeyEnvelope& e) { e.set_expires_at_unix(now + 1); });
  // Revoked and expired at once: include_revoked lifts the first bar only, so this one stays out
  // of both results.
  add("env_revoked_expired", "intent_1", "", [&](v1::KeyEnvelope& e) {
    e.set_revoked(true);
    e.set_expires_at_unix(now);
  });
  v1::QueryKeyEnvelopesRequest req;
  req.set_intent_id("intent_1");
  // Results follow the envelope ids, not the order of adding, hence env_expires_next before
  // env_live.
  EXPECT_EQ(ids(query(req)), (std::vector<std::string>{"env_expires_next", "env_live"}));
  req.set_include_revoked(true);
  EXPECT_EQ(ids(query(req)),
            (std::vector<std::string>{"env_expires_next", "env_live", "env_revoked"}));
}

TEST_F(KeyEnvelopesQueryTest, LimitsAndOffsetsAreClamped) {
  // 1300 lies above the largest page of 1000 and below the cap of 5000, so a page can be cut by
  // its limit while the cap stays out of play.
  addMany(1300, "intent_1", hexOf(0x11));
  // Limit 0 becomes 200 and limit 5000 becomes 1000. Offset 1295 leaves the five envelopes 01295
  // to 01299, fewer than the limit of 10.
  struct Case {
    uint32_t limit, offset;
    int returned;
    std::string first;
  } cases[] = {
      {0, 0, 200, "env_intent_1_00000"},
      {5000, 0, 1000, "env_intent_1_00000"},
      {10, 1295, 5, "env_intent_1_01295"},
      {10, 7000, 0, ""},  // as 5000: past the 1300 there are
  };
  for (const Case& c : cases) {
    v1::QueryKeyEnvelopesRequest req;
    req.set_intent_id("intent_1");
    req.set_limit(c.limit);
    req.set_offset(c.offset);
    auto resp = query(req);
    EXPECT_EQ(resp.envelopes_size(), c.returned) << c.limit << "/" << c.offset;
    EXPECT_FALSE(resp.truncated());
    // An empty page has no element 0 to look at.
    if (c.returned > 0) {
      EXPECT_EQ(resp.envelopes(0).envelope_id(), c.first);
    }
  }
}

TEST_F(KeyEnvelopesQueryTest, TheCapCountsEveryEnvelopeMet) {
  // 5000 of another owner come first in key order; the one match lies beyond the cap.
  addMany(5000, "intent_a", hexOf(0x12));
  // env_intent_b sorts after every env_intent_a, so this envelope is the 5001st in key order.
  addMany(1, "intent_b", hexOf(0x11));
  v1::QueryKeyEnvelopesRequest req;
  // An owner is a scope without an index: the walk goes through all envelopes, meets 5000 that do
  // not match and stops at the next one, marked truncated.
  req.set_owner(bech(0x11));
  auto resp = query(req);
  EXPECT_EQ(resp.envelopes_size(), 0);
  EXPECT_TRUE(resp.truncated());

  // Skipped envelopes count too: offset 5000 of one owner's 5001 meets the cap first.
  v1::QueryKeyEnvelopesRequest skipped;
  skipped.set_owner(bech(0x12));
  // All 5000 matches are used up by the offset, and the envelope after them meets the cap before
  // anything is added.
  skipped.set_offset(5000);
  resp = query(skipped);
  EXPECT_EQ(resp.envelopes_size(), 0);
  EXPECT_TRUE(resp.truncated());

  // A full page stops the walk without truncation.
  v1::QueryKeyEnvelopesRequest page;
  page.set_owner(bech(0x12));
  page.set_limit(1000);
  // 4000 skipped and 1000 added make exactly 5000 met. At the next envelope the limit test comes
  // first and ends the walk, so truncated stays unset.
  page.set_offset(4000);
  resp = query(page);
  EXPECT_EQ(resp.envelopes_size(), 1000);
  EXPECT_FALSE(resp.truncated());
}

}  // namespace
}  // namespace korvel::storage::testing
