#pragma once
// The program's build texts, shared by the run modes and the HTTP service.

#include <string>

namespace korvel::miner {

// Texts fixed when the program is built.
struct BuildInfo {
  std::string version = "dev";
  std::string commit = "unknown";
  std::string buildTime = "unknown";
};

}  // namespace korvel::miner
