/*
 * Checks the tier table, the authorization of single messages, the list of grantable types and the
 * choice of intent-scoped types. Real generated messages are used, so the type URLs in the table
 * are compared with those of the schema for the types built here. Error texts are compared in
 * full, which fixes both the wording and the way the cause is appended.
 */
#include "x/agentkey/types/message_permissions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cosmos/bank/v1beta1/tx.pb.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey {
namespace {

namespace st = ::korvel::storage::v1;

// Builds an intent-scoped message of the write_data tier; an empty argument stands for a message
// that names no intent.
st::MsgFinalizeDeal finalizeOf(const std::string& intent) {
  st::MsgFinalizeDeal m;
  m.set_intent_id(intent);
  return m;
}

TEST(PermissionTiers, FifteenTypesEachInOneTier) {
  size_t total = 0;
  for (const auto& tier : PermissionTiers()) {
    for (const auto& url : tier.typeUrls) {
      // Looks each URL up again through the reverse map. A URL listed in two tiers would fail
      // under the second, since the map keeps the first.
      EXPECT_EQ(MessagePermissionOf(url), std::string(tier.name)) << url;
      ++total;
    }
  }
  EXPECT_EQ(total, 15u);
  EXPECT_EQ(MessagePermission(st::MsgCreateIntent{}), "write_data");
  EXPECT_EQ(MessagePermission(st::MsgAppendRecord{}), "manage_data");
  EXPECT_EQ(MessagePermission(cosmos::bank::v1beta1::MsgSend{}), "transfer_funds");
  EXPECT_EQ(MessagePermission(v1::MsgTransferToken{}), "transfer_funds");
  // These two storage messages are in no tier, so no permission can allow them.
  EXPECT_FALSE(MessagePermission(st::MsgClaimRepair{}));
  EXPECT_FALSE(MessagePermission(st::MsgCreateUploadSession{}));
}

TEST(AuthorizeMessage, IntentLimitedWriteData) {
  const std::vector<std::string> perms = {"write_data:intent-A"};
  EXPECT_TRUE(AuthorizeMessage(perms, finalizeOf("intent-A")));

  auto other = AuthorizeMessage(perms, finalizeOf("intent-B"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrPermissionDenied));
  EXPECT_EQ(other.error().text(),
            "missing write_data for /korvel.storage.v1.MsgFinalizeDeal: agent key lacks permission");

  // A limited permission never allows a message that names no intent.
  auto create = AuthorizeMessage(perms, st::MsgCreateIntent{});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().text(),
            "missing write_data for /korvel.storage.v1.MsgCreateIntent: agent key lacks permission");
  // The type is intent-scoped but its id is empty, which must not match the scope either.
  EXPECT_FALSE(AuthorizeMessage(perms, finalizeOf("")));
}

// Separates two refusals: a message of a tier the key lacks, and a message that belongs to no
// tier. Both carry the same error code but different text.
TEST(AuthorizeMessage, TierAndGrantability) {
  const std::vector<std::string> manage = {"manage_data"};
  auto create = AuthorizeMessage(manage, st::MsgCreateIntent{});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().text(),
            "missing write_data for /korvel.storage.v1.MsgCreateIntent: agent key lacks permission");

  auto claim = AuthorizeMessage(manage, st::MsgClaimRepair{});
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().is(ErrPermissionDenied));
  EXPECT_EQ(claim.error().text(),
            "message type not grantable to agent keys: /korvel.storage.v1.MsgClaimRepair: agent "
            "key lacks permission");

  // Unparsable entries are skipped; a later valid one decides.
  const std::vector<std::string> mixed = {"write_data:", "write_data:" + std::string(129, 'x'),
                                          "write_data"};
  // The first entry has an empty scope and the second a scope of 129 bytes, one over the limit, so
  // only the third counts.
  EXPECT_TRUE(AuthorizeMessage(mixed, st::MsgCreateIntent{}));
  // A limited permission of a tier whose messages name no intent allows none of them.
  EXPECT_FALSE(AuthorizeMessage(std::vector<std::string>{"manage_data:c1"}, st::MsgAppendRecord{}));
  // MsgRenewDeal is intent-scoped.
  st::MsgRenewDeal renew;
  renew.set_intent_id("i9");
  EXPECT_TRUE(AuthorizeMessage(std::vector<std::string>{"manage_data:i9"}, renew));
}

TEST(GrantableMessageTypes, TiersInTableOrderEachOnce) {
  // transfer_funds comes first here but last in the result. write_data is named twice yet adds its
  // seven types once, and read_data adds none, which leaves nine.
  const std::vector<std::string> perms = {"transfer_funds", "write_data:intent-A", "write_data",
                                          "read_data"};
  std::vector<std::string> want = {
      "/korvel.storage.v1.MsgCreateIntent",      "/korvel.storage.v1.MsgBatchCommit",
      "/korvel.storage.v1.MsgReassignShards",    "/korvel.storage.v1.MsgFinalizeDeal",
      "/korvel.storage.v1.MsgPutKeyEnvelope",    "/korvel.storage.v1.MsgRevokeShare",
      "/korvel.storage.v1.MsgCloseUploadSession", "/cosmos.bank.v1beta1.MsgSend",
      "/korvel.agentkey.v1.MsgTransferToken",
  };
  EXPECT_EQ(GrantableMessageTypes(perms), want);
  EXPECT_TRUE(GrantableMessageTypes(std::vector<std::string>{"write_data:", "x"}).empty());
  // A scope of 128 bytes is the longest valid one, so all six types of the tier are listed.
  const std::vector<std::string> exact = {"manage_data:" + std::string(128, 'i')};
  EXPECT_EQ(GrantableMessageTypes(exact).size(), 6u);
}

TEST(IntentScope, OnlyTheSevenScopedTypes) {
  st::MsgTransferIntent transfer;
  transfer.set_intent_id("t");
  EXPECT_EQ(intentScope(transfer), "t");
  st::MsgPermanentFundTopUp topUp;  // has intent_id but is not scoped
  topUp.set_intent_id("p");
  // Guards the type test in intentScope: reading the field alone would return "p".
  EXPECT_EQ(intentScope(topUp), "");
}

}  // namespace
}  // namespace korvel::agentkey
