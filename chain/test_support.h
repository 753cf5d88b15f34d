#pragma once
// For this directory's tests: committed stores with one block branch over them.

#include <memory>
#include <string>

#include "chain/address.h"
#include "chain/context.h"

namespace korvel::chain::testing {

struct BlockFixture {
  RootMultiStore root;
  std::unique_ptr<CacheMultiStore> block = std::make_unique<CacheMultiStore>(root);
  EventManager events;
  std::shared_ptr<MemoryLogSink> logs = std::make_shared<MemoryLogSink>();
  BlockHeader header{1, 1700000000, {}, "korvel-test", {}};

  Context ctx() {
    return Context(std::make_shared<BlockHeader>(header), *block, events, Logger(logs), false);
  }
  void commit() { block->write(); }
};

inline Bytes addr(uint8_t fill) { return Bytes(20, fill); }

}  // namespace korvel::chain::testing
