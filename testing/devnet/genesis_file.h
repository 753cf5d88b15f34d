#pragma once
// A chain's genesis file: {"genesis_time","chain_id","initial_height","last_block_time",
// "app_state"}, the times in RFC 3339 UTC, the height as decimal text, the app state as the
// modules export it. A devnet starts from one and writes its state back as one. The last block
// time is when the exported chain stopped: a chain started from the file imports at that time,
// or at the genesis time when the file has none (files written before it was carried).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::testing {

struct GenesisFile {
  int64_t genesisTimeUnix = 0;
  std::string chainId;
  int64_t initialHeight = 1;
  std::string appState;  // compact JSON object
  std::optional<int64_t> lastBlockTimeUnix = {};
};

Result<GenesisFile> parseGenesisFile(std::string_view text);
// Two-space indented; parsing the result gives back the same file.
std::string renderGenesisFile(const GenesisFile& file);

}  // namespace korvel::testing
