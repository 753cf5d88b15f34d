/*
 * Checks the error table as a whole: its length, then the codespace, code, text and gRPC status of
 * each entry, all by position.
 */
#include "x/korvel/types/errors.h"

#include <gtest/gtest.h>

namespace korvel::moderation {
namespace {

TEST(ModerationErrors, TableCodesTextsAndGrpcStatus) {
  const std::string_view want[] = {
      "invalid request",
      "intent not found",
      "not authorized",
      "intent is already blocked",
      "intent has no moderation record",
      "reporting is not enabled",
      "a pending report for this intent already exists",
      "report not found",
      "report is not pending",
      "too many pending reports",
      "intent is already deleted",
      "deposited report stake is insufficient",
      "intent is already frozen",
      "intent carries no liftable moderation hold",
      "a different moderation hold is in force",
      "intent is in the post-freeze cooldown",
  };
  auto errors = ModerationErrors();
  // Stops the test on a length mismatch, since the loop would otherwise index past the end of
  // want.
  ASSERT_EQ(errors.size(), std::size(want));
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i]->codespace, "korvel");
    // Position fixes the code: index 3 must hold 1403, so two swapped entries fail.
    EXPECT_EQ(errors[i]->code, 1400 + i);
    EXPECT_EQ(errors[i]->text, want[i]);
    EXPECT_EQ(errors[i]->grpcCode, 2u);
  }
}

}  // namespace
}  // namespace korvel::moderation
