/*
 * Stores session records without index entries, runs the backfill and checks which entries appear.
 * One pass over seven sessions covers each reason to index or skip, and an eighth, added
 * afterwards, shows that the marker stops a second pass.
 */
#include "x/storage/keeper/migrations/gas_agent_index_migration.h"

#include <gtest/gtest.h>

#include "chain/codec.h"
#include "util/hex.h"
#include "x/storage/keeper/migrations/migration_fixture.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::MigrationTest;

class GasAgentIndexMigrationTest : public MigrationTest {
 protected:
  // Written as the record alone, the way state from before the index looked.
  void putSession(const std::string& id, const std::string& agent, std::string_view status,
                  const std::string& gas) {
    v1::UploadSession s;
    s.set_session_id(id);
    s.set_user(bech(9));
    s.set_agent(agent);
    s.set_status(std::string(status));
    s.set_gas_budget(gas);
    kv().set(UploadSessionKey(id), chain::marshal(s));
  }
  // Looks up the exact agent and session pair, so the agent must be given in canonical form.
  bool indexed(const std::string& agent, const std::string& id) {
    return kv().has(agentSessionKey(agent, id));
  }
};

TEST_F(GasAgentIndexMigrationTest, IndexesOpenSessionsWithAValidAgentAndGasLeft) {
  // Bech32 allows an address wholly in upper case, so this is the same agent as bech(2) in another
  // spelling.
  std::string upper = bech(2);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  putSession("session_1", bech(1), kSessionActive, "1");
  putSession("session_2", upper, kSessionActive, "5");     // non-canonical spelling
  putSession("session_3", "not-an-address", kSessionActive, "5");
  putSession("session_4", bech(1), kSessionClosed, "5");
  putSession("session_5", bech(1), kSessionExpired, "5");
  putSession("session_6", bech(1), kSessionActive, "");     // no gas budget
  putSession("session_7", bech(1), kSessionActive, "0");

  ASSERT_TRUE(MigrateUploadSessionGasAgentIndexV1(keeper_, ctx()));
  EXPECT_TRUE(indexed(bech(1), "session_1"));
  EXPECT_TRUE(indexed(bech(2), "session_2"));
  EXPECT_TRUE(indexed(bech(1), "session_5"));
  // Counting the keys under the prefix rules out entries for the four skipped sessions, 3, 4, 6
  // and 7.
  EXPECT_EQ(keysUnder(kAgentSessionPrefix).size(), 3u);
  EXPECT_EQ(*kv().get(agentSessionKey(bech(1), "session_1")), Bytes{0x01});
  EXPECT_TRUE(marked(kGasAgentMigrationKey));
  auto line = lines("upload-session-gas-agent-index-v1: backfilled");
  ASSERT_EQ(line.size(), 1u);
  // Skipped sessions count as scanned: seven seen, three indexed.
  EXPECT_EQ(field(line[0], "sessions_scanned"), "7");
  EXPECT_EQ(field(line[0], "sessions_indexed"), "3");

  // Once marked, nothing more is looked at.
  putSession("session_8", bech(1), kSessionActive, "5");
  ASSERT_TRUE(MigrateUploadSessionGasAgentIndexV1(keeper_, ctx()));
  // session_8 would qualify by itself, so only the marker can have kept it out.
  EXPECT_FALSE(indexed(bech(1), "session_8"));
}

}  // namespace
}  // namespace korvel::storage
