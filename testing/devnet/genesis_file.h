#pragma once
// A chain's genesis file: {"genesis_time","chain_id","initial_height","app_state"}, the time in
// RFC 3339 UTC, the height as decimal text, the app state as the modules export it. A devnet
// starts from one and writes its state back as one.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::testing {

struct GenesisFile {
  int64_t genesisTimeUnix = 0;
  std::string chainId;
  int64_t initialHeight = 1;
  std::string appState;  // compact JSON object
};

Result<GenesisFile> parseGenesisFile(std::string_view text);
// Two-space indented; parsing the result gives back the same file.
std::string renderGenesisFile(const GenesisFile& file);

}  // namespace korvel::testing
