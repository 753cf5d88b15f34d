#pragma once
// The pinned JavaScript peers under testing/interop, run under node by the cross-checking
// tests. A missing node or package is an error, so those tests fail instead of skipping.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace korvel::testing {

// testing/interop/<name> of the source tree: KORVEL_SOURCE_DIR when set, else found from
// this file's place.
std::filesystem::path interopDir(std::string_view name);

struct NodeScript {
  std::filesystem::path dir;  // holds the script and its node_modules
  std::string script;         // file name in dir
  std::string package;        // a package the script imports, to tell a missing install
};

// Runs `node script args...` in the script's folder with input on its standard input and
// gives back its standard output; a non-zero exit is an error carrying that output.
Result<std::string> runNodeScript(const NodeScript& peer, const std::vector<std::string>& args,
                                  std::string_view input = {});

// The ethers peer: one JSON request per line in, one answer per request back, in order.
Result<std::vector<nlohmann::json>> askEthers(const std::vector<nlohmann::json>& requests);

}  // namespace korvel::testing
