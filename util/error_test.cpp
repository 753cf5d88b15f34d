/*
 * Builds errors through the wrapping helpers and checks that the text grows outward while code, is
 * and find still reach what lies inside. A plain error and a Result cover the cases without an
 * identity and without a failure.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

constexpr RegisteredError kErrInvalid{"storage", 1101, 3, "invalid request"};
constexpr RegisteredError kErrOther{"storage", 1102, 5, "not found"};

struct OffsetMismatch : ErrorDetail {
  uint64_t expected = 0;
  explicit OffsetMismatch(uint64_t e) : expected(e) {}
};

TEST(Error, WrapPrefixesContextAndKeepsIdentity) {
  Error e = wrap(wrapRegistered(kErrInvalid, "bad size"), "read miner record");
  EXPECT_EQ(e.text(), "read miner record: bad size: invalid request");
  EXPECT_TRUE(e.is(kErrInvalid));
  // Both errors share a codespace, so only the differing codes, 1101 and 1102, tell them apart.
  EXPECT_FALSE(e.is(kErrOther));
  ASSERT_NE(e.code(), nullptr);
  EXPECT_EQ(e.code()->code, 1101u);
  EXPECT_EQ(e.code()->grpcCode, 3u);
}

TEST(Error, PlainErrorHasNoIdentity) {
  Error e = errorf("open {}: {}", "a.txt", "no such file");
  EXPECT_EQ(e.text(), "open a.txt: no such file");
  EXPECT_EQ(e.code(), nullptr);
  EXPECT_FALSE(e.is(kErrInvalid));
}

TEST(Error, TypedDetailFoundThroughWraps) {
  // The detail sits on the innermost error, two cause links below e, and neither wrapper has one.
  Error e = wrap(wrap(Error::typed("offset mismatch", OffsetMismatch(42)), "chunk"), "upload");
  // The pointer refers into the chain that e holds, so e must outlive its use.
  const auto* d = e.find<OffsetMismatch>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->expected, 42u);
  EXPECT_EQ(Error("x").find<OffsetMismatch>(), nullptr);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return failf("value {} refused", 7);
    return 3;
  };
  // Dereferencing a Result is valid only when it holds a value, which f(true) does.
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().text(), "value 7 refused");
}

}  // namespace
}  // namespace korvel
