// korvel-miner: the storage-provider daemon of the korvel storage network.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/korvel-miner/intake/http_service.h"
#include "cmd/korvel-miner/loops/announce.h"
#include "cmd/korvel-miner/loops/auto_claim.h"
#include "cmd/korvel-miner/loops/capacity_scaling.h"
#include "cmd/korvel-miner/query_modes.h"
#include "cmd/korvel-miner/repair/cleanup_only.h"
#include "cmd/korvel-miner/repair/delete_tasks.h"
#include "cmd/korvel-miner/repair/repair_executor.h"
#include "cmd/korvel-miner/run_modes.h"
#include "cmd/korvel-miner/shard_network/miner_shard_network.h"
#include "cmd/korvel-miner/shard_network/quic_listen.h"
#include "cmd/korvel-miner/sidecar/upload_sidecar.h"
#include "cmd/korvel-miner/startup.h"

#ifndef KORVEL_VERSION
// A fallback for a build that does not define the macro itself; the same holds for the two below.
#define KORVEL_VERSION "dev"
#endif
#ifndef KORVEL_COMMIT
#define KORVEL_COMMIT "unknown"
#endif
#ifndef KORVEL_BUILD_TIME
#define KORVEL_BUILD_TIME "unknown"
#endif

// Fills two tables of callbacks, DaemonServices and RunModes, then calls runMain, whose return
// value becomes the exit status. Filling the tables starts no loop or service; that happens when a
// callback is invoked.
int main(int argc, char** argv) {
  using namespace korvel::miner;
  // Leaves out the program name. With argc at 0 both ends are argv, which gives an empty vector; a
  // plain argv + 1 would start past the end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const BuildInfo build{KORVEL_VERSION, KORVEL_COMMIT, KORVEL_BUILD_TIME};

  // The parts later components provide join here as they land.
  DaemonServices services;
  // One upload road for the HTTP service and the shard network: one serve cache, one nonce
  // record. Start-up makes the miner once, so the first caller creates it for both.
  auto core = std::make_shared<std::shared_ptr<UploadCore>>();
  // The outer pointer is captured by value, so each copy of this lambda refers to the same slot.
  // The first call fills it from its miner; a later call ignores its argument and returns the
  // stored core.
  auto coreFor = [core](Miner& m) {
    if (!*core) *core = std::make_shared<UploadCore>(m);
    return *core;
  };
  // build and coreFor are copied into the callback, which therefore keeps the shared slot alive by
  // itself.
  services.listenAndServe = [build, coreFor](const Context& c, Miner& m, const std::string& addr) {
    return serveUploadService(c, m, addr, build, coreFor(m));
  };
  services.resolveQUICListen = [](std::string_view listen, std::string_view quicListen) {
    return resolveQUICListen(listen, quicListen);
  };
  services.startShardNetwork = [coreFor](const Context& c, Miner& m, const P2PSettings& s) {
    return startMinerShardNetwork(c, m, coreFor(m), s);
  };
  services.autoClaimLoop = [](const Context& c, Miner& m, const ClaimSettings& s) {
    autoClaimLoop(c, m, s);
  };
  services.capacityScaleLoop = [](const Context& c, Miner& m, std::chrono::nanoseconds interval,
                                  uint64_t reserve) { capacityScaleLoop(c, m, interval, reserve); };
  services.deleteLoop = [](const Context& c, Miner& m, std::chrono::nanoseconds interval) {
    deleteLoop(c, m, interval);
  };
  services.runCleanupOnly = [](const Context& c, Miner& m, std::chrono::nanoseconds idle) {
    return runCleanupOnly(c, m, idle);
  };
  services.repairLoop = [](const Context& c, Miner& m, const RepairSettings& s) {
    repairLoop(c, m, s);
  };
  services.announceLoop = [](const Context& c, Miner& m) { announceLoop(c, m); };
  services.announceAfterReconnect = [](const Context& c, Miner& m) {
    announceAfterReconnect(c, m);
  };
  RunModes modes;
  modes.uploadSidecar = [](const std::vector<std::string>& a) { return runUploadSidecar(a); };
  // Picks the one-argument overload, which prints to standard output and ends on a signal.
  modes.query = [](const QueryOptions& o) { return runQueryMode(o); };
  // Holds services by reference, so the table must be complete before runMain is called and stay
  // in scope until it returns.
  modes.daemon = [&services](const DaemonFlags& flags) -> int { runDaemon(flags, services); };
  return runMain(args, build, modes, std::cout, std::cerr);
}
