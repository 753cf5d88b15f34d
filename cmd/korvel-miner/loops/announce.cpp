/*
 * Keeps the miner's provider record fresh by announcing at startup, at a steady interval and after
 * a reconnect, as long as the miner can be reached. serving decides that, AnnounceTask remembers
 * its last answer so that only a change is logged, and announceEndpoint builds and submits the
 * message. A failed announcement is logged and not retried at once; the next tick tries again.
 */
#include "cmd/korvel-miner/loops/announce.h"

#include <memory>

#include "cmd/korvel-miner/loops/status_report.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/log.h"
#include "x/storage/types/endpoints.h"

namespace korvel::miner {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

bool serving(const Miner& miner, std::chrono::system_clock::time_point now) {
  if (storage::EndpointUsable(miner.endpoint())) return true;
  const int64_t relay = miner.relayOK();
  if (relay <= 0) return false;
  const int64_t nowNs = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // The limit itself still counts as fresh. Both times are system-clock nanoseconds, so a relay
  // time slightly ahead of now gives a negative age and passes.
  return nowNs - relay <= duration_cast<nanoseconds>(kRelayFreshness).count();
}

Result<void> announceEndpoint(const Context& ctx, Miner& miner) {
  // Held until the submission returns, so the loop and a reconnect cannot announce at the same
  // time, and the expiry is computed only once the turn has come.
  std::lock_guard lock(miner.announceMu());
  const PeerInfo peer = miner.peerInfo();
  auto msg = std::make_shared<storage::v1::MsgAnnounceProvider>();
  msg->set_signer(miner.address());
  msg->set_endpoint(miner.endpoint());
  msg->set_capacity_bytes(miner.capacity());
  const auto now = miner.clock().now();
  msg->set_expires_at_unix(duration_cast<seconds>(now.time_since_epoch()).count() +
                           kAnnouncementLifetime.count());
  msg->set_peer_id(peer.peerID);
  for (const auto& a : peer.peerAddrs) msg->add_peer_addrs(a);
  auto hash = miner.tx().submitMaybeFree(ctx, kAnnounceGas, false, TxMsgs{msg});
  if (!hash) return fail(hash.error());
  logf("announced endpoint {} (tx {})", miner.endpoint(), *hash);
  return {};
}

void AnnounceTask::step(const Context& ctx, Miner& miner, std::string_view reason) {
  const bool now = serving(miner, miner.clock().now());
  if (now != lastServing_) {
    logLine(now ? "miner is serving again; resuming announcements"
                : "miner is not serving (no public endpoint, relay reservation stale); pausing "
                  "announcements and new assignments");
    lastServing_ = now;
  }
  if (!now) return;
  // A failure caused by shutdown is not worth a line after "shutting down".
  if (auto r = announceEndpoint(ctx, miner); !r && !ctx.canceled()) {
    logf("{}: {}", reason, r.error().text());
  }
}

void announceLoop(const Context& ctx, Miner& miner) {
  AnnounceTask task;
  task.step(ctx, miner, "announce endpoint on startup");
  const Clock& clock = miner.clock();
  auto next = clock.steady() + kAnnounceInterval;
  while (!ctx.done()) {
    const auto wait = duration_cast<nanoseconds>(next - clock.steady());
    if (!ctx.sleep(clock, wait)) return;
    // Steps from the old deadline and not from now, so the time a step takes does not add up. With
    // an interval of 10 and a deadline of 20, waking at 45 moves it to 30, then 40, then 50.
    next += kAnnounceInterval;
    // Ticks missed during a slow step are dropped, not queued.
    const auto after = clock.steady();
    while (next <= after) next += kAnnounceInterval;
    task.step(ctx, miner, "refresh provider record");
  }
}

void announceAfterReconnect(const Context& ctx, Miner& miner) {
  if (serving(miner, miner.clock().now())) {
    if (auto r = announceEndpoint(ctx, miner); !r) {
      logf("announce endpoint after reconnect: {}", r.error().text());
    }
  }
  // Runs even when the miner is not serving or the announcement failed, since the two reports do
  // not depend on each other.
  if (auto r = miningStatusOnce(ctx, miner); !r) {
    logf("mining status after reconnect: {}", r.error().text());
  }
}

}  // namespace korvel::miner
