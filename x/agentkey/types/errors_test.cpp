/*
 * Pins the code, text, codespace and gRPC status of each registered error. The expected values are
 * written out here and not taken from the header, so an accidental renumbering or rewording fails.
 */
#include "x/agentkey/types/errors.h"

#include <gtest/gtest.h>

namespace korvel::agentkey {
namespace {

TEST(AgentKeyErrors, TableCodesTextsAndGrpcStatus) {
  struct Case {
    uint32_t code;
    std::string_view text;
  } want[] = {
      {1200, "invalid signer"},
      {1201, "invalid request"},
      {1202, "agent key not found"},
      {1203, "agent key is not active"},
      {1204, "agent key expired"},
      {1205, "agent key lacks permission"},
      {1206, "agent key limit exceeded"},
      {1207, "too many agent keys for account"},
      {1208, "invalid client signature"},
      {1209, "invalid request nonce"},
      {1210, "agent allowance not found"},
      {1211, "no spend rule registered for this message type"},
      {1212, "token is not whitelisted for this agent key"},
      {1213, "agent key token limit exceeded"},
      {1214, "token transfer failed"},
      {1215, "spend rule is owned by another module"},
      {1216, "spend rule registry is sealed"},
  };
  auto errors = AgentKeyErrors();
  // Sizes must match before the loop, which uses one index for both tables.
  ASSERT_EQ(errors.size(), std::size(want));
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i]->codespace, "agentkey");
    // Compared by position, so an entry out of code order in AgentKeyErrors fails too.
    EXPECT_EQ(errors[i]->code, want[i].code);
    EXPECT_EQ(errors[i]->text, want[i].text);
    EXPECT_EQ(errors[i]->grpcCode, 2u);
  }
}

}  // namespace
}  // namespace korvel::agentkey
