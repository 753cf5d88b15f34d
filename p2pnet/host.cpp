#include "p2pnet/host.h"

#include "libp2p/io/run_sync.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/holepunch.h"
#include "p2pnet/identity.h"
#include "p2pnet/listen_addr.h"

namespace korvel::p2pnet {

using libp2p::Multiaddr;

Result<ListenPlan> planListenAddrs(std::span<const std::string> listenAddrs, bool enableQUIC) {
  std::vector<std::string> given(listenAddrs.begin(), listenAddrs.end());
  if (given.empty()) given.emplace_back(kDefaultListenAddr);
  ListenPlan plan;
  for (const auto& text : given) {
    if (auto ok = validateListenAddr(text, enableQUIC); !ok) return fail(ok.error());
    auto addr = Multiaddr::parse(text);
    if (!addr) return fail(addr.error());  // validateListenAddr parsed it already
    if (addr->components().size() == 2) {
      plan.tcp.push_back(*std::move(addr));
    } else {
      plan.quic.push_back(*std::move(addr));
    }
  }
  return plan;
}

Result<std::shared_ptr<libp2p::Host>> NewHost(libp2p::Executor ex, const std::string& keyPath,
                                              std::span<const std::string> listenAddrs,
                                              std::optional<libp2p::PrivateKey> privateKey,
                                              bool enableRelay, bool enableHolePunching,
                                              bool enableQUIC) {
  if (!privateKey) {
    auto key = loadOrCreateKey(keyPath);
    if (!key) return fail(key.error());
    privateKey = *std::move(key);
  }
  auto plan = planListenAddrs(listenAddrs, enableQUIC);
  if (!plan) return fail(plan.error());

  libp2p::HostConfig config(*std::move(privateKey));
  config.listenAddrs = std::move(plan->tcp);
  config.listenAddrs.insert(config.listenAddrs.end(), plan->quic.begin(), plan->quic.end());
  // The QUIC transport dials QUIC addresses too, so it is on only with the switch.
  config.enableQuic = enableQUIC;
  config.yamux.writeTimeout = kYamuxWriteTimeout;
  // Hole punching dials from the listen port, so the NAT maps it where peers already see us.
  config.reusePort = enableHolePunching;
  auto host = libp2p::Host::create(ex, std::move(config));
  if (!host) return fail(wrap(host.error(), "libp2p host"));
  // The client lives as long as the host: the host holds it as its circuit transport.
  if (enableRelay) libp2p::relay::Client::attach(*host);
  if (enableHolePunching) (*host)->keepService(libp2p::relay::HolePuncher::attach(*host));
  auto strand = boost::asio::make_strand(ex);
  if (auto ok = libp2p::runSync(strand, (*host)->listen()); !ok) {
    libp2p::runSync(strand, (*host)->close());
    return fail(wrap(ok.error(), "libp2p host"));
  }
  return *std::move(host);
}

}  // namespace korvel::p2pnet
