/*
 * Starts real shard networks on loopback through startShardNetwork and checks what they refuse,
 * log, announce, serve and shut down. A test fills in P2PSettings, starts the network and reads
 * the peer id and addresses that onReady reported, or the log lines held by LogCapture. Where
 * another peer is needed, the test runs libp2p hosts of its own beside the miner, as relay, DHT
 * peer or client. A running network is stopped in a fixed order: the root context is cancelled
 * first, then the closer is called.
 */
#include "cmd/korvel-miner/shard_network/shard_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/crypto/peer_info.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/kad/dht.h"
#include "libp2p/multiformats/varint.h"
#include "libp2p/relay/holepunch.h"
#include "libp2p/relay/messages.h"
#include "libp2p/relay/test_relay.h"
#include "p2pnet/discovery.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

// Sets just the two handlers that answer requests, both with an error, for tests that look at the
// network around them. The optional members stay empty, so the servers use their own threads and
// buffers.
ShardNetworkHandlers handlers() {
  ShardNetworkHandlers h;
  h.fetch = [](const Context&, const p2pnet::ShardRequest&) -> Result<Bytes> {
    return fail("not here");
  };
  h.upload = [](const p2pnet::UploadCall&, std::string_view, p2pnet::UploadBody, int64_t,
                bool) -> Result<std::string> { return fail("not here"); };
  return h;
}

// The id comes from a key made on the spot, so it parses as a peer id while no running host
// answers to it.
std::string somePeer() {
  return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey())
      .toString();
}

// Compares beginnings because several of the expected lines end in an error text from a parser or
// the system, which the tests leave open.
bool hasPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

TEST(StartShardNetwork, ABlankListenAddressStartsNothing) {
  LogCapture log;
  P2PSettings s;
  // Spaces rather than an empty string: a listen address counts as blank when nothing but
  // whitespace is in it.
  s.listen = "   ";
  auto closer = startShardNetwork(Context(), handlers(), s);
  // Blank is not an error: the caller still gets a closer it can call without asking whether
  // anything was started.
  ASSERT_TRUE(closer) << closer.error().text();
  (*closer)();
  EXPECT_TRUE(log.messages().empty());
}

TEST(StartShardNetwork, RefusesBadSettings) {
  struct Case {
    std::string name;
    P2PSettings settings;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Case c{
        "quic without an address", {}, "QUIC is enabled but no QUIC listen address was resolved"};
    c.settings.enableQUIC = true;
    cases.push_back(c);
  }
  {
    // Taken untrimmed, so the blank makes it no multiaddr.
    Case c{"quic address with a blank",
           {},
           "p2p host: listen address \" /ip4/127.0.0.1/udp/0/quic-v1\" is not a multiaddr"};
    // The TCP address set in the loop below does not stand in for the QUIC one; with QUIC on,
    // quicListen has to be given as well.
    c.settings.enableQUIC = true;
    c.settings.quicListen = " /ip4/127.0.0.1/udp/0/quic-v1";
    cases.push_back(c);
  }
  {
    // This relay address lacks its "/p2p/<id>" part. relaysFromGateway is not set, so the relay
    // counts as the operator's own and stops the start, where a gateway's bad relay would be
    // skipped.
    Case c{"an operator's malformed relay", {}, "p2p peer \"/ip4/127.0.0.1/tcp/4001\": "};
    c.settings.relays = {"/ip4/127.0.0.1/tcp/4001"};
    cases.push_back(c);
  }
  {
    Case c{"a malformed bootstrap peer", {}, "p2p peer \"nope\": "};
    c.settings.peers = {"nope"};
    cases.push_back(c);
  }
  for (auto& c : cases) {
    // Each case gets a good listen address, since a blank one would start nothing and return a
    // closer instead of the error under test.
    c.settings.listen = "/ip4/127.0.0.1/tcp/0";
    auto closer = startShardNetwork(Context(), handlers(), c.settings);
    ASSERT_FALSE(closer) << c.name;
    EXPECT_TRUE(closer.error().text().starts_with(c.error))
        << c.name << ": " << closer.error().text();
  }
}

TEST(StartShardNetwork, ServesWithTheGatewaysBadRelaySkippedAndReportsItsAddresses) {
  LogCapture log;
  P2PSettings s;
  s.listen = "/ip4/127.0.0.1/tcp/0";
  // Nothing listens on port 1: the relay is down.
  const std::string downRelay = somePeer();
  // The two relays fail at different stages: "garbage" is dropped when it is parsed, while the
  // second is well formed and fails only when the miner tries to reserve on it.
  s.relays = {"garbage", "/ip4/127.0.0.1/tcp/1/p2p/" + downRelay};
  // Marks the relays as published by the gateway, which turns a malformed entry from a refused
  // start into a logged skip.
  s.relaysFromGateway = true;
  s.disableUpload = true;
  s.minerAddr = "korvel1miner";
  std::string readyPeer;
  std::vector<std::string> readyAddrs;
  s.onReady = [&](std::string peer, std::vector<std::string> addrs) {
    readyPeer = std::move(peer);
    readyAddrs = std::move(addrs);
  };
  std::stop_source stop;
  auto closer = startShardNetwork(Context(stop.get_token()), handlers(), s);
  ASSERT_TRUE(closer) << closer.error().text();
  // Read straight after the start, without waiting or locking: onReady must have run by the time
  // startShardNetwork returns.
  ASSERT_FALSE(readyPeer.empty());
  // Exactly one address, the listen address: neither the skipped relay nor the unreachable one may
  // add a circuit address.
  ASSERT_EQ(readyAddrs.size(), 1u);
  EXPECT_TRUE(readyAddrs[0].starts_with("/ip4/127.0.0.1/tcp/")) << readyAddrs[0];
  stop.request_stop();
  (*closer)();
  const auto lines = log.messages();
  EXPECT_TRUE(
      hasPrefix(lines, "p2p: skipping a relay the gateway published: p2p peer \"garbage\": "));
  EXPECT_TRUE(hasPrefix(
      lines, "p2p: relay " + downRelay + " unavailable: reserve on relay " + downRelay + ": "));
  EXPECT_TRUE(hasPrefix(lines,
                        "p2p: upload protocol disabled (-p2p-upload=false); clients use "
                        "the gateway"));
  EXPECT_TRUE(hasPrefix(
      lines, "p2p: serving shards as peer " + readyPeer + ", announcing [" + readyAddrs[0] + "]"));
  EXPECT_TRUE(hasPrefix(lines,
                        "p2p: no bootstrap peers configured (-p2p-peers): the miner is "
                        "reachable only by peers that already know it"));
}

TEST(StartShardNetwork, WithQuicItListensOnAndAnnouncesTheQuicAddress) {
  LogCapture log;
  P2PSettings s;
  s.listen = "/ip4/127.0.0.1/tcp/0";
  s.enableQUIC = true;
  s.quicListen = "/ip4/127.0.0.1/udp/0/quic-v1";
  s.disableUpload = true;
  std::vector<std::string> readyAddrs;
  s.onReady = [&](std::string, std::vector<std::string> addrs) { readyAddrs = std::move(addrs); };
  std::stop_source stop;
  auto closer = startShardNetwork(Context(stop.get_token()), handlers(), s);
  ASSERT_TRUE(closer) << closer.error().text();
  // One address per transport. Port 0 lets the system pick the ports, so the checks below compare
  // the beginning and end of an address, not the whole.
  ASSERT_EQ(readyAddrs.size(), 2u);
  // In the host's order (TCP listen address first); the cap reorders only above 8.
  EXPECT_TRUE(readyAddrs[0].starts_with("/ip4/127.0.0.1/tcp/")) << readyAddrs[0];
  EXPECT_TRUE(readyAddrs[1].starts_with("/ip4/127.0.0.1/udp/")) << readyAddrs[1];
  EXPECT_TRUE(readyAddrs[1].ends_with("/quic-v1")) << readyAddrs[1];
  stop.request_stop();
  (*closer)();
}

// A relay whose voucher another key signed: the reservation is refused and nothing it would
// have given is announced.
TEST(StartShardNetwork, AForgedVoucherIsRefusedAndNotAnnounced) {
  // The relay host runs on its own thread, apart from the miner's, so it can answer while
  // startShardNetwork blocks the test's thread.
  libp2p::IoThreads io(1);
  libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
  cfg.listenAddrs = {*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto relayHost = *libp2p::Host::create(io.executor(), cfg);
  ASSERT_TRUE(libp2p::runSync(io.executor(), relayHost->listen()).has_value());
  libp2p::relay::testing::TestRelayOptions opts;
  // A second random key, different from the one the relay's host was created with, so the
  // voucher's signature does not match the relay's identity.
  opts.voucherKey = *libp2p::PrivateKey::generateEd25519();
  auto relay = libp2p::relay::testing::TestRelay::attach(relayHost, opts);
  const std::string relayId = relayHost->id().toString();

  LogCapture log;
  P2PSettings s;
  s.listen = "/ip4/127.0.0.1/tcp/0";
  s.relays = {relayHost->listenAddrs().at(0).toString() + "/p2p/" + relayId};
  s.disableUpload = true;
  std::vector<std::string> readyAddrs;
  s.onReady = [&](std::string, std::vector<std::string> addrs) { readyAddrs = std::move(addrs); };
  std::stop_source stop;
  auto closer = startShardNetwork(Context(stop.get_token()), handlers(), s);
  ASSERT_TRUE(closer) << closer.error().text();
  EXPECT_TRUE(log.contains("p2p: relay " + relayId + " unavailable: reserve on relay " + relayId +
                           ": reservation voucher: not signed by the relay"));
  // The miner still announces its direct address; without this check the loop below would also
  // pass on an empty list.
  ASSERT_FALSE(readyAddrs.empty());
  for (const auto& a : readyAddrs) EXPECT_EQ(a.find("/p2p-circuit"), std::string::npos) << a;
  EXPECT_EQ(relay->reservations(), 1u);  // the relay did grant it; the miner would not take it
  stop.request_stop();
  (*closer)();
  libp2p::runSync(io.executor(), relayHost->close());
}

// The miner's neighbours on 127.0.0.1: relays, DHT peers and clients, on threads of their own.
class ShardNetworkNeighbours : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, so a miner held in a Started is already closed.
  // The DHTs are closed before the hosts they work over, while io_ still has threads to run the
  // hosts' close.
  void TearDown() override {
    for (auto& d : dhts_) d->Close();
    for (auto& h : hosts_) libp2p::runSync(io_.executor(), h->close());
  }
  // Listens on a port the system picks, so several neighbours can run at once, and is recorded in
  // hosts_ for TearDown. The checks in these helpers are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::shared_ptr<libp2p::Host> neighbour() {
    libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
    cfg.listenAddrs = {*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
    auto host = *libp2p::Host::create(io_.executor(), cfg);
    EXPECT_TRUE(libp2p::runSync(io_.executor(), host->listen()).has_value());
    hosts_.push_back(host);
    return host;
  }
  // "<address>/p2p/<id>", as the relay and peer flags take it.
  static std::string flagOf(const std::shared_ptr<libp2p::Host>& h) {
    return h->listenAddrs().at(0).toString() + "/p2p/" + h->id().toString();
  }
  std::string relay() {
    auto host = neighbour();
    relays_.push_back(libp2p::relay::testing::TestRelay::attach(host));
    return flagOf(host);
  }
  std::shared_ptr<p2pnet::Discovery> dhtPeer(const std::shared_ptr<libp2p::Host>& host) {
    auto d = p2pnet::NewDiscovery(Context(), host, {}, true);
    // The text after << is evaluated only when the check fails, so error() is not read from a good
    // result.
    EXPECT_TRUE(d.has_value()) << d.error().text();
    dhts_.push_back(*d);
    return *d;
  }
  // A connected client's view of the miner: the protocols identify reported.
  std::vector<std::string> minerProtocols(const std::shared_ptr<libp2p::Host>& client,
                                          const libp2p::PeerId& miner,
                                          const std::vector<std::string>& addrs) {
    libp2p::PeerInfo info{miner, {}};
    for (const auto& a : addrs) info.addrs.push_back(*libp2p::Multiaddr::parse(a));
    auto c = libp2p::runSync(io_.executor(), client->connect(info));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    // The protocol list may arrive after connect has returned, so the peer store is polled for up
    // to 30 seconds. On a timeout the empty list goes back to the caller, whose own checks then
    // fail.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto protos = client->peerStore().protocols(miner);
      if (!protos.empty()) return protos;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // Declared first so that it is destroyed last: the hosts, relays and DHTs below are released
  // while its threads still exist.
  libp2p::IoThreads io_{2};
  std::vector<std::shared_ptr<libp2p::Host>> hosts_;
  std::vector<std::shared_ptr<libp2p::relay::testing::TestRelay>> relays_;
  std::vector<std::shared_ptr<p2pnet::Discovery>> dhts_;
};

// What onReady last reported, from whichever task reported it.
struct Ready {
  std::mutex mu;
  std::string peer;
  std::vector<std::string> addrs;
  // The callback keeps a pointer to this object, so a Ready has to outlive the network that
  // reports to it. The tests declare it before their Started, which is therefore destroyed first.
  std::function<void(std::string, std::vector<std::string>)> callback() {
    return [this](std::string p, std::vector<std::string> a) {
      std::lock_guard lock(mu);
      peer = std::move(p);
      addrs = std::move(a);
    };
  }
  // Copies both values under one lock, so the id and the addresses belong to the same report. Call
  // it only after a report has come in, because the parsed id is dereferenced unchecked.
  std::pair<libp2p::PeerId, std::vector<std::string>> get() {
    std::lock_guard lock(mu);
    return {*libp2p::PeerId::parse(peer), addrs};
  }
};

// A started shard network, shut down as the daemon does it (the root context first) when the
// test is done with it, however the test ends.
struct Started {
  std::stop_source root;
  std::function<void()> closer;
  // On failure closer stays empty, and a later close() then does no more than cancel the root
  // context.
  Result<void> start(ShardNetworkHandlers h, const P2PSettings& s) {
    auto c = startShardNetwork(Context(root.get_token()), std::move(h), s);
    if (!c) return fail(c.error());
    closer = *std::move(c);
    return {};
  }
  void close() {
    root.request_stop();
    // Taking the closer out before calling it makes a second close() harmless: a test may close
    // explicitly and the destructor will not run the closer again.
    if (auto c = std::exchange(closer, nullptr)) c();
  }
  ~Started() { close(); }
};

TEST_F(ShardNetworkNeighbours, RelayClientAndHolePunchingOnlyWithARelay) {
  const std::string stop(libp2p::relay::kStopProtocolId);
  const std::string dcutr(libp2p::relay::kHolePunchProtocolId);
  // Both rounds are needed: the first shows that the protocols are absent without a relay, the
  // second that the same check finds them with one. Each round's network is closed when its scope
  // ends.
  for (const bool withRelay : {false, true}) {
    SCOPED_TRACE(withRelay ? "a relay" : "no relay");
    P2PSettings s;
    s.listen = "/ip4/127.0.0.1/tcp/0";
    if (withRelay) s.relays = {relay()};
    Ready ready;
    s.onReady = ready.callback();
    Started net;
    auto started = net.start(handlers(), s);
    ASSERT_TRUE(started) << started.error().text();
    const auto [miner, addrs] = ready.get();
    if (withRelay) {
      // A circuit address shows that the reservation went through; otherwise missing protocols
      // could be blamed on a relay that never accepted the miner.
      ASSERT_TRUE(std::ranges::any_of(
          addrs, [](const std::string& a) { return a.find("/p2p-circuit") != std::string::npos; }));
    }
    // A new client each round, so its peer store holds nothing learned about an earlier miner.
    const auto protos = minerProtocols(neighbour(), miner, addrs);
    // Guards the two checks below: with an empty protocol list, the round without a relay would
    // pass although nothing had been learned.
    ASSERT_NE(std::ranges::find(protos, std::string(p2pnet::kShardProtocol)), protos.end());
    EXPECT_EQ(std::ranges::find(protos, stop) != protos.end(), withRelay);
    EXPECT_EQ(std::ranges::find(protos, dcutr) != protos.end(), withRelay);
  }
}

TEST_F(ShardNetworkNeighbours, TheProviderRecordCarriesTheAnnouncedAddresses) {
  auto bootstrap = neighbour();
  auto bootstrapDht = dhtPeer(bootstrap);
  LogCapture log;
  P2PSettings s;
  s.listen = "/ip4/127.0.0.1/tcp/0";
  s.publicHost = "203.0.113.9";
  s.relays = {relay()};
  // The bootstrap host is the only DHT peer the miner is given, which is why the test looks for
  // the record in that host's store.
  s.peers = {flagOf(bootstrap)};
  s.minerAddr = "korvel1miner";
  s.disableUpload = true;
  Ready ready;
  s.onReady = ready.callback();
  Started net;
  auto started = net.start(handlers(), s);
  ASSERT_TRUE(started) << started.error().text();

  // The record is filed under a key derived from the miner's address, not under its peer id, so
  // the store is asked with the same derived bytes.
  const Bytes key = p2pnet::MinerKey(s.minerAddr).hash().bytes();
  std::vector<libp2p::PeerInfo> records;
  // The record is published in the background after the start has returned, so the store is polled
  // until the record appears or 60 seconds pass.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (records.empty() && std::chrono::steady_clock::now() < until) {
    records = bootstrapDht->dht->providerStore().get(key, libp2p::Clock::now());
    if (records.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(log.messages());
  const auto [miner, announced] = ready.get();
  EXPECT_EQ(records[0].id, miner);
  // The record names the miner once, so its addresses go without the trailing "/p2p/" + id.
  std::vector<std::string> want;
  for (const auto& a : announced) {
    want.push_back(libp2p::splitPeerId(*libp2p::Multiaddr::parse(a)).first.toString());
  }
  std::vector<std::string> recorded;
  for (const auto& a : records[0].addrs) recorded.push_back(a.toString());
  // Compares whole lists, so an address that is missing, added or out of order fails the test.
  EXPECT_EQ(recorded, want);
  // The direct address on the public host, and the address through the relay.
  EXPECT_TRUE(std::ranges::any_of(recorded, [](const std::string& a) {
    return a.starts_with("/ip4/203.0.113.9/tcp/");
  })) << ::testing::PrintToString(recorded);
  EXPECT_NE(std::ranges::find(recorded, s.relays[0] + "/p2p-circuit"), recorded.end())
      << ::testing::PrintToString(recorded);
}

// Each server's work in progress is cancelled when the closer reaches that server. At that
// moment a client still connected sees which protocols are still served and whether the host
// still answers: so each step shows what went before it and what is still to come.
TEST_F(ShardNetworkNeighbours,
       TheCloserEndsTheDhtThenTheUploadServerThenTheFetchServerThenTheHost) {
  auto client = neighbour();
  libp2p::PeerId miner;
  // Opening a stream succeeds only if the miner still negotiates that protocol. The stream is
  // reset at once so that the probe leaves no work behind for the server being closed.
  auto serves = [&](std::string_view protocol) {
    std::vector<std::string> protos = {std::string(protocol)};
    auto st = libp2p::runSync(io_.executor(),
                              client->newStream(miner, protos, libp2p::Clock::now() + 10s));
    if (st) (*st)->reset();
    return st.has_value();
  };
  auto answers = [&] {
    return libp2p::runSync(io_.executor(), client->ping(miner, libp2p::Clock::now() + 10s))
        .has_value();
  };
  // What the client could still reach at one moment; each flag is true when the probe for that
  // part succeeded.
  struct Seen {
    bool dht = false, upload = false, fetch = false, host = false;
  };
  // Guards held and the two snapshots, which are written on the miner's handler threads and read
  // by the test.
  std::mutex mu;
  std::condition_variable_any cv;
  int held = 0;
  std::optional<Seen> atUploadClose, atFetchClose;
  // Holds until its server cancels it, then looks around.
  auto holdUntilCancelled = [&](const Context& ctx, std::optional<Seen>& seen) {
    {
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      // The predicate is constantly false, so a notify does not end the wait: only the
      // cancellation does, or the 60 seconds. Waiting on a stop token is what calls for
      // condition_variable_any.
      cv.wait_for(lock, ctx.stopToken(), 60s, [] { return false; });
    }
    // The probes run without the lock, since they may take seconds and the other handler needs the
    // mutex to wake from its wait.
    Seen now{serves(libp2p::kad::kProtocolId), serves(p2pnet::kUploadProtocol),
             serves(p2pnet::kShardProtocol), answers()};
    std::lock_guard lock(mu);
    seen = now;
  };
  ShardNetworkHandlers h = handlers();
  h.upload = [&](const p2pnet::UploadCall& call, std::string_view, p2pnet::UploadBody, int64_t,
                 bool) -> Result<std::string> {
    holdUntilCancelled(call.context(), atUploadClose);
    return fail("closing");
  };
  h.fetch = [&](const Context& ctx, const p2pnet::ShardRequest&) -> Result<Bytes> {
    holdUntilCancelled(ctx, atFetchClose);
    return fail("closing");
  };

  P2PSettings s;
  s.listen = "/ip4/127.0.0.1/tcp/0";
  Ready ready;
  s.onReady = ready.callback();
  // Declared after everything the handlers capture by reference, so if an assertion ends the test
  // early the network is closed before those locals go away.
  Started net;
  auto started = net.start(h, s);
  ASSERT_TRUE(started) << started.error().text();
  std::vector<std::string> addrs;
  // Fills in the id that serves and answers captured by reference; neither may be called before
  // this line.
  std::tie(miner, addrs) = ready.get();
  libp2p::PeerInfo info{miner, {}};
  for (const auto& a : addrs) info.addrs.push_back(*libp2p::Multiaddr::parse(a));
  ASSERT_TRUE(libp2p::runSync(io_.executor(), client->connect(info)).has_value());
  // Shows that the DHT was served to begin with, so its absence later is the closer's doing.
  ASSERT_TRUE(serves(libp2p::kad::kProtocolId));

  // One upload in the handler and one fetch in the fetcher.
  auto send = [&](std::string_view protocol, std::string_view json, std::string_view body) {
    std::vector<std::string> protos = {std::string(protocol)};
    auto st = libp2p::runSync(io_.executor(), client->newStream(miner, protos));
    EXPECT_TRUE(st.has_value()) << st.error().text();
    if (!st) return std::shared_ptr<libp2p::Stream>();
    // A request is the JSON's length as a varint, the JSON, then the body. The upload below has 25
    // bytes of JSON: one length byte, 25 and the 3 of "abc" make 29 bytes.
    Bytes out = libp2p::encodeUvarint(json.size());
    append(out, asBytes(json));
    append(out, asBytes(body));
    EXPECT_TRUE(libp2p::runSync(io_.executor(), (*st)->write(out)).has_value());
    return *st;
  };
  // Both streams are kept in variables so that they stay open while the handlers hold.
  auto upload = send(p2pnet::kUploadProtocol, R"({"meta":{"a":1},"size":3})", "abc");
  auto fetch = send(p2pnet::kShardProtocol, R"({"hash":"ab"})", "");
  {
    std::unique_lock lock(mu);
    // Closing before both handlers are inside would leave a server without work to cancel, and its
    // snapshot would never be taken.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return held == 2; }));
  }

  net.close();
  std::lock_guard lock(mu);
  // The snapshots are read right after close(), so the closer must not return before the cancelled
  // handlers have finished.
  ASSERT_TRUE(atUploadClose.has_value());
  ASSERT_TRUE(atFetchClose.has_value());
  // The upload flag is left unchecked here, and the fetch flag in the later snapshot, because each
  // server is in the middle of its own close at that moment.
  EXPECT_FALSE(atUploadClose->dht);
  EXPECT_TRUE(atUploadClose->fetch);
  EXPECT_TRUE(atUploadClose->host);
  EXPECT_FALSE(atFetchClose->dht);
  EXPECT_FALSE(atFetchClose->upload);
  EXPECT_TRUE(atFetchClose->host);
  // The host goes last: it answered in both snapshots and no longer does once the closer has
  // returned.
  EXPECT_FALSE(answers());
}

}  // namespace
}  // namespace korvel::miner
