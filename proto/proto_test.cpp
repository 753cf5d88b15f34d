/*
 * Checks that a generated message encodes to the exact bytes fixed by its field numbers and wire
 * types, then parses those bytes back and confirms the size and full type name.
 */
#include <gtest/gtest.h>

#include "korvel/testing/v1/placeholder.pb.h"

namespace {

TEST(ProtoPipeline, GeneratedMessageRoundTripsWithFieldNumbers) {
  // Serialization writes known fields in number order, so these three setters fully determine the
  // ten bytes compared below.
  korvel::testing::v1::Placeholder p;
  p.set_name("a");
  // 300 needs two varint bytes: its low seven bits are 44, sent as 0xac with the continuation bit,
  // and the remaining 2 follows as 0x02.
  p.set_size(300);
  p.add_parts("xy");
  std::string wire = p.SerializeAsString();
  // field 1 len 1 "a"; field 2 varint 300; field 3 len 2 "xy"
  EXPECT_EQ(wire, std::string("\x0a\x01" "a" "\x10\xac\x02" "\x1a\x02" "xy", 10));
  korvel::testing::v1::Placeholder back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.size(), 300u);
  EXPECT_EQ(back.GetDescriptor()->full_name(), "korvel.testing.v1.Placeholder");
}

}  // namespace
