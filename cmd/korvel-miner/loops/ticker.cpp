/*
 * Blocks the calling thread in a loop of sleep, deadline advance and tick, with deadlines kept at
 * start plus whole intervals.
 */
#include "cmd/korvel-miner/loops/ticker.h"

namespace korvel::miner {

void everyInterval(const Context& ctx, const Clock& clock, std::chrono::nanoseconds interval,
                   const std::function<void()>& tick) {
  if (interval <= std::chrono::nanoseconds::zero()) return;
  auto next = clock.steady() + interval;
  while (!ctx.done()) {
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - clock.steady());
    if (!ctx.sleep(clock, wait)) return;
    // With 10s intervals, a first tick ending at 35s leaves next at 20s: one tick runs at once and
    // next becomes 40s.
    next += interval;
    const auto now = clock.steady();
    while (next <= now) next += interval;
    tick();
  }
}

}  // namespace korvel::miner
