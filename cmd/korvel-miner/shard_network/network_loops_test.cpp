/*
 * Drives both background loops with a fake clock, so minutes pass without real waiting. Each loop
 * runs on its own thread, and the test moves the clock only once the loop is asleep on it. Atomic
 * counters and the captured log show what the loop did.
 */
#include "cmd/korvel-miner/shard_network/network_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/log.h"

namespace korvel::miner {
namespace {

using namespace std::chrono_literals;

// Waits (real time, bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  // Uses the real clock because the fake one stands still while the loop's thread catches up.
  // After 10 s it gives up, so a broken loop fails the test and does not hang it.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(RefreshRelayReservations, RefreshesEverySixtySecondsUntilTheContextEnds) {
  FakeClock clock;
  std::stop_source stop;
  Context ctx(stop.get_token());
  std::atomic<int> refreshes{0};
  std::jthread loop([&] {
    refreshRelayReservations(ctx, [&] {
      ++refreshes;
      return std::vector<libp2p::Multiaddr>{};
    }, clock);
  });
  // Without this wait the clock could move before the loop has begun its sleep, and the sleep
  // would then end later than the test expects.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(59s);
  // Gives the loop real time to refresh too early; otherwise the check for 0 could pass just
  // because the thread had not run yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(refreshes.load(), 0);  // not at the start
  // 59 s and 1 s make up the full 60 s interval.
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return refreshes.load() == 1; }));
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(60s);
  ASSERT_TRUE(eventually([&] { return refreshes.load() == 2; }));
  stop.request_stop();
  loop.join();
  // Ending the context during the sleep must not cause one more refresh.
  EXPECT_EQ(refreshes.load(), 2);
}

TEST(AnnounceShardProvider, WaitsOnceThenAnnouncesAtOnceAndEveryFiveMinutes) {
  FakeClock clock;
  std::stop_source stop;
  Context ctx(stop.get_token());
  std::atomic<int> waits{0}, announces{0}, refreshes{0};
  std::atomic<bool> failNext{false};
  ProviderDirectory dht;
  dht.waitForRoutingPeers = [&](const Context& c) -> Result<void> {
    // The wait always fails, which shows that the first announcement goes ahead without a routing
    // peer.
    ++waits;
    // The test's own context has no deadline, so one seen here must come from the loop's timeout.
    EXPECT_TRUE(c.deadline().has_value());
    return fail("dht routing table still empty: context deadline exceeded");
  };
  dht.announce = [&](const Context& c, std::string_view addr,
                     std::span<const libp2p::Multiaddr> addrs) -> Result<void> {
    ++announces;
    EXPECT_TRUE(c.deadline().has_value());
    EXPECT_EQ(addr, "korvel1miner");
    EXPECT_EQ(addrs.size(), 1u);
    // exchange clears the flag while reading it, so setting it once fails a single announcement.
    if (failNext.exchange(false)) return fail("announce korvel1miner: no peers");
    return {};
  };
  auto refresh = [&] {
    ++refreshes;
    return std::vector<libp2p::Multiaddr>{*libp2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/4001")};
  };
  LogCapture log;
  std::jthread loop([&] { announceShardProvider(ctx, dht, "korvel1miner", refresh, clock); });
  ASSERT_TRUE(eventually([&] { return announces.load() == 1; }));
  // Already 1 by now, since the refresh comes before the announcement that uses its addresses.
  EXPECT_EQ(refreshes.load(), 1);
  failNext = true;
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(300s);
  ASSERT_TRUE(eventually([&] { return announces.load() == 2; }));
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(300s);
  ASSERT_TRUE(eventually([&] { return announces.load() == 3; }));
  stop.request_stop();
  loop.join();
  // The wait for peers belongs to the start only, whereas each of the three announcements has its
  // own refresh.
  EXPECT_EQ(waits.load(), 1);
  EXPECT_EQ(refreshes.load(), 3);
  // The order shows that a failed announcement does not end the loop: the next round succeeds.
  std::vector<std::string> want = {
      "p2p: no DHT peer for announce yet: dht routing table still empty: context deadline exceeded",
      "p2p: announced korvel1miner in the DHT",
      "p2p: dht announce failed: announce korvel1miner: no peers",
      "p2p: announced korvel1miner in the DHT",
  };
  EXPECT_EQ(log.messages(), want);
}

}  // namespace
}  // namespace korvel::miner
