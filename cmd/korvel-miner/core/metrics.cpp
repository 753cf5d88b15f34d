/*
 * Renders the miner's counters as Prometheus text and sends them through a ResponseWriter. Each
 * metric family gets its HELP and TYPE lines once, followed by its samples.
 */
#include "cmd/korvel-miner/core/metrics.h"

#include <fmt/format.h>

namespace korvel::miner {

std::string MinerMetrics::prometheusText() const {
  std::string out;
  out += "# HELP korvel_miner_proof_failures_total Proof batches the miner could not broadcast.\n";
  out += "# TYPE korvel_miner_proof_failures_total counter\n";
  out += fmt::format("korvel_miner_proof_failures_total {}\n", proofFailures());
  out += "# HELP korvel_miner_uploads_total Shard uploads accepted or refused by this miner.\n";
  out += "# TYPE korvel_miner_uploads_total counter\n";
  // Doubled braces are fmt's escape for literal ones, giving {result="ok"}. Both results are
  // samples of one family, so they stay together under a single TYPE line.
  out += fmt::format("korvel_miner_uploads_total{{result=\"ok\"}} {}\n", uploadsOK());
  out += fmt::format("korvel_miner_uploads_total{{result=\"error\"}} {}\n", uploadsFailed());
  out +=
      "# HELP korvel_miner_shards_served_total Shards served to gateways, retrievers and p2p "
      "peers.\n";
  out += "# TYPE korvel_miner_shards_served_total counter\n";
  out += fmt::format("korvel_miner_shards_served_total {}\n", shardsServed());
  return out;
}

void MinerMetrics::writePrometheus(ResponseWriter& w) const {
  // Headers are set before the write, since writing the body also starts the response.
  w.setHeader("Content-Type", kMetricsContentType);
  w.setHeader("Cache-Control", "no-store");
  (void)w.write(prometheusText());  // a client that went away needs no answer
}

}  // namespace korvel::miner
