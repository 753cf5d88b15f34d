/*
 * Starts the miner's libp2p side in layers: host, fetch server, optional upload server, then
 * discovery, with each failure closing what was already started in reverse order. One refresh
 * closure reserves on the relays, builds the announced addresses and reports them through onReady.
 * It runs once before the start returns and is then handed to the background loops. The returned
 * closer owns the whole network, and the root context must be ended before it is called, because
 * closing joins those loops.
 */
#include "cmd/korvel-miner/shard_network/shard_network.h"

#include <thread>

#include <fmt/ranges.h>
#include <boost/asio/strand.hpp>

#include "cmd/korvel-miner/shard_network/announce_cap.h"
#include "cmd/korvel-miner/shard_network/network_loops.h"
#include "cmd/korvel-miner/shard_network/peer_addrs.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "p2pnet/announce.h"
#include "p2pnet/discovery.h"
#include "p2pnet/host.h"
#include "p2pnet/reserve_circuit.h"
#include "util/log.h"
#include "x/storage/types/limits.h"

namespace korvel::miner {

namespace {

// Network threads of the libp2p host: enough that a busy connection does not stall the
// others; blocking work runs on the servers' own workers.
constexpr int kNetworkThreads = 2;

// Everything the running network holds, closed in the order peers and handlers expect.
struct RunningNetwork {
  // Declared first and so destroyed last, as the host runs on its executor.
  std::unique_ptr<libp2p::IoThreads> io;
  std::shared_ptr<libp2p::Host> host;
  std::shared_ptr<p2pnet::ShardServer> fetch;
  std::shared_ptr<p2pnet::ShardUploadServer> upload;
  std::shared_ptr<p2pnet::Discovery> discovery;
  std::vector<std::jthread> tasks;

  // Blocks until the host has closed, on a strand of the io threads, so those must still be
  // running. Resetting the pointer makes a second call do nothing.
  void closeHost() {
    if (!host) return;
    libp2p::runSync(boost::asio::make_strand(io->executor()), host->close());
    host.reset();
  }
  // The DHT, the upload server, the fetch server, then the host; the loops end with the root
  // context and are joined last.
  void close() {
    if (discovery) discovery->Close();
    if (upload) upload->Close();
    if (fetch) fetch->Close();
    closeHost();
    // Joins the loop threads. Their functions take no stop token, so it is the root context that
    // ends them; with that still live this would wait.
    tasks.clear();
    // Comes last because closing the host needs the io threads.
    io->stop();
  }
};

std::vector<std::string> addrTexts(std::span<const libp2p::Multiaddr> addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

// Relays: an operator's list must parse whole; a bad entry of the gateway's list is logged and
// skipped, since the operator cannot fix it.
Result<std::vector<libp2p::PeerInfo>> relaysOf(const P2PSettings& settings) {
  if (settings.relaysFromGateway) return parsePublishedPeerAddrs(settings.relays);
  return parsePeerAddrs(settings.relays);
}

}  // namespace

Result<std::function<void()>> startShardNetwork(const Context& root, ShardNetworkHandlers handlers,
                                                const P2PSettings& settings) {
  // A blank listen address switches the network off. This is a success with a closer that does
  // nothing, and the other settings are not looked at.
  if (storage::trimSpace(settings.listen).empty()) return std::function<void()>([] {});
  // Parsed before anything is started, so a bad list needs no clean-up.
  auto relays = relaysOf(settings);
  if (!relays) return fail(relays.error());

  std::vector<std::string> listenAddrs = {settings.listen};
  if (settings.enableQUIC) {
    // The QUIC address is not derived here; the caller has to put the resolved one into the
    // settings.
    if (storage::trimSpace(settings.quicListen).empty()) {
      return fail("QUIC is enabled but no QUIC listen address was resolved");
    }
    listenAddrs.push_back(settings.quicListen);
  }

  // Shared because the closer is a std::function, which must be copyable, and its copies have to
  // close the same network.
  auto net = std::make_shared<RunningNetwork>();
  net->io = std::make_unique<libp2p::IoThreads>(kNetworkThreads);
  std::optional<libp2p::PrivateKey> identity;
  if (settings.priv) identity = libp2p::PrivateKey::fromSecp256k1(*settings.priv);
  // Goes by what was parsed, not by what was configured: a gateway list whose entries were all
  // skipped counts as no relays.
  const bool withRelays = !relays->empty();
  auto host = p2pnet::NewHost(net->io->executor(), settings.keyPath, listenAddrs,
                              std::move(identity), withRelays, withRelays, settings.enableQUIC);
  if (!host) return fail(wrap(host.error(), "p2p host"));
  net->host = *host;

  p2pnet::ShardServerOptions fetchOptions;
  fetchOptions.onServed = std::move(handlers.onServed);
  fetchOptions.workers = std::move(handlers.fetchWorkers);
  auto fetch = p2pnet::NewShardServer(net->host, std::move(handlers.fetch), fetchOptions);
  if (!fetch) {
    net->closeHost();
    return fail(wrap(fetch.error(), "p2p shard server"));
  }
  net->fetch = *fetch;
  // Each failure helper undoes its own stage and calls the one before it, so a later failure
  // closes the upload server, then the fetch server, then the host.
  auto failAfterFetch = [&net](Error e) -> Result<std::function<void()>> {
    net->fetch->Close();
    net->closeHost();
    return fail(std::move(e));
  };

  // When disabled, net->upload stays null, which both close() and failAfterServers check.
  if (settings.disableUpload) {
    logLine("p2p: upload protocol disabled (-p2p-upload=false); clients use the gateway");
  } else {
    p2pnet::UploadServerOptions uploadOptions;
    uploadOptions.buffers = std::move(handlers.uploadBuffers);
    uploadOptions.arrivalSink = std::move(handlers.uploadArrival);
    auto upload =
        p2pnet::NewShardUploadServer(net->host, std::move(handlers.upload), uploadOptions);
    if (!upload) return failAfterFetch(wrap(upload.error(), "p2p upload server"));
    net->upload = *upload;
    if (handlers.authorize) net->upload->SetAuthorizer(std::move(handlers.authorize));
  }
  auto failAfterServers = [&net, &failAfterFetch](Error e) {
    if (net->upload) net->upload->Close();
    return failAfterFetch(std::move(e));
  };

  auto peers = parsePeerAddrs(settings.peers);
  // Bootstrap peers are parsed strictly wherever the relays came from, and by now the servers are
  // running and must be closed on failure.
  if (!peers) return failAfterServers(peers.error());
  auto discovery = p2pnet::NewDiscovery(root, net->host, *peers, true);
  if (!discovery) return failAfterServers(wrap(discovery.error(), "p2p discovery"));
  net->discovery = *discovery;

  const auto hostAddrs = net->host->addrs();
  const auto base = p2pnet::AnnounceAddrs(hostAddrs, settings.publicHost);
  const std::string peerID = net->host->id().toString();
  // Weak, because the loops keep the refresh closure: a strong pointer there would hold the host
  // beyond closeHost. Once the host is gone, a refresh yields the direct addresses alone.
  std::weak_ptr<libp2p::Host> weakHost = net->host;
  // Captures copies, since the closure runs on the loop threads after this call has returned and
  // the caller's settings may be gone.
  AddressRefresh refresh = [root, weakHost, relays = *relays, base, peerID,
                            onReady = settings.onReady] {
    std::vector<libp2p::Multiaddr> addrs = base;
    if (auto host = weakHost.lock()) {
      for (const auto& relay : relays) {
        // Relays are tried one after another, and a failing one merely leaves its address out
        // until a later refresh. With two relays and the first one down, the list is the direct
        // addresses followed by the second relay's.
        auto relayed = p2pnet::ReserveCircuit(root, host.get(), relay.id, relay.addrs);
        if (!relayed) {
          if (root.done()) break;  // shutting down
          logf("p2p: relay {} unavailable: {}", relay.id.toString(), relayed.error().text());
          continue;
        }
        addrs.push_back(*std::move(relayed));
      }
    }
    // The cap is applied after the relayed addresses are added, and onReady gets the same capped
    // list that the loops receive.
    auto announced = capAnnounceAddrs(addrs, static_cast<int>(kMaxAnnounceAddrs));
    if (onReady) onReady(peerID, addrTexts(announced));
    return announced;
  };
  // Runs on the calling thread, so the caller has had its onReady call, if it set one, by the time
  // the start returns.
  const auto first = refresh();
  logf("p2p: serving shards as peer {}, announcing [{}]", peerID, fmt::join(addrTexts(first), " "));

  net->tasks.emplace_back([root, refresh, interval = settings.relayRefreshInterval] {
    refreshRelayReservations(root, refresh, systemClock(), interval);
  });
  if (!peers->empty()) {
    // The loop ends with the root context, before the closer lets go of the network.
    ProviderDirectory dht;
    // The copied pointer keeps the discovery object alive for as long as the loop may call it.
    dht.waitForRoutingPeers = [d = net->discovery](const Context& ctx) {
      return d->WaitForRoutingPeers(ctx);
    };
    dht.announce = [d = net->discovery](const Context& ctx, std::string_view address,
                                        std::span<const libp2p::Multiaddr> addrs) {
      return d->Announce(ctx, address, addrs);
    };
    net->tasks.emplace_back([root, dht, address = settings.minerAddr, refresh] {
      announceShardProvider(root, dht, address, refresh, systemClock());
    });
  } else {
    logLine(
        "p2p: no bootstrap peers configured (-p2p-peers): the miner is reachable only by peers "
        "that already know it");
  }
  // Holding the closer is what keeps the network object alive after this function returns.
  return std::function<void()>([net] { net->close(); });
}

}  // namespace korvel::miner
