/*
 * Pins down the stored form and the lookup rules of the session store. The tests write through
 * SetUploadSession or straight into the store, then compare raw keys, counter bytes and returned
 * sessions, so a change of key layout or of the status rules shows up here. The last test covers
 * the canonical address text on which the gas-agent keys rest.
 */
#include "x/storage/keeper/sessions/upload_session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::KeeperTest;
using ::testing::ElementsAre;

class SessionStoreTest : public KeeperTest {
 protected:
  v1::UploadSession sessionOf(const std::string& id, std::string status = "active") {
    v1::UploadSession s;
    s.set_session_id(id);
    s.set_user(bech(1));
    s.set_status(std::move(status));
    // 258, whose two low bytes differ, so a wrong byte order would show in the expiry key.
    s.set_expires_unix(0x0102);
    return s;
  }
  void set(const v1::UploadSession& s) {
    auto r = SetUploadSession(keeper_, ctx(), s);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string hexKey(const Bytes& k) { return hexEncode(k); }
};

TEST_F(SessionStoreTest, CounterAndIds) {
  EXPECT_EQ(NextUploadSessionID(keeper_, ctx()), "session_1");
  EXPECT_EQ(hexEncode(*kv().get(Bytes{0x55})), "0000000000000001");
  EXPECT_EQ(NextUploadSessionID(keeper_, ctx()), "session_2");
  // The last two bytes 1, 0 are 256 in big-endian order, hence 257 next.
  kv().set(Bytes{0x55}, Bytes{0, 0, 0, 0, 0, 0, 1, 0});
  EXPECT_EQ(NextUploadSessionID(keeper_, ctx()), "session_257");
}

TEST_F(SessionStoreTest, WriteKeepsEarlierEntriesAndGasAgentFollows) {
  auto s = sessionOf("ab");
  s.set_client_ref("ref");
  s.set_agent(bech(2));
  s.set_gas_budget("0");
  set(s);
  const std::string agentEntry = hexKey(agentSessionKey(bech(2), "ab"));
  // The key reads as prefix 57, the expiry 0x0102 in eight bytes, then 6162 for the id "ab".
  EXPECT_THAT(keysUnder(0x57), ElementsAre("5700000000000001026162"));
  EXPECT_THAT(keysUnder(0x56), ElementsAre(hexKey(userSessionKey(bech(1), "ab"))));
  EXPECT_EQ(*kv().get(sessionClientRefKey(bech(1), "ref")), toBytes("ab"));
  EXPECT_TRUE(keysUnder(0x5e).empty());  // no gas

  s.set_gas_budget("5");
  set(s);
  EXPECT_THAT(keysUnder(0x5e), ElementsAre(agentEntry));
  s.set_status("expired");
  set(s);
  EXPECT_THAT(keysUnder(0x5e), ElementsAre(agentEntry));

  // A new expiry and a closed status: the old expiry entry stays, the gas-agent one goes.
  s.set_expires_unix(0x0103);
  s.set_status("closed");
  set(s);
  EXPECT_THAT(keysUnder(0x57), ElementsAre("5700000000000001026162"));
  EXPECT_TRUE(keysUnder(0x5e).empty());
  s.set_status("cancelled");
  set(s);
  // Cancelled sessions do get an expiry entry, so the one for 0x0103 now stands beside the old one
  // for 0x0102.
  EXPECT_EQ(keysUnder(0x57).size(), 2u);
  EXPECT_TRUE(keysUnder(0x5e).empty());  // cancelled holds no grant

  auto noExpiry = sessionOf("cd");
  // This session is active with a budget of 9, yet adds nothing: the zero expiry rules out one
  // entry and the unparsable agent the other.
  noExpiry.set_expires_unix(0);
  noExpiry.set_agent("not-an-address");
  noExpiry.set_gas_budget("9");
  set(noExpiry);
  EXPECT_EQ(keysUnder(0x57).size(), 2u);
  EXPECT_TRUE(keysUnder(0x5e).empty());
}

TEST_F(SessionStoreTest, ReadsNormaliseOnlyThroughGet) {
  v1::UploadSession s = sessionOf("session_1");
  kv().set(UploadSessionKey("session_1"), encodeRecord(s));
  // The record codec writes absent amounts as "0"; a stored record without them:
  v1::UploadSession bare;
  bare.set_session_id("session_2");
  bare.set_user(bech(1));
  std::string wire;
  ASSERT_TRUE(bare.SerializeToString(&wire));
  kv().set(UploadSessionKey("session_2"), toBytes(wire));
  auto got = GetUploadSession(keeper_, ctx(), "session_2");
  ASSERT_TRUE(got);
  for (const auto* a : {&got->total_locked(), &got->fee_remaining(), &got->gas_budget(),
                        &got->refunded_fee(), &got->refunded_gas()}) {
    EXPECT_EQ(*a, "0");
  }
  // Not among the five amounts GetUploadSession fills in, so it stays empty.
  EXPECT_EQ(got->client_ref_fee_budget(), "");
  std::vector<std::string> walked;
  IterateUploadSessions(keeper_, ctx(), [&](const v1::UploadSession& x) {
    walked.push_back(x.session_id() + "=" + x.fee_remaining());
    // Returning false keeps the walk going to the second record.
    return false;
  });
  // session_1 shows 0 because its encoder wrote it; session_2 shows the empty amount as stored,
  // since the walk does not fill it in.
  EXPECT_THAT(walked, ElementsAre("session_1=0", "session_2="));
}

TEST_F(SessionStoreTest, ListsInKeyOrderAndDropsStaleClientRef) {
  set(sessionOf("session_2"));
  set(sessionOf("session_10"));
  kv().set(userSessionKey(bech(1), "session_5"), Bytes{0x01});  // no record
  std::vector<std::string> ids;
  for (const auto& s : ListUploadSessions(keeper_, ctx(), bech(1))) ids.push_back(s.session_id());
  // Keys compare byte by byte, and the "1" of session_10 sorts before the "2" of session_2. The
  // entry for session_5 has no record and drops out.
  EXPECT_THAT(ids, ElementsAre("session_10", "session_2"));
  std::string upper = bech(1);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The sessions were stored under the lower case text, and the listing matches bytes, so the same
  // address in capitals finds none.
  EXPECT_TRUE(ListUploadSessions(keeper_, ctx(), upper).empty());

  kv().set(sessionClientRefKey(bech(1), "gone"), toBytes("session_9"));
  EXPECT_FALSE(uploadSessionByClientRef(keeper_, ctx(), bech(1), "gone"));
  // The failed lookup just above is what removed the entry.
  EXPECT_FALSE(kv().has(sessionClientRefKey(bech(1), "gone")));
  EXPECT_FALSE(uploadSessionByClientRef(keeper_, ctx(), "", "gone"));
}

TEST_F(SessionStoreTest, CanonicalAgentText) {
  const std::string canonical = bech(2);
  std::string upper = canonical;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(canonicalBech32OrEmpty(canonical), canonical);
  // Both spellings must give one text, or an agent could hold two index keys for the same session.
  EXPECT_EQ(canonicalBech32OrEmpty(upper), canonical);
  EXPECT_EQ(canonicalBech32OrEmpty(""), "");
  // Hex text is not bech32, so it counts as no address.
  EXPECT_EQ(canonicalBech32OrEmpty("0x2222222222222222222222222222222222222222"), "");
}

}  // namespace
}  // namespace korvel::storage
