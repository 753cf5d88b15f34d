#pragma once
// The entry of the program: reads the command line, picks one of the five run modes (upload
// sidecar, help, version, read-only query, daemon) and runs it.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvel-miner/core/build_info.h"
#include "cmd/korvel-miner/flags.h"
#include "util/error.h"

namespace korvel::miner {

// What the read-only query mode is asked to show.
struct QueryOptions {
  std::string gateway;
  std::string miner;
  bool status = false;
  bool rewards = false;
  bool challenges = false;
  bool params = false;
  bool json = false;
  std::chrono::nanoseconds watch{0};
};

// The modes as the program links them. An empty one is not part of this build.
struct RunModes {
  // The arguments after "upload-sidecar".
  std::function<Result<void>(const std::vector<std::string>& args)> uploadSidecar;
  std::function<Result<void>(const QueryOptions&)> query;
  // The daemon run; returns the exit status.
  std::function<int(const DaemonFlags&)> daemon;
};

inline constexpr int kExitOK = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUsage = 2;

// args are the arguments after the program name. out takes the version line, err the usage and
// the parser's complaints; fatal lines go to the process logger. Returns the exit status.
int runMain(const std::vector<std::string>& args, const BuildInfo& build, const RunModes& modes,
            std::ostream& out, std::ostream& err);

// The query mode's settings from the flags; none when no query flag is set.
std::optional<QueryOptions> queryOptions(const DaemonFlags& flags);

}  // namespace korvel::miner
