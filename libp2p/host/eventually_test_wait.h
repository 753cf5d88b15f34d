#pragma once
// Host tests wait for a condition, never for a guessed delay: a loaded machine only makes them
// slower.

#include <chrono>
#include <thread>

namespace korvel::libp2p::testpeer {

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return p();
}

}  // namespace korvel::libp2p::testpeer
