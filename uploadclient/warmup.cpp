#include <algorithm>
#include <condition_variable>

#include "libp2p/crypto/peer_info.h"
#include "p2pnet/connect_peer.h"
#include "uploadclient/client.h"
#include "x/storage/types/limits.h"

// The relay warm-up: the first upload of a client connects to the plan's relays, so relayed
// routes are ready, and learns how fast each relay answers, so the fastest is tried first.
// Only the plan's first kMaxWarmRelays relays are dialled.

namespace korvel::uploadclient {

namespace {

// What the caller waits on; warm-up tasks may outlive the wait.
struct WarmWait {
  std::mutex mu;
  std::condition_variable done;
  size_t running = 0;
  bool connected = false;
};

}  // namespace

void Client::ensureWarm(const Context& ctx, const std::vector<std::string>& relays) {
  auto wait = std::make_shared<WarmWait>();
  {
    std::lock_guard lock(warmMu_);
    if (warm_ || relays.empty()) return;
    warm_ = true;
    const std::shared_ptr<libp2p::Host> host = host_;
    if (!host) return;
    std::vector<libp2p::PeerId> picked;
    for (const auto& text : relays) {
      if (picked.size() >= kMaxWarmRelays) break;
      auto info = libp2p::peerInfoFromP2pAddr(storage::trimSpace(text));
      if (!info) continue;
      // A relay listed under several addresses is dialled once.
      if (std::find(picked.begin(), picked.end(), info->id) != picked.end()) continue;
      picked.push_back(info->id);
      {
        std::lock_guard w(wait->mu);
        ++wait->running;
      }
      warmers_.emplace_back([host, state = relays_, wait, info = *std::move(info)] {
        const auto start = std::chrono::steady_clock::now();
        const auto ok =
            p2pnet::ConnectPeer(*host, info.id, info.addrs, start + kRelayConnectTimeout);
        if (ok) {
          std::lock_guard lock(state->relayMu);
          state->relayLatency[info.id.toString()] = std::chrono::steady_clock::now() - start;
        }
        std::lock_guard w(wait->mu);
        wait->connected = wait->connected || ok.has_value();
        --wait->running;
        wait->done.notify_all();
      });
    }
  }
  bool connected = false;
  {
    std::unique_lock w(wait->mu);
    wait->done.wait_for(w, kWarmupWait, [&] { return wait->running == 0; });
    connected = wait->connected;
  }
  if (connected && warmup_ > std::chrono::nanoseconds::zero()) {
    (void)ctx.sleep(systemClock(), warmup_);
  }
}

void Client::recordRelayLatency(const std::string& relay, std::chrono::nanoseconds latency) {
  std::lock_guard lock(relays_->relayMu);
  relays_->relayLatency[relay] = latency;
}

RelayLatencies Client::relayLatencies() const {
  std::lock_guard lock(relays_->relayMu);
  return relays_->relayLatency;
}

}  // namespace korvel::uploadclient
