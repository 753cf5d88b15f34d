#pragma once
// Daemon start-up and shutdown: key, chain id, transaction client, volume lock, miner object,
// admission gates, shard network, legacy import, registration, disk guard, first status report
// and the long-running tasks, in that order; then the wait for a signal and the shutdown. Also
// the small gateway reads start-up makes itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/flags.h"
#include "cmd/korvel-miner/loops/auto_claim.h"
#include "cmd/korvel-miner/repair/repair_settings.h"
#include "cmd/korvel-miner/shard_network/p2p_settings.h"
#include "crypto/secp256k1.h"
#include "math/int.h"
#include "util/error.h"

namespace korvel::miner {

// The gateway with every trailing "/" removed.
std::string trimTrailingSlashes(std::string_view url);

// One GET on a fresh client (15 s overall); at most 1 MiB of the body. Any status outside
// 200-299 is "GET %s: HTTP %d: %s" with the trimmed body.
Result<std::string> httpGet(const Context& ctx, const std::string& url);

// The chain id of the gateway's "/status", scanned as text for "chain_id", then "chainId".
Result<std::string> fetchChainID(const Context& ctx, std::string_view gateway);
// The value of key in a status text; empty when it has none.
std::string scanQuotedValue(std::string_view body, std::string_view key);

// The gateway's published relays; empty on any failure.
std::vector<std::string> fetchRelayAddrs(const Context& ctx, std::string_view gateway);

// The miner key and where it came from.
struct MinerKey {
  std::string key;     // trimmed
  std::string source;  // "-key-stdin", "-key" or "MINER_PRIVATE_KEY"
};
// Standard input (when keyStdin) wins even when its line is empty; then -key, then the
// environment.
Result<MinerKey> chooseMinerKey(bool keyStdin,
                                const std::function<Result<std::string>()>& stdinLine,
                                std::string_view keyFlag, std::string_view env);
// Standard input up to and including the first line feed (or its end).
Result<std::string> readLineFromFd(int fd);

// The endpoint registered when -endpoint is empty, derived from the listen address.
std::string defaultEndpoint(std::string_view addr);

// The disk reserve: the flag when positive; a tenth of the capacity clamped to 1-20 GiB when
// negative (0 for no capacity); 0 when 0.
uint64_t diskReserveFor(int64_t flag, uint64_t capacity);

struct CapacityBounds {
  uint64_t floor = 0;
  uint64_t ceiling = 0;
  uint64_t max = 0;  // 0 = none
};
CapacityBounds capacityBounds(uint64_t chainMinCapacity, uint64_t chainBytesPerKvl,
                              const math::Int& stake, int64_t capacityMaxFlag,
                              uint64_t capacityFlag);

// The parts of a daemon run that other components provide. An empty one is not in this build:
// start-up refuses what the operator asked for explicitly and says so for default-on tasks.
struct DaemonServices {
  std::function<Result<void>(const Context&, Miner&, std::chrono::nanoseconds idle)> runCleanupOnly;
  std::function<Result<std::string>(std::string_view listen, std::string_view quicListen)>
      resolveQUICListen;
  // Returns the closer called at shutdown.
  std::function<Result<std::function<void()>>(const Context&, Miner&, const P2PSettings&)>
      startShardNetwork;
  // The HTTP service on addr; returns when it stops.
  std::function<Result<void>(const Context&, Miner&, const std::string& addr)> listenAndServe;
  std::function<void(const Context&, Miner&, const ClaimSettings&)> autoClaimLoop;
  std::function<void(const Context&, Miner&, std::chrono::nanoseconds interval)> deleteLoop;
  std::function<void(const Context&, Miner&, const RepairSettings&)> repairLoop;
  std::function<void(const Context&, Miner&, std::chrono::nanoseconds interval, uint64_t reserve)>
      capacityScaleLoop;
  std::function<void(const Context&, Miner&)> announceLoop;
  // Run when the chain comes back after failed challenge polls.
  std::function<void(const Context&, Miner&)> announceAfterReconnect;
};

// The daemon run mode. Ends the process: status 0 after a signal (or a finished clean-up), 1 on
// a fatal start-up error.
[[noreturn]] void runDaemon(const DaemonFlags& flags, const DaemonServices& services);

}  // namespace korvel::miner
