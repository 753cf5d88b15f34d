#pragma once
// The Kademlia DHT (/ipfs/kad/1.0.0) on a host: routing table, iterative lookups, provider
// records and validated values, as a server (answering other peers) or a client (asking only).
//
// Peers enter the routing table when identify shows they serve the protocol, or when they
// answer one of our requests; they leave when a request to them fails. All calls are safe from
// any thread or coroutine; the coroutines never block.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "libp2p/host/host.h"
#include "libp2p/kad/message.h"
#include "libp2p/kad/providers.h"
#include "libp2p/kad/records.h"
#include "libp2p/kad/routing_table.h"
#include "libp2p/multiformats/cid.h"
#include "util/burst_log.h"

namespace korvel::libp2p::kad {

struct DhtConfig {
  // A server registers the protocol handler (and so identify advertises it); a client asks only.
  bool serverMode = true;
  size_t bucketSize = 20;  // k
  size_t alpha = 3;        // requests in flight per lookup
  // One request with its reply, dial included.
  std::chrono::milliseconds requestTimeout{10'000};
  // A lookup whose caller gave no deadline.
  std::chrono::milliseconds lookupTimeout{60'000};
  std::chrono::milliseconds refreshInterval{10 * 60'000};
  std::chrono::milliseconds sweepInterval{60 * 60'000};
  // Silence allowed on an incoming stream before (and between) requests.
  std::chrono::milliseconds inboundIdleTimeout{10'000};
  size_t maxInboundStreams = 64;
  size_t maxInboundStreamsPerPeer = 8;
  // Per remote address (limitAddress: the IP, or the relay of a relayed peer): half of all,
  // so one machine with any number of identities leaves the other half to everyone else.
  size_t maxInboundStreamsPerAddress = 32;
  ProviderLimits providers;
  RecordLimits records;
  // Null: the standard validators.
  std::shared_ptr<const Validator> validator;
};

// When a call gives up: its deadline (none: the configured lookup time-out) and a stop token.
struct QueryOptions {
  TimePoint deadline{};
  std::stop_token stop{};
};

class Dht : public std::enable_shared_from_this<Dht> {
 public:
  static Result<std::shared_ptr<Dht>> create(std::shared_ptr<Host> host, DhtConfig config = {});
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  // Starts the self lookup (run as soon as the routing table holds a peer) and the periodic
  // refresh; later calls do nothing. Fails only on a closed DHT.
  Task<Result<>> bootstrap();

  size_t routingTableSize() const { return table_.size(); }
  const RoutingTable& routingTable() const { return table_; }
  bool serverMode() const { return config_.serverMode; }
  const std::shared_ptr<Host>& host() const { return host_; }
  const ProviderStore& providerStore() const { return providers_; }
  const RecordStore& recordStore() const { return records_; }

  // The addresses we announce: those put into the peer store as the host's own, else the
  // host's listen addresses.
  std::vector<Multiaddr> selfAddrs() const;

  // The k peers nearest to key that answered, nearest first.
  Task<Result<std::vector<PeerInfo>>> getClosestPeers(Bytes key, QueryOptions opts = {});
  // Records us as a provider of key here and at the k nearest peers, carrying selfAddrs().
  // Succeeds when at least one peer took the record.
  Task<Result<>> provide(Multihash key, QueryOptions opts = {});
  Task<Result<>> provide(Cid key, QueryOptions opts = {}) { return provide(key.hash(), opts); }
  // Up to count providers (ours and the network's), each with the addresses it announced.
  Task<Result<std::vector<PeerInfo>>> findProviders(Multihash key, size_t count = 20,
                                                    QueryOptions opts = {});
  Task<Result<std::vector<PeerInfo>>> findProviders(Cid key, size_t count = 20,
                                                    QueryOptions opts = {}) {
    return findProviders(key.hash(), count, opts);
  }
  Task<Result<PeerInfo>> findPeer(PeerId peer, QueryOptions opts = {});
  // Stores a validated value here and at the k nearest peers; at least one must take it.
  Task<Result<>> putValue(Bytes key, Bytes value, QueryOptions opts = {});
  // The best valid value held here or by the peers nearest to key.
  Task<Result<Bytes>> getValue(Bytes key, QueryOptions opts = {});
  // One PING request and its reply.
  Task<Result<Clock::duration>> ping(PeerId peer, TimePoint deadline = {});

  // Removes the handler, stops the loops and lookups, resets the streams in use.
  Task<void> close();
  bool isClosed() const { return closed_.load(); }

 private:
  struct Lookup;
  using ResponseHook = std::function<bool(const PeerId& from, const Message& reply)>;

  Dht(std::shared_ptr<Host> host, DhtConfig config);
  void start();

  // Sends msg and, when a reply is expected, reads it. The peer's addresses go into the peer
  // store first when given.
  Task<Result<Message>> request(PeerId peer, std::vector<Multiaddr> addrs, Message msg,
                                TimePoint deadline, bool expectReply);
  // Asks the peers nearest to key with msg until the k nearest have answered (or the hook says
  // enough). Runs on its own strand.
  Task<Result<std::vector<PeerInfo>>> lookup(Bytes key, Message msg, ResponseHook hook,
                                             QueryOptions opts);
  Task<Result<std::vector<PeerInfo>>> lookupOnStrand(std::shared_ptr<Lookup> state);
  // Sends msg to every peer at once; how many took it, and the last failure.
  Task<std::pair<size_t, std::optional<Error>>> sendToAll(std::vector<PeerInfo> peers, Message msg,
                                                          bool expectReply, TimePoint deadline);

  static Task<void> serveFor(std::weak_ptr<Dht> weak, std::shared_ptr<Stream> s);
  Task<void> serve(std::shared_ptr<Stream> s);
  // Admits an incoming stream under the stream limits; false: reset it.
  bool admitInbound(const PeerId& peer, const std::string& address);
  void releaseInbound(const PeerId& peer, const std::string& address);
  std::optional<Message> handle(const PeerId& from, const std::string& address, const Message& req,
                                bool& refused);
  std::vector<WirePeer> closerPeers(BytesView key, const PeerId& exclude) const;
  void onIdentified(const PeerId& peer);

  Task<void> refreshLoop();
  Task<void> sweepLoop();
  Task<void> selfLookup();

  TimePoint queryDeadline(const QueryOptions& opts) const;
  TimePoint requestDeadline(TimePoint overall) const;
  uint64_t trackStream(const std::shared_ptr<Stream>& s);
  void untrackStream(uint64_t id);

  std::shared_ptr<Host> host_;
  DhtConfig config_;
  Strand strand_;
  RoutingTable table_;
  ProviderStore providers_;
  RecordStore records_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> bootstrapped_{false};
  std::atomic<int> tasks_{0};
  uint64_t identifyListener_ = 0;

  // Touched on strand_ only.
  std::shared_ptr<asio::steady_timer> refreshTimer_;
  std::shared_ptr<asio::steady_timer> sweepTimer_;

  mutable std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<Stream>> streams_;
  uint64_t nextStream_ = 0;
  std::map<Lookup*, std::weak_ptr<Lookup>> lookups_;
  std::map<PeerId, size_t> inboundPerPeer_;
  std::map<std::string, size_t, std::less<>> inboundPerAddress_;
  size_t inbound_ = 0;

  // One line per burst for each limit reached.
  BurstLog inboundFullLog_;
  BurstLog inboundPeerLog_;
  BurstLog inboundAddressLog_;
};

}  // namespace korvel::libp2p::kad
