/*
 * Checks how absent operands behave and where the sum overflows.
 */
#include "x/storage/keeper/supervision/add_int.h"

#include <gtest/gtest.h>

namespace korvel::storage {
namespace {

TEST(AddInt, AbsentFirstOperandGivesTheSecond) {
  EXPECT_EQ(addInt(Amount::absent(), Amount(7)), Amount(7));
  EXPECT_TRUE(addInt(Amount::absent(), Amount::absent()).isAbsent());
  // An absent second operand adds nothing, so 5 stays 5.
  EXPECT_EQ(addInt(Amount(5), Amount::absent()), Amount(5));
  EXPECT_EQ(addInt(Amount(5), Amount(-2)), Amount(3));
  EXPECT_EQ(addInt(Amount(0), Amount(0)), Amount(0));  // a set zero stays set
}

// At the largest value adding 0 still fits, and adding 1 is the first sum that throws.
TEST(AddInt, OverflowAborts) {
  const Amount max(math::Int::maxValue());
  EXPECT_EQ(addInt(max, Amount(0)), max);
  EXPECT_THROW(addInt(max, Amount(1)), math::AmountOverflow);
}

}  // namespace
}  // namespace korvel::storage
