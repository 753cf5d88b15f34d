// Our host against a js-libp2p peer over TCP + Noise + yamux on 127.0.0.1.

#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "libp2p/host/echo_test_peer.h"
#include "libp2p/host/host.h"
#include "libp2p/host/interop/js_peer.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "util/hex.h"

namespace korvel::libp2p::interop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testpeer::echoHandler;
using testpeer::pattern;

constexpr std::string_view kEcho = "/korvel/echo/1.0.0";

// Gathers what arrives until the other side ends its writing: kEof is the normal end and gives the
// bytes so far, while another error discards them. The shared_ptr is taken by value so that the
// coroutine keeps the stream alive across its suspensions.
Task<Result<Bytes>> readAll(std::shared_ptr<Stream> s) {
  Bytes out;
  std::array<uint8_t, 64 * 1024> buf{};
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      if (isNetError(n.error(), NetErrc::kEof)) co_return out;
      co_return fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// data is a plain pointer, so the caller must keep the vector alive until this task has finished.
// Closing the write side afterwards is what lets a reader at the far end see the end of the data.
Task<Result<>> writeAndClose(std::shared_ptr<Stream> s, const Bytes* data) {
  if (auto w = co_await s->write(*data); !w) co_return w;
  co_return co_await s->closeWrite();
}

PrivateKey makeKey(KeyType t) {
  auto k = t == KeyType::kEd25519 ? PrivateKey::generateEd25519() : PrivateKey::generateSecp256k1();
  EXPECT_TRUE(k.has_value());
  return *k;
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Fixture with one host of ours and one js peer. A test calls startBoth, then connect, then the
// echo helpers, since each step uses what the one before has set up.
class InteropBase : public ::testing::Test {
 protected:
  void startBoth(KeyType cppKey, KeyType jsKey, bool quic = false) {
    // Port 0 lets the system choose, so tests running side by side do not fight over a port. Both
    // peers get the same listen string.
    const std::string listen = quic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0";
    HostConfig cfg(makeKey(cppKey));
    cfg.listenAddrs = {*Multiaddr::parse(listen)};
    cfg.enableQuic = quic;
    cfg.yamux.writeTimeout = 120s;
    auto host = Host::create(io_.executor(), cfg);
    ASSERT_TRUE(host.has_value());
    host_ = *host;
    ASSERT_TRUE(run(host_->listen()).has_value());
    host_->setStreamHandler(std::string(kEcho),
                            [](std::shared_ptr<Stream> s) { return echoHandler(std::move(s)); });

    // The js peer's key is made here and handed over in the config, so jsId_ and jsKey_ are known
    // beforehand and what the peer reports can be checked against them.
    PrivateKey js = makeKey(jsKey);
    jsId_ = PeerId::fromPublicKey(js.publicKey());
    jsKey_ = js.publicKey();
    json config = {{"keyHex", hexEncode(js.marshal())}, {"listen", {listen}}, {"quic", quic}};
    auto peer = JsPeer::start(config, 30s);
    ASSERT_TRUE(peer.has_value()) << peer.error().text();
    js_ = std::move(*peer);
    ASSERT_EQ(js_->id(), jsId_.toString());
    ASSERT_FALSE(js_->addrs().empty());
  }

  // Valid once startBoth has made the host listen: the configured port is 0, and js needs the real
  // one to dial. The peer id is appended so that js knows whom to expect there.
  std::string ourAddr() const {
    return withPeerId(host_->listenAddrs().at(0), host_->id()).toString();
  }

  // Blocks the test thread until the task, running on the threads of io_, has its result.
  template <class T>
  T run(Task<T> t) {
    return runSync(io_.executor(), std::move(t));
  }

  // Our host sends n bytes to the js echo handler and checks what comes back.
  void echoFromCpp(size_t n) {
    SCOPED_TRACE(fmt::format("C++ to js, {} bytes", n));
    std::vector<std::string> protos = {std::string(kEcho)};
    auto st = run(host_->newStream(jsId_, protos));
    ASSERT_TRUE(st.has_value()) << st.error().text();
    const Bytes data = pattern(n);
    // The write runs beside the read. Were all of it written first, a large echo could stall: with
    // nobody reading the returned bytes, the flow-control windows fill and neither side can go on.
    auto writer = asio::co_spawn(io_.executor(), writeAndClose(*st, &data), asio::use_future);
    auto got = run(readAll(*st));
    // The writer is waited for before the first ASSERT on the results, because a failing ASSERT
    // returns from here and would destroy data while the writer still points to it.
    auto w = writer.get();
    ASSERT_TRUE(w.has_value()) << w.error().text();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->size(), n);
    EXPECT_TRUE(*got == data);
  }

  // The js peer sends n bytes to our echo handler and checks them.
  void echoFromJs(size_t n, bool lazy = false) {
    SCOPED_TRACE(fmt::format("js to C++, {} bytes{}", n, lazy ? ", optimistic select" : ""));
    // The js side compares the bytes and answers with an error if something failed, so here the
    // reported size is what is left to check.
    auto r = js_->request(
        {{"op", "echo"}, {"target", host_->id().toString()}, {"size", n}, {"lazy", lazy}}, 180s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ((*r)["size"].get<size_t>(), n);
  }

  // Whichever side dials must end up with the other's peer id, as learnt from the connection and
  // not from the address alone.
  void connect(bool cppDials) {
    if (cppDials) {
      auto id = run(host_->connect(*Multiaddr::parse(js_->addrs().at(0))));
      ASSERT_TRUE(id.has_value()) << id.error().text();
      EXPECT_EQ(*id, jsId_);
    } else {
      auto r = js_->request({{"op", "dial"}, {"addr", ourAddr()}}, 30s);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ((*r)["peer"].get<std::string>(), host_->id().toString());
    }
  }

  // The child goes first, then our host. Closing the host needs the io_ threads, which still run
  // at this point because members are destroyed after TearDown. host_ is null if startBoth stopped
  // before creating it.
  void TearDown() override {
    js_.reset();
    if (host_) run(host_->close());
  }

  // Declared first and so destroyed last, after host_, which uses its executor.
  IoThreads io_{2};
  std::shared_ptr<Host> host_;
  std::unique_ptr<JsPeer> js_;
  PeerId jsId_;
  std::optional<PublicKey> jsKey_;
};

// One row of the test matrix: the key type of each side, who dials, and the transport. TCP rows
// can leave out the last field.
struct Case {
  KeyType cpp;
  KeyType js;
  bool cppDials;
  bool quic = false;
};

// Gives names such as CppEd25519_JsSecp256k1_CppDials, with _Quic added for QUIC rows. gtest
// accepts only letters, digits and underscores in a parameter name and wants each name unique, so
// a new field in Case must show up here too.
std::string describe(const Case& c) {
  auto name = [](KeyType t) { return t == KeyType::kEd25519 ? "Ed25519" : "Secp256k1"; };
  return fmt::format("Cpp{}_Js{}_{}{}", name(c.cpp), name(c.js),
                     c.cppDials ? "CppDials" : "JsDials", c.quic ? "_Quic" : "");
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return describe(info.param); }

// gtest finds this by argument-dependent lookup and prints the readable name in place of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << describe(c); }

class JsInteropTest : public InteropBase, public ::testing::WithParamInterface<Case> {};

TEST_P(JsInteropTest, ConnectIdentifyPingAndEcho) {
  const Case& c = GetParam();
  startBoth(c.cpp, c.js, c.quic);
  // The host tells its identify listeners once all of a message is in the peer store; the
  // protocols come first there, the agent version after them.
  auto identified = std::make_shared<std::promise<void>>();
  // Identify may be reported more than once for js, and a second set_value would throw. The
  // listener shares ownership of the flag and the promise because the host keeps it after the test
  // body has returned.
  auto once = std::make_shared<std::once_flag>();
  auto jsIdentified = identified->get_future();
  // Registered before connect, so that an identify finishing right after the handshake is not
  // missed.
  host_->addIdentifyListener([identified, once, js = jsId_](const PeerId& p) {
    if (p == js) std::call_once(*once, [&] { identified->set_value(); });
  });
  connect(c.cppDials);
  // A QUIC dialler is done a half round trip before the side it dialled.
  const auto connectedBy = Clock::now() + 5s;
  while (host_->connectedness(jsId_) != Connectedness::kConnected && Clock::now() < connectedBy) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop above also ends when its 5 seconds are up, so the state is tested again here.
  EXPECT_EQ(host_->connectedness(jsId_), Connectedness::kConnected);
  ASSERT_FALSE(host_->connections(jsId_).empty());
  EXPECT_EQ(host_->connections(jsId_).at(0)->remoteAddr.hasProtocol(protocol::kQuicV1), c.quic);

  // What identify told us about js.
  ASSERT_EQ(jsIdentified.wait_for(20s), std::future_status::ready) << "no identify from js";
  auto theirs = host_->peerStore().protocols(jsId_);
  EXPECT_TRUE(contains(theirs, "/ipfs/id/1.0.0"));
  EXPECT_TRUE(contains(theirs, "/ipfs/ping/1.0.0"));
  EXPECT_TRUE(contains(theirs, kEcho));
  EXPECT_FALSE(host_->peerStore().agentVersion(jsId_).empty());
  // Asserted, not just expected, because the next line dereferences the optional.
  ASSERT_TRUE(host_->peerStore().publicKey(jsId_).has_value());
  EXPECT_TRUE(*host_->peerStore().publicKey(jsId_) == *jsKey_);

  // What identify told js about us, once js has taken it in.
  auto info = js_->request(
      {{"op", "peerinfo"}, {"peer", host_->id().toString()}, {"timeoutMs", 20000}}, 30s);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  auto ours = (*info)["protocols"].get<std::vector<std::string>>();
  EXPECT_TRUE(contains(ours, kEcho));
  EXPECT_TRUE(contains(ours, "/ipfs/id/1.0.0"));
  EXPECT_TRUE(contains(ours, "/ipfs/ping/1.0.0"));
  EXPECT_EQ((*info)["agentVersion"].get<std::string>(), "korvel");
  auto addrs = (*info)["addrs"].get<std::vector<std::string>>();
  EXPECT_TRUE(contains(addrs, host_->listenAddrs().at(0).toString()));

  auto rtt = run(host_->ping(jsId_));
  EXPECT_TRUE(rtt.has_value()) << rtt.error().text();
  auto jsPing = js_->request({{"op", "ping"}, {"target", host_->id().toString()}}, 20s);
  EXPECT_TRUE(jsPing.has_value()) << jsPing.error().text();

  // The second size is 262145 bytes, one past the 256 KiB a yamux stream may send at first, so
  // over TCP it cannot complete without a window update.
  for (size_t n : {size_t{1}, size_t{256 * 1024 + 1}}) {
    echoFromCpp(n);
    echoFromJs(n);
  }
  // Still one connection for all of it.
  EXPECT_EQ(host_->connections(jsId_).size(), 1u);
}

// The four TCP rows cover each pairing of the two key types, with each side dialling twice. The
// two QUIC rows use mixed keys, one for each dialling side.
INSTANTIATE_TEST_SUITE_P(KeysAndDirections, JsInteropTest,
                         ::testing::Values(Case{KeyType::kEd25519, KeyType::kSecp256k1, true},
                                           Case{KeyType::kSecp256k1, KeyType::kEd25519, false},
                                           Case{KeyType::kEd25519, KeyType::kEd25519, false},
                                           Case{KeyType::kSecp256k1, KeyType::kSecp256k1, true},
                                           Case{KeyType::kSecp256k1, KeyType::kEd25519, true, true},
                                           Case{KeyType::kEd25519, KeyType::kSecp256k1, false,
                                                true}),
                         caseName);

// 64 MiB each way: flow control far past the initial window, against js's window updates.
TEST_F(InteropBase, LargeEchoBothWays) {
  startBoth(KeyType::kSecp256k1, KeyType::kEd25519);
  connect(true);
  // 64 MiB is 256 windows of 256 KiB, so the sender depends on a long run of window updates. The
  // two directions run one after the other, each echo on a stream of its own.
  echoFromCpp(64 * 1024 * 1024);
  echoFromJs(64 * 1024 * 1024);
}

// js sends its proposal and first data in one go when told not to wait for the answer.
TEST_F(InteropBase, OptimisticSelectFromJs) {
  startBoth(KeyType::kEd25519, KeyType::kEd25519);
  connect(false);
  // One byte, then one byte more than 256 KiB, so the optimistic path is tried with a tiny payload
  // and with one that needs further window.
  echoFromJs(1, true);
  echoFromJs(256 * 1024 + 1, true);
}

}  // namespace
}  // namespace korvel::libp2p::interop
