/*
 * Covers the parsing of permission strings and the search of a list for one that grants writing to
 * an intent. The cases sit in tables, and a failed comparison prints the input that caused it.
 */
#include "x/agentkey/types/permissions.h"

#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>
#include <gtest/gtest.h>

namespace korvel::agentkey {
namespace {

TEST(SplitPermission, FormsAndLimits) {
  // The two lengths lie on either side of the 128-byte limit.
  const std::string scope128(128, 's');
  const std::string scope129(129, 's');
  struct Case {
    std::string text;
    PermissionParts want;
  };
  // An expected value of {} means empty parts and valid false, so these rows also check that no
  // piece of a rejected string is returned.
  const std::vector<Case> cases = {
      {"write_data", {"write_data", "", true}},
      {"manage_data", {"manage_data", "", true}},
      {"transfer_funds", {"transfer_funds", "", true}},
      {"write_data:intent-1", {"write_data", "intent-1", true}},
      {"write_data:a:b:c", {"write_data", "a:b:c", true}},
      {"write_data:" + scope128, {"write_data", scope128, true}},
      {"write_data:" + scope129, {}},
      {"write_data:", {}},
      {"WRITE_DATA", {}},
      {"write_data ", {}},
      {"read_data", {}},
      {"", {}},
      {":intent-1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitPermission(c.text), c.want) << c.text;
  }
}

TEST(HasWriteDataForIntent, WhichListsGrant) {
  const std::string intent = "intent-Ab";
  struct Case {
    std::vector<std::string> permissions;
    bool want;
  };
  // The scope is compared whole and by case, so "intent-ab", the prefix "intent-A" and the longer
  // "intent-Ab:x" all miss "intent-Ab". An entry with an oversized scope does not hide the valid
  // one after it.
  const std::vector<Case> cases = {
      {{"write_data"}, true},
      {{"write_data:"}, false},
      {{"write_data:intent-Ab"}, true},
      {{"write_data:intent-ab"}, false},
      {{"write_data:intent-A"}, false},
      {{"write_data:intent-Ab:x"}, false},
      {{"manage_data", "transfer_funds", "manage_data:intent-Ab"}, false},
      {{"Write_Data"}, false},
      {{"write_data:" + std::string(129, 'x'), "write_data:intent-Ab"}, true},
      {{"write_data:other", "write_data:"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasWriteDataForIntent(c.permissions, intent), c.want)
        << ::testing::PrintToString(c.permissions);
  }
}

// Only the first colon separates, so the scope here is "a:b" and asking for "a" alone fails.
TEST(HasWriteDataForIntent, ScopeWithColonsMatchesTheWholeRemainder) {
  std::vector<std::string> permissions = {"write_data:a:b"};
  EXPECT_TRUE(HasWriteDataForIntent(permissions, "a:b"));
  EXPECT_FALSE(HasWriteDataForIntent(permissions, "a"));
}

// The template takes any input range, so a protobuf repeated field works without being copied into
// a vector. Adding the second entry turns the answer from false to true.
TEST(HasWriteDataForIntent, ReadsTheRecordsRepeatedField) {
  google::protobuf::RepeatedPtrField<std::string> permissions;
  permissions.Add("manage_data");
  EXPECT_FALSE(HasWriteDataForIntent(permissions, "i"));
  permissions.Add("write_data:i");
  EXPECT_TRUE(HasWriteDataForIntent(permissions, "i"));
}

}  // namespace
}  // namespace korvel::agentkey
