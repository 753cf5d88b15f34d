/*
 * Runs the negotiation over a connected pair of TCP connections, a_ as the initiator's end and b_
 * as the responder's. Where both sides have to talk in turn, handle is spawned on the executor and
 * its future collected after select has finished on the test thread. The other tests write the
 * initiator's whole input first and then run handle alone, which works because the responder needs
 * nothing more from the peer. The fixture owns the threads and both connections.
 */
#include "libp2p/mss/multistream.h"

#include <gtest/gtest.h>

#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/loopback_pair.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/multiformats/varint.h"
#include "util/hex.h"

namespace korvel::libp2p::mss {
namespace {

TEST(MultistreamTest, MessageBytes) {
  // The length counts the newline: "na" gives 2 + 1 = 3, and the 18 characters of kProtocolId give
  // 19 = 0x13.
  EXPECT_EQ(hexEncode(encodeMessage("na")), "036e610a");
  EXPECT_EQ(hexEncode(encodeMessage(kProtocolId)), "132f6d756c746973747265616d2f312e302e300a");
}

class MultistreamPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = runSync(io_.executor(), loopbackPair(io_.executor()));
    ASSERT_TRUE(pair.has_value());
    a_ = pair->first;
    b_ = pair->second;
  }
  void TearDown() override {
    a_->abort();
    b_->abort();
  }
  template <class T>
  T run(Task<T> t) {
    return runSync(io_.executor(), std::move(t));
  }

  // Declared before the connections, so it is destroyed after them.
  IoThreads io_{2};
  std::shared_ptr<TcpConn> a_;
  std::shared_ptr<TcpConn> b_;
};

TEST_F(MultistreamPair, SecondProposalIsTakenAfterNa) {
  // The responder has to run alongside select, since each side waits for the other's messages. It
  // works on *b_ by reference, which the fixture keeps alive until the future is ready.
  auto responder = asio::co_spawn(
      io_.executor(), handle(*b_, [](std::string_view p) { return p == "/yamux/1.0.0"; }),
      asio::use_future);
  std::vector<std::string> protos = {"/mplex/6.7.0", "/yamux/1.0.0"};
  auto chosen = run(select(*a_, protos));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
  EXPECT_EQ(*chosen, "/yamux/1.0.0");
  auto taken = responder.get();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, "/yamux/1.0.0");
}

TEST_F(MultistreamPair, AllRefusedNamesTheProtocols) {
  auto responder = asio::co_spawn(
      io_.executor(), handle(*b_, [](std::string_view) { return false; }), asio::use_future);
  std::vector<std::string> protos = {"/a/1", "/b/1"};
  auto chosen = run(select(*a_, protos));
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().text(), "protocols not supported: [/a/1 /b/1]");
  // Two refusals are far below kMaxProposals, so the responder may still be waiting for another
  // proposal. Aborting a_ ends that read, and without it wait() could block for good.
  a_->abort();
  responder.wait();
}

// The initiator sends header, proposal and its first data in one write, as js-libp2p does;
// the data must still be there for the protocol once the responder has answered.
TEST_F(MultistreamPair, OptimisticDataStaysInTheStream) {
  Bytes burst =
      concat(encodeMessage(kProtocolId), encodeMessage("/echo/1.0.0"), asBytes("PAYLOAD"));
  ASSERT_TRUE(run(a_->write(burst)).has_value());
  auto taken = run(handle(*b_, [](std::string_view p) { return p == "/echo/1.0.0"; }));
  ASSERT_TRUE(taken.has_value());
  // Exactly the 7 bytes of "PAYLOAD"; had handle read past its last message, some of them would be
  // gone.
  Bytes rest(7);
  ASSERT_TRUE(run(readExact(*b_, rest)).has_value());
  EXPECT_EQ(toString(rest), "PAYLOAD");
  // And the responder's answer is exactly header then echo.
  Bytes answer(encodeMessage(kProtocolId).size() + encodeMessage("/echo/1.0.0").size());
  ASSERT_TRUE(run(readExact(*a_, answer)).has_value());
  EXPECT_EQ(answer, concat(encodeMessage(kProtocolId), encodeMessage("/echo/1.0.0")));
}

TEST_F(MultistreamPair, ResponderRefusesBadInput) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes tooLong;
  // Only the prefix, announcing 1025 bytes, is sent, so the refusal has to come from the length
  // alone.
  appendUvarint(tooLong, kMaxMessage + 1);
  const std::vector<Case> cases = {
      {"wrong header", encodeMessage("/multistream/2.0.0")},
      {"no newline", Bytes{0x03, 'a', 'b', 'c'}},
      {"too long", tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new pair, so bytes one case leaves unread can't reach the next.
    SetUp();
    ASSERT_TRUE(run(a_->write(c.bytes)).has_value());
    auto r = run(handle(*b_, [](std::string_view) { return true; }));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(isNetError(r.error(), NetErrc::kProtocol)) << r.error().text();
    TearDown();
  }
}

TEST_F(MultistreamPair, ResponderGivesUpAfterTooManyProposals) {
  Bytes burst = encodeMessage(kProtocolId);
  // The <= makes 33 proposals, one beyond the limit of 32.
  for (int i = 0; i <= kMaxProposals; ++i) append(burst, encodeMessage("/nope"));
  ASSERT_TRUE(run(a_->write(burst)).has_value());
  auto r = run(handle(*b_, [](std::string_view) { return false; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "multistream: too many proposals");
}

}  // namespace
}  // namespace korvel::libp2p::mss
