/*
 * Checks the framing from both ends: several messages in one buffer, a message that is still
 * arriving, and length prefixes that have to be refused.
 */
#include "libp2p/multiformats/framing.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel::libp2p {
namespace {

TEST(Framing, FramesAndParsesMessagesBackToBack) {
  Bytes big(300, 0xab);
  Bytes buf;
  appendFramed(buf, asBytes("hi"));
  appendFramed(buf, big);
  appendFramed(buf, {});
  // 02 "hi", then 300 = 2 * 128 + 44 as ac 02: the low seven bits first, with the continuation bit
  // set.
  EXPECT_EQ(hexEncode(BytesView(buf).first(5)), "026869ac02");

  BytesView rest = buf;
  auto a = parseFrame(rest, 1000).value();
  ASSERT_TRUE(a);
  EXPECT_EQ(asChars(a->payload), "hi");
  rest = rest.subspan(a->consumed);
  auto b = parseFrame(rest, 1000).value();
  ASSERT_TRUE(b);
  EXPECT_TRUE(equal(b->payload, big));
  rest = rest.subspan(b->consumed);
  auto c = parseFrame(rest, 1000).value();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->payload.empty());
  EXPECT_EQ(c->consumed, rest.size());
}

TEST(Framing, WaitsForTheWholeMessage) {
  Bytes msg = frameMessage(Bytes(300, 1));
  // Nothing at all, half of the two-byte prefix, the prefix alone, and all but the last byte.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, msg.size() - 1}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(parseFrame(BytesView(msg).first(n), 1000).value(), std::nullopt);
  }
  EXPECT_TRUE(parseFrame(msg, 1000).value());
}

TEST(Framing, RefusesATooLargeLengthBeforeThePayloadArrives) {
  Bytes prefixOnly = frameMessage(Bytes(65537));
  // 65537 needs a three-byte prefix, so no payload byte is left.
  prefixOnly.resize(3);
  auto r = parseFrame(prefixOnly, 65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "message too large: 65537 bytes > 65536");
  EXPECT_TRUE(parseFrame(frameMessage(Bytes(65536)), 65536).value());
}

TEST(Framing, RefusesABadLengthPrefix) {
  // 80 00 spells zero in two bytes where one would do.
  Bytes bad = hexDecode("800001").value();
  auto r = parseFrame(bad, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "message length: varint not minimally encoded");
}

}  // namespace
}  // namespace korvel::libp2p
