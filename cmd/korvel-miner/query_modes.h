#pragma once
// The read-only query modes: a miner's record, rewards and pending challenges and the chain's
// mining parameters, read from the gateway without a key, printed once or at every tick of
// -watch, as text for people or as one indented JSON document per run.

#include <iosfwd>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/run_modes.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvel::miner {

struct QuerySwitches {
  bool status = false;
  bool rewards = false;
  bool challenges = false;
  bool params = false;
  bool json = false;
};

// GET of the gateway (trailing "/" removed) + path through httpGet, decoded as a generic JSON
// value whose numbers are all doubles.
Result<nlohmann::json> getJSON(const Context& ctx, std::string_view gateway, std::string_view path);

// One run: every asked read in order, then the report on out. Nothing is printed when a read
// fails.
Result<void> printQuery(const Context& ctx, std::string_view gateway, std::string_view miner,
                        const QuerySwitches& sw, std::ostream& out);

void printParamsHuman(const nlohmann::json& chainStatus, std::ostream& out);
void printMinerHuman(std::string_view title, const nlohmann::json& value, std::ostream& out);

// The whole mode under stop: argument checks, one run, then one run per tick of opts.watch
// until stop. Run failures are logged "query: %v" and are not the mode's error.
Result<void> runQueryMode(const QueryOptions& opts, std::ostream& out, std::stop_token stop,
                          const Clock& clock = systemClock());

// The same on standard output, stopped by the first SIGINT or SIGTERM.
Result<void> runQueryMode(const QueryOptions& opts);

}  // namespace korvel::miner
