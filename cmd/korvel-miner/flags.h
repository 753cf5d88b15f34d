#pragma once
// The command line: a small flag parser in the common single-dash style ("-name value",
// "-name=value", bare booleans; "--name" is read the same way, "--" ends the flags, parsing stops
// at the first argument that is no flag), the daemon's 55 flags with their defaults and help
// texts, and the usage output.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvel::miner {

// "1m30s", "1.5h", "-2s", "0": a decimal number with a unit (ns, us, µs, ms, s, m, h), several
// such parts in a row; an optional sign in front.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

class FlagSet {
 public:
  enum class Kind { String, Bool, Uint64, Int64, Int, Duration };

  void stringVar(std::string* target, std::string name, std::string def, std::string usage);
  void boolVar(bool* target, std::string name, bool def, std::string usage);
  void uint64Var(uint64_t* target, std::string name, uint64_t def, std::string usage);
  void int64Var(int64_t* target, std::string name, int64_t def, std::string usage);
  void intVar(int64_t* target, std::string name, int64_t def, std::string usage);
  void durationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                   std::string usage);

  struct Outcome {
    enum class Kind { Parsed, Help, Error };
    Kind kind = Kind::Parsed;
    std::string error;  // for Error: the parser's one-line complaint
  };
  // Sets the flags named in args. Help for "-h" or "-help" when no such flag is defined.
  Outcome parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // Was the flag named on the command line?
  bool wasSet(std::string_view name) const;
  size_t size() const { return flags_.size(); }

  // Every flag in name order: "  -name type\n    \thelp (default value)\n".
  std::string defaults() const;

 private:
  struct Flag {
    std::string name;
    Kind kind;
    std::string usage;
    std::string defText;  // the default as text, as the usage shows it
    void* target;
    bool set = false;
  };
  void add(Flag f);
  // Empty when the text was taken; else "parse error" or "value out of range".
  std::string assign(Flag& f, std::string_view value);

  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// The daemon's flags.
struct DaemonFlags {
  // Connection, key and identity.
  std::string gateway;
  std::string key;
  bool keyStdin = false;
  std::string data = "./data/miner";
  std::string addr = ":9090";
  std::string endpoint;
  std::string chainId;
  std::string chainRpc;
  std::string uploadAuth = "enforce";
  uint64_t uploadEvmChainId = 0;
  std::string denom = "wei";
  uint64_t gas = 2'000'000;
  uint64_t maxGasPrice = 1'000'000'000'000;
  // Stake, capacity and disk.
  std::string stake = "1000000000000000000000";
  uint64_t capacity = 0;
  int64_t capacityMax = -1;
  int64_t minFreeDisk = -1;
  int64_t diskReserve = -1;
  std::chrono::nanoseconds diskCheckInterval = std::chrono::minutes(1);
  std::chrono::nanoseconds capacityScaleInterval = std::chrono::hours(1);
  // Shard network.
  std::string p2pListen;
  bool p2pQuic = false;
  std::string p2pQuicListen;
  std::string p2pPeers;
  std::string p2pPublicHost;
  std::string p2pRelay;
  bool p2pUpload = true;
  std::string p2pKey;
  // Mining loops.
  bool registerMiner = true;
  std::chrono::nanoseconds proveInterval = std::chrono::seconds(15);
  std::chrono::nanoseconds deleteInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds reconnectInitial = std::chrono::seconds(5);
  std::chrono::nanoseconds reconnectMax = std::chrono::seconds(60);
  bool claim = true;
  std::chrono::nanoseconds claimInterval = std::chrono::minutes(5);
  uint64_t claimMin = 1'000'000'000'000'000'000;
  uint64_t claimGasBuffer = 20;
  uint64_t claimGas = 500'000;
  bool repair = true;
  std::chrono::nanoseconds repairInterval = std::chrono::minutes(2);
  int64_t repairConcurrency = 2;
  std::string repairMinReward = "0";
  std::chrono::nanoseconds repairTaskTimeout = std::chrono::minutes(10);
  // Maintenance.
  bool cleanupOnly = false;
  std::chrono::nanoseconds cleanupIdle = std::chrono::seconds(20);
  std::string importDir;
  // Query and information.
  bool version = false;
  bool status = false;
  bool rewards = false;
  bool challenges = false;
  bool params = false;
  bool all = false;
  bool json = false;
  std::chrono::nanoseconds watch{0};
  std::string miner;
};

// Defines the 55 flags on set, writing into flags; the defaults are those of a fresh
// DaemonFlags.
void defineDaemonFlags(FlagSet& set, DaemonFlags& flags);

// The lines above the flag list, each ending with a line feed.
std::string_view usageHeader();

// The whole usage: header and flag list.
std::string usageText(const FlagSet& set);

}  // namespace korvel::miner
