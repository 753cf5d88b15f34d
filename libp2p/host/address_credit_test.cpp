// Streams from one address that nobody reads, over any number of connections, hold only that
// address's share of the host's receive credit: streams from elsewhere are still taken.

#include <gtest/gtest.h>

#include <thread>

#include "libp2p/host/echo_test_peer.h"
#include "libp2p/host/eventually_test_wait.h"
#include "libp2p/host/host.h"
#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"

namespace korvel::libp2p {
namespace {

using testpeer::eventually;

using namespace std::chrono_literals;

constexpr std::string_view kCreditEcho = "/korvel/echo/1.0.0";
constexpr uint64_t kCreditWindow = yamux::kInitialWindow;

class AddressCreditTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& h : hosts_) run(h->close());
  }

  // ip other than 127.0.0.1: the host dials from it too, as a second machine would.
  std::shared_ptr<Host> makeHost(const std::string& ip, uint64_t credit = 0,
                                 uint64_t perAddress = 0) {
    HostConfig cfg(PrivateKey::generateEd25519().value());
    cfg.listenAddrs = {Multiaddr::parse("/ip4/" + ip + "/tcp/0").value()};
    cfg.reusePort = ip != "127.0.0.1";
    cfg.identifyOnConnect = false;
    if (credit > 0) cfg.maxReceiveCredit = credit;
    if (perAddress > 0) cfg.yamux.maxReceiveCreditPerAddress = perAddress;
    auto host = Host::create(io_.executor(), cfg).value();
    EXPECT_TRUE(run(host->listen()).has_value());
    hosts_.push_back(host);
    return host;
  }

  // Streams the server must take a window of credit for, never negotiated and never read:
  // each stays until the negotiation time-out.
  std::vector<std::shared_ptr<MuxedStream>> openRaw(const std::shared_ptr<Host>& from,
                                                    const std::shared_ptr<Host>& to, int n) {
    EXPECT_TRUE(run(from->connect(PeerInfo{to->id(), to->listenAddrs()})).has_value());
    auto conns = from->connections(to->id());
    EXPECT_EQ(conns.size(), 1u);
    std::vector<std::shared_ptr<MuxedStream>> out;
    for (int i = 0; i < n && !conns.empty(); ++i) {
      auto st = run(conns[0]->session->openStream());
      EXPECT_TRUE(st.has_value());
      if (st) out.push_back(*st);
    }
    return out;
  }

  template <class T>
  T run(Task<T> t) {
    return runSync(io_.executor(), std::move(t));
  }

  IoThreads io_{2};
  std::vector<std::shared_ptr<Host>> hosts_;
};

TEST_F(AddressCreditTest, StreamsNobodyReadsFromOneAddressLeaveRoomForOthers) {
  // Room for ten windows, eight of them for any one address.
  auto server = makeHost("127.0.0.1", 10 * kCreditWindow, 8 * kCreditWindow);
  server->setStreamHandler(std::string(kCreditEcho), testpeer::echoHandler);

  // Two identities on 127.0.0.2 take their address's share.
  std::vector<std::shared_ptr<MuxedStream>> held;
  for (int i = 0; i < 2; ++i) {
    for (auto& s : openRaw(makeHost("127.0.0.2"), server, 4)) held.push_back(s);
  }
  ASSERT_TRUE(eventually([&] { return server->receiveCredit() == 8 * kCreditWindow; }));
  // A third one from there is refused: its streams are reset.
  for (auto& s : openRaw(makeHost("127.0.0.2"), server, 2)) {
    std::array<uint8_t, 1> b{};
    auto r = run(s->readSome(b));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(isNetError(r.error(), NetErrc::kReset)) << r.error().text();
  }
  EXPECT_EQ(server->receiveCredit(), 8 * kCreditWindow);

  // Another address is still served.
  auto honest = makeHost("127.0.0.1");
  ASSERT_TRUE(run(honest->connect(PeerInfo{server->id(), server->listenAddrs()})).has_value());
  std::vector<std::string> protos = {std::string(kCreditEcho)};
  auto st = run(honest->newStream(server->id(), protos));
  ASSERT_TRUE(st.has_value()) << st.error().text();
  const Bytes msg = testpeer::pattern(1000);
  ASSERT_TRUE(run((*st)->write(msg)).has_value());
  Bytes echoed(msg.size());
  auto got = run(readExact(**st, echoed));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(echoed, msg);
}

}  // namespace
}  // namespace korvel::libp2p
