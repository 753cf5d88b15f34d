#pragma once
// What the benchmark programs share: set-up steps that must not fail, and one cached world.

#include <memory>
#include <stdexcept>
#include <tuple>

#include "util/error.h"

namespace korvel::bench {

// A failed set-up step ends the program: a benchmark over a broken world measures nothing.
inline void check(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().text());
}
template <class T>
void check(const Result<T>& r) {
  if (!r) throw std::runtime_error(r.error().text());
}

// The world built from args, kept while the next benchmark asks for the same one. One world at
// a time: a large one takes gigabytes.
template <class World, class... Args>
World& worldOf(Args... args) {
  static std::unique_ptr<World> world;
  static std::tuple<Args...> built{};
  if (!world || built != std::tuple{args...}) {
    world.reset();
    world = std::make_unique<World>(args...);
    built = {args...};
  }
  return *world;
}

}  // namespace korvel::bench
