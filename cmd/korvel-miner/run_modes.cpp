/*
 * Turns the command line into one run mode and an exit status. The checks run in a fixed order,
 * sidecar, help, parse errors, version, query and then daemon, and the first that applies returns.
 * The modes are functions handed in by the caller, so this code holds no state of its own.
 */
#include "cmd/korvel-miner/run_modes.h"

#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "util/log.h"

namespace korvel::miner {

std::optional<QueryOptions> queryOptions(const DaemonFlags& f) {
  // The json, watch and miner flags only shape a query and do not start one.
  if (!(f.status || f.rewards || f.challenges || f.params || f.all)) return std::nullopt;
  QueryOptions q;
  q.gateway = f.gateway;
  q.miner = f.miner;
  q.status = f.status || f.all;
  q.rewards = f.rewards || f.all;
  q.challenges = f.challenges || f.all;
  q.params = f.params || f.all;
  q.json = f.json;
  q.watch = f.watch;
  return q;
}

int runMain(const std::vector<std::string>& args, const BuildInfo& build, const RunModes& modes,
            std::ostream& out, std::ostream& err) {
  // Checked before any flag is parsed, so the sidecar gets its arguments untouched, even -h.
  if (!args.empty() && args[0] == "upload-sidecar") {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (auto r = modes.uploadSidecar(rest); !r) {
      logf("upload-sidecar: {}", r.error().text());
      return kExitFatal;
    }
    return kExitOK;
  }

  FlagSet set;
  DaemonFlags flags;
  defineDaemonFlags(set, flags);
  // Only the first argument counts here; what follows is not parsed, so a bad flag after help is
  // no error.
  if (!args.empty() && (args[0] == "help" || args[0] == "--help")) {
    err << usageText(set) << std::flush;
    return kExitOK;
  }
  const FlagSet::Outcome parsed = set.parse(args);
  if (parsed.kind == FlagSet::Outcome::Kind::Help) {
    err << usageText(set) << std::flush;
    return kExitOK;
  }
  if (parsed.kind == FlagSet::Outcome::Kind::Error) {
    err << parsed.error << '\n' << usageText(set) << std::flush;
    return kExitUsage;
  }

  if (flags.version) {
    out << fmt::format("korvel-miner {} ({}, built {})\n", build.version, build.commit,
                       build.buildTime)
        << std::flush;
    return kExitOK;
  }
  if (auto q = queryOptions(flags)) {
    // Calling an empty std::function would throw, so a missing mode is reported as fatal instead.
    if (!modes.query) {
      logLine("query: the read-only query modes are not available in this build");
      return kExitFatal;
    }
    if (auto r = modes.query(*q); !r) {
      logf("query: {}", r.error().text());
      return kExitFatal;
    }
    return kExitOK;
  }
  if (!modes.daemon) {
    logLine("korvel-miner: the daemon is not available in this build");
    return kExitFatal;
  }
  return modes.daemon(flags);
}

}  // namespace korvel::miner
