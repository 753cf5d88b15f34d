/*
 * Runs the shard network's periodic work on the calling thread until the context ends. Sleeping
 * goes through the given clock, and a failed announcement is only logged, so the next round tries
 * again.
 */
#include "cmd/korvel-miner/shard_network/network_loops.h"

#include "util/log.h"

namespace korvel::miner {

void refreshRelayReservations(const Context& ctx, const AddressRefresh& refresh, const Clock& clock,
                              std::chrono::nanoseconds interval) {
  while (ctx.sleep(clock, interval)) refresh();
}

namespace {

void announceOnce(const Context& ctx, const ProviderDirectory& dht, const std::string& address,
                  const AddressRefresh& refresh) {
  // Runs before the timeout below is created, so time spent refreshing does not use up the
  // announcement's 30 s.
  const auto addrs = refresh();
  if (auto ok = dht.announce(ctx.withTimeout(kAnnounceTimeout), address, addrs); !ok) {
    if (ctx.done()) return;  // shutting down: the DHT was closed under it
    logf("p2p: dht announce failed: {}", ok.error().text());
    return;
  }
  logf("p2p: announced {} in the DHT", address);
}

}  // namespace

void announceShardProvider(const Context& ctx, const ProviderDirectory& dht,
                           const std::string& address, const AddressRefresh& refresh,
                           const Clock& clock) {
  if (ctx.done()) return;
  // A failed wait is not final: the first announcement is tried anyway, unless the context has
  // ended.
  if (auto ok = dht.waitForRoutingPeers(ctx.withTimeout(kAnnounceTimeout)); !ok) {
    if (ctx.done()) return;
    logf("p2p: no DHT peer for announce yet: {}", ok.error().text());
  }
  announceOnce(ctx, dht, address, refresh);
  while (ctx.sleep(clock, kProviderAnnounceInterval)) announceOnce(ctx, dht, address, refresh);
}

}  // namespace korvel::miner
