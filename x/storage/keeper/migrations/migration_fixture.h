#pragma once
// A keeper on the test host's open block, with the raw parameters record, logs and events of
// the one-off migrations at hand.

#include <string>
#include <vector>

#include "chain/codec.h"
#include "chain/logger.h"
#include "korvel/storage/v1/params.pb.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"

namespace korvel::storage::testing {

class MigrationTest : public KeeperTest {
 protected:
  void storeParams(const v1::Params& p) { kv().set(Bytes{kParamsKey}, chain::marshal(p)); }
  Bytes rawParams() { return kv().get(Bytes{kParamsKey}).value_or(Bytes{}); }
  v1::Params storedParams() {
    v1::Params p;
    EXPECT_TRUE(chain::unmarshal(rawParams(), p));
    return p;
  }
  bool marked(uint8_t key) { return kv().has(Bytes{key}); }

  // The log lines with this message, in order.
  std::vector<chain::LogRecord> lines(std::string_view message) {
    std::vector<chain::LogRecord> out;
    for (auto& r : host_.logs().records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Every line starting with the tag.
  size_t linesTagged(std::string_view tag) {
    size_t n = 0;
    for (auto& r : host_.logs().records()) n += r.message.starts_with(tag) ? 1 : 0;
    return n;
  }
  static std::string field(const chain::LogRecord& r, std::string_view key) {
    for (const auto& [k, v] : r.fields) {
      if (k == key) return v;
    }
    return "<missing>";
  }
  std::vector<chain::Event> eventsOf(std::string_view type) {
    std::vector<chain::Event> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
};

}  // namespace korvel::storage::testing
