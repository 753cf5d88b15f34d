// The chain node's DeleteTasks query over the fake's delete tasks, with the chain's paging: a
// limit of 200 when none is asked and at most 1000, an offset of at most 5000, and at most 5000
// tasks examined before the answer is cut short.
#include <algorithm>
#include <cstdint>

#include "korvel/storage/v1/query.pb.h"
#include "testing/fake_network/fake_state.h"

namespace korvel::testing {

std::optional<std::string> deleteTasksQuery(const FakeNetwork::State& s,
                                            const std::string& request) {
  constexpr uint32_t kScanLimit = 5000;
  storagepb::QueryDeleteTasksRequest req;
  if (!req.ParseFromString(request)) return std::nullopt;
  const uint32_t limit = req.limit() == 0 ? 200 : std::min<uint32_t>(req.limit(), 1000);
  uint32_t skip = std::min(req.offset(), kScanLimit);
  storagepb::QueryDeleteTasksResponse resp;
  uint32_t examined = 0;
  for (const auto& [id, t] : s.deleteTasks) {  // the map keeps task-id order
    if (!req.miner_address().empty() && t.miner_address() != req.miner_address()) continue;
    if (static_cast<uint32_t>(resp.tasks_size()) >= limit) break;
    if (examined >= kScanLimit) {
      resp.set_truncated(true);
      break;
    }
    ++examined;
    if (!req.status().empty() && t.status() != req.status()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    *resp.add_tasks() = t;
  }
  resp.set_returned(static_cast<uint32_t>(resp.tasks_size()));
  std::string out;
  resp.SerializeToString(&out);
  return out;
}

}  // namespace korvel::testing
