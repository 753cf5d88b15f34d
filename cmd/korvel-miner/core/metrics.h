#pragma once
// The miner's four counters and their Prometheus text exposition (format 0.0.4).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/korvel-miner/core/response_writer.h"

namespace korvel::miner {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MinerMetrics {
 public:
  void recordProofFailure() { proofFailures_.fetch_add(1, std::memory_order_relaxed); }
  void recordUpload(bool ok) {
    (ok ? uploadsOK_ : uploadsFailed_).fetch_add(1, std::memory_order_relaxed);
  }
  void recordShardServed() { shardsServed_.fetch_add(1, std::memory_order_relaxed); }

  uint64_t proofFailures() const { return proofFailures_.load(std::memory_order_relaxed); }
  uint64_t uploadsOK() const { return uploadsOK_.load(std::memory_order_relaxed); }
  uint64_t uploadsFailed() const { return uploadsFailed_.load(std::memory_order_relaxed); }
  uint64_t shardsServed() const { return shardsServed_.load(std::memory_order_relaxed); }

  // The ten lines; each counter is loaded on its own (no common snapshot).
  std::string prometheusText() const;
  // Content-Type and Cache-Control, then the text; no explicit status (the write answers 200).
  void writePrometheus(ResponseWriter& w) const;

 private:
  std::atomic<uint64_t> proofFailures_{0};
  std::atomic<uint64_t> uploadsOK_{0};
  std::atomic<uint64_t> uploadsFailed_{0};
  std::atomic<uint64_t> shardsServed_{0};
};

}  // namespace korvel::miner
