/*
 * Brings the miner daemon up step by step and keeps it running until a signal arrives. The steps
 * share one DaemonStart: early ones fill in the chain client, chain id, transaction client, volume
 * lock and miner, and later ones read them, so their order matters. Once the settings are admitted
 * and the miner is registered, the remaining loops start as threads holding references into that
 * object. A step that cannot go on logs one line and exits the process, while optional services
 * that are absent are mostly just logged. The helpers for keys, endpoints and limits take their
 * inputs as arguments.
 */
#include "cmd/korvel-miner/startup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/chain_query_client.h"
#include "cmd/korvel-miner/chain_access/daemon_amount.h"
#include "cmd/korvel-miner/chain_access/http_client.h"
#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "cmd/korvel-miner/gates.h"
#include "cmd/korvel-miner/loops/prover.h"
#include "cmd/korvel-miner/loops/status_report.h"
#include "cmd/korvel-miner/registration.h"
#include "cmd/korvel-miner/signals.h"
#include "cmd/korvel-miner/store/disk_guard.h"
#include "cmd/korvel-miner/store/legacy_import.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "cmd/korvel-miner/store/stale_sweep.h"
#include "cmd/korvel-miner/store/volume_lock.h"
#include "util/clock.h"
#include "util/duration_text.h"
#include "util/float_text.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvel::miner {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string trimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  // An all-blank text has no first character to keep; without this return, substr would throw on
  // npos.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Items are neither trimmed nor dropped: "a,,b" gives "a", "" and "b", and an empty text gives one
// empty item.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Decimal gigabytes for log lines, unlike the binary units of diskReserveFor: a reserve of 1 GiB,
// 1073741824 bytes, shows as 1.1.
std::string gigabytes(uint64_t bytes) { return fixedText(static_cast<double>(bytes) / 1e9, 1); }

// Start-up failures end the process at once with one log line; the operating system frees the
// volume lock with the process.
[[noreturn]] void fatal(std::string_view line) {
  logLine(line);
  // _Exit does not flush the C streams or run destructors, so buffered output has to be written
  // out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatal(fmt::format(f, std::forward<Args>(args)...));
}

[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  // The loops stop on the cancelled context; the process does not wait for them.
  std::_Exit(status);
}

}  // namespace

// Lets callers append a path that starts with a slash without doubling it.
std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Gives up after the client's 15 second limit and passes kOneMiB as the body limit. A body that
// failed to arrive whole is an error even if the status was good, and a status outside 200 to 299
// puts the trimmed body in the message.
Result<std::string> httpGet(const Context& ctx, const std::string& url) {
  const HttpClient client(std::chrono::seconds(15));
  auto resp = client.get(ctx, url, kOneMiB);
  if (!resp) return fail(resp.error());
  if (resp->bodyError) return fail(*resp->bodyError);
  if (resp->status < 200 || resp->status > 299) {
    return failf("GET {}: HTTP {}: {}", url, resp->status, trimSpace(resp->body));
  }
  return std::move(resp->body);
}

// Scans text instead of parsing JSON, so the key is found at whatever depth it first appears: with
// key chain_id, {"result":{"chain_id":"korvel-1"}} gives korvel-1. The value must be a quoted
// string, and its escapes are not decoded. An empty result means the key or a delimiter was not
// found, or the value itself is empty.
std::string scanQuotedValue(std::string_view body, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  const size_t at = body.find(quoted);
  if (at == std::string_view::npos) return {};
  const size_t colon = body.find(':', at + quoted.size());
  if (colon == std::string_view::npos) return {};
  const size_t open = body.find('"', colon + 1);
  if (open == std::string_view::npos) return {};
  const size_t close = body.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  return std::string(body.substr(open + 1, close - open - 1));
}

Result<std::string> fetchChainID(const Context& ctx, std::string_view gateway) {
  auto body = httpGet(ctx, trimTrailingSlashes(gateway) + "/status");
  if (!body) return fail(body.error());
  // The two spellings are tried in order, and an empty value counts as not found.
  for (std::string_view key : {"chain_id", "chainId"}) {
    if (std::string v = scanQuotedValue(*body, key); !v.empty()) return v;
  }
  return fail("chain id not found in /status");
}

// Relays are optional, so a failed request, bad JSON or a missing or null list all give an empty
// result instead of an error.
std::vector<std::string> fetchRelayAddrs(const Context& ctx, std::string_view gateway) {
  auto body = httpGet(ctx, trimTrailingSlashes(gateway) + "/p2p/relay");
  if (!body) return {};
  try {
    const auto j = nlohmann::json::parse(*body);
    if (!j.is_object()) return {};
    auto it = j.find("relay_addrs");
    if (it == j.end() || it->is_null()) return {};
    // A list holding something other than strings throws here, and the whole list is then dropped.
    return it->get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// Reads one byte at a time so that nothing after the newline is taken from the descriptor. The
// newline stays in the result, and end of input returns whatever came before it, possibly nothing.
Result<std::string> readLineFromFd(int fd) {
  std::string line;
  while (true) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 0) return line;
    if (n < 0) {
      // A signal interrupted the read before a byte arrived, so it is tried again.
      if (errno == EINTR) continue;
      return failf("read /dev/stdin: {}", std::strerror(errno));
    }
    line += c;
    if (c == '\n') return line;
  }
}

Result<MinerKey> chooseMinerKey(bool keyStdin,
                                const std::function<Result<std::string>()>& stdinLine,
                                std::string_view keyFlag, std::string_view env) {
  // Asking for stdin is final: an empty line gives an empty key, which readMinerKey refuses, and
  // does not fall back to the flag or the environment.
  if (keyStdin) {
    auto line = stdinLine();
    if (!line) return fail(line.error());
    return MinerKey{trimSpace(*line), "-key-stdin"};
  }
  if (std::string k = trimSpace(keyFlag); !k.empty()) return MinerKey{std::move(k), "-key"};
  // The last source is returned even when blank, so the caller has to test the key for emptiness.
  return MinerKey{trimSpace(env), "MINER_PRIVATE_KEY"};
}

std::string defaultEndpoint(std::string_view addr) {
  // A listen address without a host (":9090") serves every interface: register it as localhost.
  // One that names a host keeps it, so the endpoint stays a URL.
  const size_t colon = addr.rfind(':');
  if (addr.empty() || colon == 0) return "http://localhost" + std::string(addr);
  if (colon == std::string_view::npos) return "http://" + std::string(addr);
  const std::string_view host = addr.substr(0, colon);
  if (host == "0.0.0.0" || host == "[::]" || host == "::") {
    return "http://localhost" + std::string(addr.substr(colon));
  }
  return "http://" + std::string(addr);
}

// A positive flag is the reserve in bytes, zero turns it off, and a negative one derives it as a
// tenth of the capacity, held between 1 and 20 GiB. A capacity of 100 GB reserves 10 GB, 5 GB is
// raised to 1 GiB, and 500 GB is cut from 50 GB to 20 GiB.
uint64_t diskReserveFor(int64_t flag, uint64_t capacity) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  if (flag > 0) return static_cast<uint64_t>(flag);
  if (flag == 0 || capacity == 0) return 0;
  return std::clamp(capacity / 10, kGiB, 20 * kGiB);
}

// Derives the limits of the declared capacity from the chain's values and the stake. A chain value
// of zero means it is not known, and the built-in one takes its place.
CapacityBounds capacityBounds(uint64_t chainMinCapacity, uint64_t chainBytesPerKvl,
                              const math::Int& stake, int64_t capacityMaxFlag,
                              uint64_t capacityFlag) {
  CapacityBounds b;
  b.floor = chainMinCapacity != 0 ? chainMinCapacity : kBuiltInMinCapacityBytes;
  b.ceiling =
      capacityForStake(stake, chainBytesPerKvl != 0 ? chainBytesPerKvl : kBuiltInCapacityPerKvl);
  // A positive flag sets the maximum directly and a negative one takes the capacity flag instead.
  // With a zero flag, or a negative one and no capacity flag, max keeps its default.
  if (capacityMaxFlag > 0) {
    b.max = static_cast<uint64_t>(capacityMaxFlag);
  } else if (capacityMaxFlag < 0 && capacityFlag != 0) {
    b.max = capacityFlag;
  }
  return b;
}

namespace {

// What the start-up steps share. It lives in runDaemon's frame, which the process leaves only
// through an exit, so the long-running tasks may hold references into it.
struct DaemonStart {
  DaemonStart(const DaemonFlags& f, const DaemonServices& s) : flags(f), services(s) {}

  const DaemonFlags& flags;
  const DaemonServices& services;
  const Clock& clock = systemClock();
  // Cancelled by the first interrupt or terminate signal.
  std::stop_source root;
  // Initialised from root, which therefore has to be declared before it.
  const Context ctx{root.get_token()};
  SignalWatcher signals;
  // Null when no chain RPC is configured; the steps below test it before use.
  std::shared_ptr<const ChainQueryClient> chain;
  std::string chainId;
  std::shared_ptr<TxClient> tx;
  VolumeLock lock;
  std::unique_ptr<Miner> miner;
  // Destroying these threads would join them, which is why the daemon leaves through exitNow and
  // not by returning.
  std::vector<std::jthread> tasks;
  uint64_t freeBytes = 0;
  ChainMiningParams params;
  GateResult gates;
  // Empty unless the shard network was started.
  std::function<void()> closeShardNetwork;
  // Set by startDiskGuard and read by startCapacityScaling; 0 means no reserve is kept.
  uint64_t diskReserve = 0;
};

// Supplies the shared context, the reconnect window from the flags and a wait on the daemon's
// clock, so a stop request can end the retries.
Result<void> retryChainStep(DaemonStart& s, std::string_view label,
                            const std::function<Result<void>()>& attempt) {
  return retryChain(
      s.ctx, label, s.flags.reconnectInitial, s.flags.reconnectMax, attempt,
      [&](const Context& c, std::chrono::nanoseconds d) { return waitOrDone(c, d, s.clock); });
}

// Runs first in runDaemon, before the key is read.
void checkIntervals(const DaemonFlags& flags) {
  const ReconnectWindow window{flags.reconnectInitial, flags.reconnectMax};
  if (auto ok = window.validate(); !ok) fatalf("reconnect window: {}", ok.error().text());
  // A ticker cannot run on a non-positive interval; refuse before anything is sent.
  if (flags.proveInterval <= std::chrono::nanoseconds::zero()) {
    fatalf("invalid -prove-interval {}: must be positive", durationText(flags.proveInterval));
  }
  if (flags.deleteInterval <= std::chrono::nanoseconds::zero()) {
    fatalf("invalid -delete-interval {}: must be positive", durationText(flags.deleteInterval));
  }
}

MinerKey readMinerKey(const DaemonFlags& flags) {
  // getenv returns null for an unset variable, which must not be turned into a string_view.
  const char* env = std::getenv("MINER_PRIVATE_KEY");
  auto chosen = chooseMinerKey(
      flags.keyStdin, [] { return readLineFromFd(STDIN_FILENO); }, flags.key,
      env != nullptr ? env : "");
  if (!chosen) fatalf("korvel-miner: read private key from stdin: {}", chosen.error().text());
  MinerKey key = std::move(*chosen);
  // The key was trimmed when chosen, so one made only of blanks is refused here too.
  if (flags.gateway.empty() || key.key.empty()) {
    fatal(
        "korvel-miner: -gateway and the private key (-key-stdin, -key or MINER_PRIVATE_KEY) are "
        "required");
  }
  if (key.source != "-key-stdin") {
    logf("WARN: the miner key came from {}, which other processes can read; use -key-stdin",
         key.source);
  }
  // The key may be given with or without the prefix; from here on it has one. The warning above
  // names only the source, not the key.
  if (!key.key.starts_with("0x")) key.key.insert(0, "0x");
  return key;
}

void watchSignals(DaemonStart& s) {
  if (auto ok = s.signals.start(s.root); !ok) fatalf("signals: {}", ok.error().text());
}

void openChainQueryClient(DaemonStart& s) {
  if (!trimSpace(s.flags.chainRpc).empty()) {
    s.chain = std::make_shared<const ChainQueryClient>(s.flags.chainRpc);
  }
}

// The flag wins, then the configured node, then the gateway. The node is asked once and its
// failure is passed over, while the gateway is retried, since nothing is left to fall back on.
void resolveChainID(DaemonStart& s) {
  s.chainId = s.flags.chainId;
  if (s.chainId.empty() && s.chain) {
    if (auto id = s.chain->chainID(s.ctx); id && !id->empty()) {
      s.chainId = *id;
      logf("chain id {} read from the node at {}", s.chainId, s.chain->url());
    }
  }
  if (s.chainId.empty()) {
    auto ok = retryChainStep(s, "read chain id", [&]() -> Result<void> {
      auto id = fetchChainID(s.ctx, s.flags.gateway);
      if (!id) return fail(id.error());
      s.chainId = *id;
      return {};
    });
    if (!ok) fatalf("read chain id: {}", ok.error().text());
  }
}

// Needs the resolved chain id, and provides the address that lockVolume records. The chain client
// passed on may be null.
void createTxClient(DaemonStart& s, const MinerKey& key) {
  const DaemonFlags& flags = s.flags;
  auto created = TxClient::create(flags.gateway, key.key, s.chainId, flags.denom, flags.gas);
  if (!created) fatalf("tx client: {}", created.error().text());
  s.tx = std::shared_ptr<TxClient>(std::move(*created));
  s.tx->setChain(s.chain);
  s.tx->setMaxGasPrice(flags.maxGasPrice);
  s.tx->refreshGasPrice(s.ctx);
}

// Taken before Miner::create is given the same data directory, so a second miner on the volume is
// turned away before it gets that far. The lock is held in s until shutdown.
void lockVolume(DaemonStart& s) {
  auto locked = acquireVolumeLock(s.flags.data, s.tx->address());
  if (!locked) fatalf("miner volume: {}", locked.error().text());
  s.lock = std::move(*locked);
  logf("volume lock: {} (one miner per volume)", s.lock.root());
}

void createMiner(DaemonStart& s) {
  auto made = Miner::create(s.flags.gateway, s.tx, s.flags.data);
  if (!made) fatalf("miner: {}", made.error().text());
  s.miner = std::move(*made);
  Miner& miner = *s.miner;
  if (s.chain) miner.setChain(s.chain);
  if (s.services.announceAfterReconnect) {
    // The service function is copied into the callback, while the miner is held by reference,
    // which works because s is never unwound.
    miner.setOnRestore(
        [&miner, f = s.services.announceAfterReconnect](const Context& c) { f(c, miner); });
  }
}

// Ends the process when the clean-up-only mode is asked for.
void runCleanupOnlyMode(DaemonStart& s) {
  // In this mode the process ends here, so it never registers, opens the shard network or starts
  // the background loops.
  if (!s.flags.cleanupOnly) return;
  if (!s.services.runCleanupOnly) {
    fatal("cleanup: the clean-up-only mode is not available in this build");
  }
  if (auto ok = s.services.runCleanupOnly(s.ctx, *s.miner, s.flags.cleanupIdle); !ok) {
    fatalf("cleanup: {}", ok.error().text());
  }
  // _Exit will not run the destructors that would otherwise undo these.
  s.lock.Release();
  s.signals.stop();
  exitNow(0);
}

// Checked after the clean-up-only step, so a clean-up run is not refused over these flags.
void checkShardNetworkFlags(const DaemonFlags& flags) {
  if (flags.p2pQuic && trimSpace(flags.p2pListen).empty()) {
    fatal("p2p: -p2p-quic requires -p2p-listen");
  }
}

void startStalePartialSweep(DaemonStart& s) {
  // The directory is copied into the task; only the context is shared.
  s.tasks.emplace_back([&ctx = s.ctx, dir = s.miner->shardDir()] {
    cleanupPartialsLoop(ctx, dir, std::chrono::hours(2), std::chrono::minutes(30));
  });
}

void logAssignmentSource(const DaemonStart& s) {
  if (s.chain) {
    logf("upload authorization: verifying assignments on chain via {}", s.chain->url());
  } else {
    logLine(
        "WARN: upload authorization trusts the gateway; set -chain-rpc to verify assignments "
        "on chain");
  }
}

// Unknown modes are refused before the miner sees them. Enforce has two further needs, a chain
// client and a nonzero EVM chain id, and fails at start-up without them.
void setUploadAuthMode(DaemonStart& s) {
  const DaemonFlags& flags = s.flags;
  Miner& miner = *s.miner;
  if (flags.uploadAuth != "off" && flags.uploadAuth != "shadow" && flags.uploadAuth != "enforce") {
    fatalf("upload-auth: unknown mode {} (want off, shadow or enforce)", quote(flags.uploadAuth));
  }
  miner.setUploadAuthMode(flags.uploadAuth);
  // Set before the enforce check below, so the flag can supply an id that the chain id did not
  // yield. Zero leaves the miner's own value.
  if (flags.uploadEvmChainId != 0) miner.setEvmChainID(flags.uploadEvmChainId);
  if (flags.uploadAuth == "enforce") {
    if (!s.chain) {
      fatal(
          "upload-auth=enforce requires -chain-rpc: the miner cannot verify the intent owner or "
          "Agent Key otherwise");
    }
    if (miner.evmChainID() == 0) {
      fatalf("upload-auth=enforce: cannot derive the EVM chain id from chain {}; set -chain-id",
             quote(s.chainId));
    }
  }
  logf("upload authorization mode: {}", flags.uploadAuth);
}

// An endpoint from the flag is used as given; otherwise one is derived from the listen address,
// with a warning.
std::string chooseEndpoint(const DaemonFlags& flags) {
  std::string endpoint = flags.endpoint;
  if (endpoint.empty()) {
    endpoint = defaultEndpoint(flags.addr);
    logf(
        "WARN: registering loopback endpoint {}; readers cannot fetch from it. Set -endpoint (or "
        "serve p2p)",
        endpoint);
  }
  return endpoint;
}

// One reading taken at start-up, used by the admission gates and their log line. The disk guard is
// handed diskFreeBytes to measure for itself.
void readFreeDisk(DaemonStart& s) {
  auto freeBytes = diskFreeBytes(s.flags.data);
  if (!freeBytes) fatalf("read free disk for {}: {}", s.flags.data, freeBytes.error().text());
  s.freeBytes = *freeBytes;
}

void readMiningParams(DaemonStart& s) {
  // Failure here is not fatal: params keeps its default values for the gates and the capacity
  // bounds.
  if (auto p = fetchMiningParams(s.ctx, s.flags.gateway); p) {
    s.params = *p;
  } else {
    logf("chain parameters unavailable ({}); using the built-in floors", p.error().text());
  }
}

// Only text that is not an amount is refused here; the value then goes to applyStartupGates.
math::Int parseStake(const DaemonFlags& flags) {
  auto stake = parseDaemonAmount(flags.stake);
  if (!stake) fatalf("invalid -stake {}: expected a decimal wei amount", quote(flags.stake));
  return std::move(*stake);
}

// Admits the miner or ends the process. The gates return their own capacity and stake, and the
// later steps use those from s.gates, not the flags.
void applyAdmissionGates(DaemonStart& s, const math::Int& stake, std::string endpoint) {
  const DaemonFlags& flags = s.flags;
  // The fourth argument tells the gates that the free disk flag was left at zero.
  auto gates = applyStartupGates(stake, flags.capacity, flags.minFreeDisk, flags.minFreeDisk == 0,
                                 s.freeBytes, s.params);
  if (!gates) fatalf("cannot start mining: {}", gates.error().text());
  s.gates = std::move(*gates);
  for (const auto& note : s.gates.notes) logf("admission: {}", note);
  logf("data dir {}: {} GB free (floor {} GB); declaring capacity {} GB, stake {} wei", flags.data,
       gigabytes(s.freeBytes), gigabytes(s.gates.freeDiskFloor), gigabytes(s.gates.capacity),
       s.gates.stake.toString());
  s.miner->setEndpoint(std::move(endpoint));
  s.miner->setCapacity(s.gates.capacity);
  s.miner->setStakeUnits(s.gates.stake);
}

// Does nothing without a listen address. Otherwise it gathers the settings, starts the service and
// keeps its closer for shutdown; asking for a network that this build cannot start is fatal, not
// ignored.
void startShardNetwork(DaemonStart& s) {
  const DaemonFlags& flags = s.flags;
  const DaemonServices& services = s.services;
  if (trimSpace(flags.p2pListen).empty()) return;
  if (!services.startShardNetwork) {
    fatal("p2p: the shard network is not available in this build; leave -p2p-listen empty");
  }
  P2PSettings p2p;
  p2p.listen = flags.p2pListen;
  p2p.enableQUIC = flags.p2pQuic;
  p2p.peers = splitCommas(flags.p2pPeers);
  p2p.publicHost = flags.p2pPublicHost;
  p2p.keyPath = flags.p2pKey;
  p2p.minerAddr = s.miner->address();
  // The miner's own private key is handed over only when no key file is named.
  if (trimSpace(flags.p2pKey).empty()) p2p.priv = s.tx->privateKey();
  if (!trimSpace(flags.p2pRelay).empty()) {
    p2p.relays = splitCommas(flags.p2pRelay);
  } else {
    // Relays named by flag replace the gateway's list; they are not merged. An empty answer from
    // the gateway does not stop the start.
    p2p.relays = fetchRelayAddrs(s.ctx, flags.gateway);
    p2p.relaysFromGateway = true;
    if (!p2p.relays.empty()) {
      logf("p2p: using {} relay(s) published by the gateway: [{}]", p2p.relays.size(),
           fmt::join(p2p.relays, " "));
    }
  }
  if (flags.p2pQuic) {
    if (!services.resolveQUICListen) fatal("p2p QUIC: not available in this build");
    auto quic = services.resolveQUICListen(flags.p2pListen, flags.p2pQuicListen);
    if (!quic) fatalf("p2p QUIC: {}", quic.error().text());
    p2p.quicListen = *quic;
    logf("p2p: QUIC listening on {}", p2p.quicListen);
  }
  // Called with the peer id and addresses when the network reports them. The miner is captured by
  // reference and must outlive the network.
  p2p.onReady = [&miner = *s.miner](std::string peerID, std::vector<std::string> addrs) {
    miner.setPeerInfo(std::move(peerID), std::move(addrs));
  };
  p2p.disableUpload = !flags.p2pUpload;
  auto closer = services.startShardNetwork(s.ctx, *s.miner, p2p);
  if (!closer) fatalf("p2p: {}", closer.error().text());
  s.closeShardNetwork = std::move(*closer);
}

// Runs before registration, so a failed import ends the process before registerMiner is reached.
void importLegacyShards(const DaemonStart& s) {
  if (s.flags.importDir.empty()) return;
  if (auto ok = importLegacyBlocks(s.ctx, ShardStore(s.miner->shardDir()), s.flags.importDir);
      !ok) {
    fatalf("legacy import: {}", ok.error().text());
  }
}

void registerMiner(DaemonStart& s) {
  if (!s.flags.registerMiner) return;
  // Retried within the reconnect window; the process ends only if the retry itself gives up.
  auto ok = retryChainStep(s, "register miner", [&] { return ensureRegistered(s.ctx, *s.miner); });
  if (!ok) fatalf("register miner: {}", ok.error().text());
}

void logMinerActive(const Miner& miner) {
  logf("miner {} active endpoint={} capacity={} stake={} wei", miner.address(), miner.endpoint(),
       miner.capacity(), miner.stakeUnits().toString());
}

// Uses the admitted stake but the capacity flags as typed, because capacityBounds gives their zero
// and negative values a meaning.
void setCapacityLimits(DaemonStart& s) {
  const CapacityBounds bounds =
      capacityBounds(s.params.minMinerCapacityBytes, s.params.rewardCapacityBytesPerKvl,
                     s.gates.stake, s.flags.capacityMax, s.flags.capacity);
  s.miner->setCapacityBounds(bounds.floor, bounds.ceiling, bounds.max);
}

void startDiskGuard(DaemonStart& s) {
  const DaemonFlags& flags = s.flags;
  s.diskReserve = diskReserveFor(flags.diskReserve, s.gates.capacity);
  if (s.diskReserve == 0) return;
  auto guard = std::make_shared<DiskGuard>(flags.data, s.diskReserve, diskFreeBytes);
  // The miner gets the guard even when the periodic check is off. The watching task shares
  // ownership of it.
  s.miner->setDisk(guard);
  if (flags.diskCheckInterval > std::chrono::nanoseconds::zero()) {
    logf("disk guard: keeping {} GB free on {}, checked every {}", gigabytes(s.diskReserve),
         flags.data, durationText(flags.diskCheckInterval));
    s.tasks.emplace_back(
        [&ctx = s.ctx, &clock = s.clock, guard, interval = flags.diskCheckInterval] {
          guard->watch(ctx, interval, clock);
        });
  }
}

void reportFirstStatus(const DaemonStart& s) {
  // A first report made on this thread, ahead of the loop; a failure is logged and does not stop
  // the start.
  if (auto ok = miningStatusOnce(s.ctx, *s.miner); !ok)
    logf("mining status: {}", ok.error().text());
}

// The long-running tasks, in this order; each one missing from this build says so.
void startStatusLoop(DaemonStart& s) {
  s.tasks.emplace_back([&ctx = s.ctx, &miner = *s.miner, &clock = s.clock] {
    miningStatusLoop(ctx, miner, std::chrono::seconds(60), clock);
  });
}

void startHttpService(DaemonStart& s) {
  if (s.services.listenAndServe) {
    s.tasks.emplace_back(
        [&ctx = s.ctx, &miner = *s.miner, f = s.services.listenAndServe, addr = s.flags.addr] {
          // An error ends this task alone, and the other loops keep running.
          if (auto ok = f(ctx, miner, addr); !ok) {
            logf("upload service stopped: {} (shard serving unavailable; proving continues)",
                 ok.error().text());
          }
        });
    logf("upload/shard service listening on {}", s.flags.addr);
  } else {
    logLine(
        "upload service stopped: the HTTP service is not available in this build (shard "
        "serving unavailable; proving continues)");
  }
}

void startAutoClaim(DaemonStart& s) {
  const DaemonFlags& flags = s.flags;
  if (s.services.autoClaimLoop) {
    // The loop is started even when claiming is off; it receives the flag with the settings. Only
    // when the service is absent does the flag choose between the two log lines.
    ClaimSettings claim{flags.claim, flags.claimInterval, math::Int(flags.claimMin),
                        flags.claimGasBuffer, flags.claimGas};
    s.tasks.emplace_back([&ctx = s.ctx, &miner = *s.miner, f = s.services.autoClaimLoop, claim] {
      f(ctx, miner, claim);
    });
  } else if (flags.claim) {
    logLine("auto-claim: not available in this build; vested rewards are not claimed");
  } else {
    logLine("auto-claim: disabled by -claim=false");
  }
}

void startProver(DaemonStart& s) {
  auto prover = std::make_shared<Prover>(*s.miner, s.clock);
  // The task holds the prover through the shared pointer, which keeps it alive after this function
  // returns.
  s.tasks.emplace_back([&ctx = s.ctx, prover, interval = s.flags.proveInterval] {
    prover->proveLoop(ctx, interval);
  });
}

void startDeleteLoop(DaemonStart& s) {
  if (s.services.deleteLoop) {
    s.tasks.emplace_back([&ctx = s.ctx, &miner = *s.miner, f = s.services.deleteLoop,
                          interval = s.flags.deleteInterval] { f(ctx, miner, interval); });
  } else {
    logLine("delete tasks: not available in this build; shards of finished deals stay on disk");
  }
}

void startRepair(DaemonStart& s) {
  const DaemonFlags& flags = s.flags;
  auto minReward = parseDaemonAmount(flags.repairMinReward);
  // Tested before the repair switch, so a malformed or negative reward stops the daemon even with
  // repair turned off.
  if (!minReward || minReward->isNegative()) {
    fatalf("invalid -repair-min-reward {}: expected a non-negative decimal wei amount",
           quote(flags.repairMinReward));
  }
  if (!flags.repair) return;
  if (s.services.repairLoop) {
    RepairSettings repair{flags.repair, flags.repairInterval, flags.repairConcurrency, *minReward,
                          flags.repairTaskTimeout};
    s.tasks.emplace_back([&ctx = s.ctx, &miner = *s.miner, f = s.services.repairLoop, repair] {
      f(ctx, miner, repair);
    });
  } else {
    logLine("repair: not available in this build; repair and drain tasks are not taken");
  }
}

void startCapacityScaling(DaemonStart& s) {
  if (s.services.capacityScaleLoop) {
    // Takes the reserve by value, so startDiskGuard must have run by now. The interval is passed
    // on even if it is zero.
    s.tasks.emplace_back([&ctx = s.ctx, &miner = *s.miner, f = s.services.capacityScaleLoop,
                          interval = s.flags.capacityScaleInterval,
                          reserve = s.diskReserve] { f(ctx, miner, interval, reserve); });
  } else if (s.flags.capacityScaleInterval > std::chrono::nanoseconds::zero() &&
             s.diskReserve != 0) {
    logLine(
        "capacity scaling: not available in this build; the declared capacity stays as "
        "admitted");
  }
}

void startAnnounceLoop(DaemonStart& s) {
  if (s.services.announceLoop) {
    s.tasks.emplace_back(
        [&ctx = s.ctx, &miner = *s.miner, f = s.services.announceLoop] { f(ctx, miner); });
  } else {
    logLine("announce: not available in this build; the provider announcement is not refreshed");
  }
}

// Sleeps in one-hour stretches that the stop token can cut short. On the way out the shard network
// is closed before the volume lock is released, so the closer runs while this process still owns
// the volume.
[[noreturn]] void waitAndShutDown(DaemonStart& s) {
  while (!s.ctx.canceled()) s.clock.sleepFor(std::chrono::hours(1), s.ctx.stopToken());
  logLine("shutting down");
  if (s.closeShardNetwork) s.closeShardNetwork();
  s.lock.Release();
  s.signals.stop();
  exitNow(0);
}

}  // namespace

// Does not return: every path ends in an exit. The key is read before the signal handlers go in,
// so an interrupt while waiting on stdin still has its usual effect. The lock needs the address
// from the transaction client, the gates need the free disk, parameters and stake, and the bounds
// and disk guard need what the gates admitted.
void runDaemon(const DaemonFlags& flags, const DaemonServices& services) {
  checkIntervals(flags);
  const MinerKey key = readMinerKey(flags);
  DaemonStart s(flags, services);
  watchSignals(s);
  openChainQueryClient(s);
  resolveChainID(s);
  createTxClient(s, key);
  lockVolume(s);
  createMiner(s);
  runCleanupOnlyMode(s);
  checkShardNetworkFlags(flags);
  startStalePartialSweep(s);
  logAssignmentSource(s);
  setUploadAuthMode(s);
  std::string endpoint = chooseEndpoint(flags);
  readFreeDisk(s);
  readMiningParams(s);
  const math::Int stake = parseStake(flags);
  applyAdmissionGates(s, stake, std::move(endpoint));
  startShardNetwork(s);
  importLegacyShards(s);
  registerMiner(s);
  logMinerActive(*s.miner);
  setCapacityLimits(s);
  startDiskGuard(s);
  reportFirstStatus(s);

  // The loops from here on start last, when the capacity bounds and the disk guard are already set
  // on the miner they share.
  startStatusLoop(s);
  startHttpService(s);
  startAutoClaim(s);
  startProver(s);
  startDeleteLoop(s);
  startRepair(s);
  startCapacityScaling(s);
  startAnnounceLoop(s);
  waitAndShutDown(s);
}

}  // namespace korvel::miner
