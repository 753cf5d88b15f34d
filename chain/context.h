#pragma once
// The block context handed to every handler, query and hook, and its branches.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "chain/events.h"
#include "chain/logger.h"
#include "chain/multi_store.h"
#include "util/bytes.h"

namespace korvel::chain {

struct BlockHeader {
  int64_t height = 0;
  int64_t timeUnix = 0;  // block time, unix seconds, UTC
  Bytes hash = {};       // may be empty
  std::string chainId = {};
  Bytes proposer = {};  // consensus address of the proposer; may be empty
};

class Branch;
class ScratchBranch;

// Cheap to copy. It points at a multi-store and an event manager that its maker keeps alive
// (the runner, or a Branch).
class Context {
 public:
  Context(std::shared_ptr<const BlockHeader> header, MultiStore& stores, EventManager& events,
          Logger logger, bool readOnly);

  const BlockHeader& header() const { return *header_; }
  int64_t height() const { return header_->height; }
  int64_t blockTimeUnix() const { return header_->timeUnix; }
  std::chrono::sys_seconds blockTime() const {
    return std::chrono::sys_seconds(std::chrono::seconds(header_->timeUnix));
  }
  BytesView headerHash() const { return header_->hash; }
  const std::string& chainId() const { return header_->chainId; }
  BytesView proposer() const { return header_->proposer; }

  KVStore& store(const StoreKey& key) const { return stores_->store(key); }
  MultiStore& multiStore() const { return *stores_; }
  EventManager& events() const { return *events_; }
  const Logger& logger() const { return logger_; }
  // Query contexts: every store write throws ReadOnlyWrite.
  bool readOnly() const { return readOnly_; }
  // How many routed messages enclose the code running on this context.
  int depth() const { return depth_; }

  Context withDepth(int depth) const;
  Context withEvents(EventManager& events) const;
  Context withLogger(Logger logger) const;

  // A child whose writes and events reach this context only on commit().
  Branch CacheContext() const;
  // A writable child that is never committed, also of a query context: for reads that build
  // and store a cached value on first use, whose writes must then be dropped.
  ScratchBranch ScratchContext() const;

 private:
  friend class Branch;
  friend class ScratchBranch;
  std::shared_ptr<const BlockHeader> header_;
  MultiStore* stores_;
  EventManager* events_;
  Logger logger_;
  bool readOnly_;
  int depth_ = 0;
};

// Owns the child's buffers; dropping it without commit() discards them.
class Branch {
 public:
  Branch(Branch&&) = default;
  Branch& operator=(Branch&&) = delete;

  Context& ctx() { return ctx_; }
  const Context& ctx() const { return ctx_; }
  // Writes and events reach the parent; the branch is empty afterwards and may go on.
  void commit();

 private:
  friend class Context;
  explicit Branch(const Context& parent);

  std::unique_ptr<CacheMultiStore> stores_;
  std::unique_ptr<EventManager> events_;
  EventManager* parentEvents_;
  Context ctx_;
};

// Owns the child's buffers; its writes and events go nowhere and vanish with it.
class ScratchBranch {
 public:
  ScratchBranch(ScratchBranch&&) = default;
  ScratchBranch& operator=(ScratchBranch&&) = delete;

  Context& ctx() { return ctx_; }
  const Context& ctx() const { return ctx_; }

 private:
  friend class Context;
  explicit ScratchBranch(const Context& parent);

  std::unique_ptr<CacheMultiStore> stores_;
  std::unique_ptr<EventManager> events_;
  Context ctx_;
};

}  // namespace korvel::chain
