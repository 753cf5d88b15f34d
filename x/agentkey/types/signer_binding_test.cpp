/*
 * Covers the signer lookup, the master check built on it and the account comparison beneath both.
 * The lookup is tried on each field name the table uses, the master check on a match, a mismatch
 * and an unbound type, and the comparison on pairs of account texts.
 */
#include "x/agentkey/types/signer_binding.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "cosmos/bank/v1beta1/tx.pb.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/hex.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey {
namespace {

namespace st = ::korvel::storage::v1;

// Account text for 20 equal bytes; different fills give different accounts, so bech(1) and bech(2)
// stand for two signers.
std::string bech(uint8_t fill) { return chain::accAddressToBech32(Bytes(20, fill)); }

TEST(MessageSigner, BoundFieldsAndUnbound) {
  st::MsgCloseUploadSession close;
  close.set_user("u");
  EXPECT_EQ(MessageSigner(close), "u");
  cosmos::bank::v1beta1::MsgSend send;
  send.set_from_address("f");
  EXPECT_EQ(MessageSigner(send), "f");
  v1::MsgTransferToken token;
  token.set_from("t");
  EXPECT_EQ(MessageSigner(token), "t");
  st::MsgFundMinerDrain drain;
  drain.set_signer("d");
  EXPECT_EQ(MessageSigner(drain), "d");
  st::MsgCreateUploadSession create;
  create.set_user("c");
  EXPECT_EQ(MessageSigner(create), "c");
  // An unbound type must give no value at all, which is distinct from a bound type whose field is
  // empty.
  EXPECT_FALSE(MessageSigner(st::MsgClaimMiningRewards{}));
}

TEST(RequireMasterSigner, Refusals) {
  st::MsgFinalizeDeal finalize;
  finalize.set_signer(bech(1));
  EXPECT_TRUE(RequireMasterSigner(finalize, bech(1)));

  auto other = RequireMasterSigner(finalize, bech(2));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrPermissionDenied));
  // The detail comes first and the text of ErrPermissionDenied follows after a colon.
  EXPECT_EQ(other.error().text(), "/korvel.storage.v1.MsgFinalizeDeal signer " + bech(1) +
                                      " is not the agent key owner: agent key lacks permission");

  auto unbound = RequireMasterSigner(st::MsgClaimMiningRewards{}, bech(1));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text(),
            "message type has no agent signer binding: /korvel.storage.v1.MsgClaimMiningRewards: "
            "agent key lacks permission");
}

TEST(SameAccount, Forms) {
  const std::string a = bech(0xab);
  // The same 20 bytes as a, written in hex: the pair must still differ, because only bech32 texts
  // are decoded for comparison.
  const std::string hexForm = "0x" + hexEncode(Bytes(20, 0xab));
  struct Case {
    std::string x, y;
    bool want;
  } cases[] = {
      {a, a, true},
      {a, hexForm, false},
      {"", "", false},
      {a, "", false},
      {"same", "same", true},  // equal texts need no parsing
      {a, bech(0xac), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameAccount(c.x, c.y), c.want) << c.x << " " << c.y;
}

}  // namespace
}  // namespace korvel::agentkey
