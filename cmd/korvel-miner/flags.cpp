/*
 * Turns command-line arguments into typed values written straight into the caller's variables. The
 * Var methods store a default in the target and record its pointer together with a kind; parse
 * looks up each flag and hands its text to assign, which converts by kind and writes through that
 * pointer. Flags must therefore be defined before parsing, and their targets must outlive the set.
 * Flags that were given are marked, so wasSet can tell an explicit value from a default. The same
 * records produce the help text, and defineDaemonFlags binds the daemon's settings to them.
 */
#include "cmd/korvel-miner/flags.h"

#include <limits>

#include <fmt/format.h>

#include "util/duration_text.h"
#include "util/quote.h"

namespace korvel::miner {

namespace {

// assign returns one of these two texts as the reason for a failure, and parse appends it to its
// message. An empty string means success.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Plain ASCII comparison: it does not depend on the locale, and a negative char is simply no
// digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of an integer flag: decimal, or after "0x", "0o" or "0b"; single underscores between
// digits. Empty result: not a number; the flag means out of range.
struct Magnitude {
  // Has to be checked before overflow, because text that is no number may have set overflow on the
  // way.
  bool ok = false;
  // Once this is set, value has wrapped around and means nothing.
  bool overflow = false;
  uint64_t value = 0;
};

Magnitude parseMagnitude(std::string_view s) {
  Magnitude m;
  unsigned base = 10;
  // The prefix letter must be lower case. A leading zero alone does not change the base: "010" is
  // ten. After "0x" with nothing behind it the text is empty and is refused.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : (s[1] == 'o' ? 8 : 2);
    s.remove_prefix(2);
  }
  if (s.empty()) return m;
  // Starts false so that a leading underscore is refused, also directly after a prefix. "1_000"
  // gives 1000, while "_1", "1__0" and "1_" fail; the last one is caught by the final assignment
  // to ok.
  bool lastDigit = false;
  for (char c : s) {
    if (c == '_') {
      if (!lastDigit) return m;
      lastDigit = false;
      continue;
    }
    // 99 is above any base used here, so a character that matches none of the ranges is refused by
    // the same comparison as a digit too large for the base, such as the 2 in "0b12".
    unsigned d = 99;
    if (isDigit(c)) d = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    if (d >= base) return m;
    // Tests before multiplying whether the next step would pass 2^64-1. With 1844674407370955161
    // so far, a 5 still fits and a 6 does not. The scan goes on after an overflow, so a bad
    // character further along is still reported as a parse error and not as a range error.
    if (m.value > (std::numeric_limits<uint64_t>::max() - d) / base) m.overflow = true;
    m.value = m.value * base + d;
    lastDigit = true;
  }
  m.ok = lastDigit;
  return m;
}

// Accepts just the listed spellings; "tRUE" or "yes" is refused. out is left untouched on failure.
bool parseBoolText(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The comma expression stores the value and then returns true.
    if (s == t) return out = true, true;
  }
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == t) return out = false, true;
  }
  return false;
}

// Decides whether the help text leaves the default out. It compares text, so it depends on the
// spelling the Var methods record, such as "false" for a bool.
bool isZeroDefault(FlagSet::Kind kind, const std::string& def) {
  switch (kind) {
    case FlagSet::Kind::String:
      return def.empty();
    case FlagSet::Kind::Bool:
      return def == "false";
    case FlagSet::Kind::Duration:
      return def == "0s";
    default:
      return def == "0";
  }
}

std::string_view typeName(FlagSet::Kind kind) {
  switch (kind) {
    case FlagSet::Kind::String:
      return "string";
    case FlagSet::Kind::Bool:
      // A bool takes no separate value argument, so the help shows no placeholder for it.
      return "";
    case FlagSet::Kind::Uint64:
      return "uint";
    case FlagSet::Kind::Int64:
    case FlagSet::Kind::Int:
      return "int";
    case FlagSet::Kind::Duration:
      return "duration";
  }
  return "";
}

}  // namespace

// Reads an optional sign and then one or more number-unit pairs, which are added up: "1h30m" is
// 3600 s + 1800 s. Amounts are kept unsigned until the end, so the sign applies to the whole sum.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const auto invalid = [&] { return failf("invalid duration {}", quote(text)); };
  // 2^63 is one more than the largest positive count but exactly the size of the most negative
  // one. It is let through during the scan and sorted out by sign at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one number allowed without a unit, with or without a sign. "00" or "5" is
  // refused for lack of one.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // µs, micro sign
      {"\xCE\xBCs", 1'000},  // μs, Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Guards the multiplication by ten; the check after adding the digit catches the last step,
      // where 922337203685477580 followed by a 9 would pass 2^63.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Once the fraction is as precise as 64 bits allow, further digits are consumed but
        // ignored. f and scale stop together, so their ratio stays right.
        if (overflow) continue;
        if (f > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          overflow = true;  // the remaining digits cannot matter
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // At least one side of the point needs a digit: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return invalid();
    // The unit is everything up to the next digit or point and is matched as a whole, so "1ms" is
    // never read as minutes. A sign in the middle becomes part of the unit name, which is why
    // "1h-30m" fails.
    const std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = candidate.ns;
    }
    if (unit == 0) return invalid();
    // Dividing the limit keeps the multiplication below from wrapping.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * 360000000000 ns is added to one hour. The cast
      // drops what is below a nanosecond: "0.3ns" gives 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) {
    // +2^63 does not fit into int64_t, so it cannot be converted and then negated; the minimum is
    // returned directly.
    if (total == kLimit) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

void FlagSet::add(Flag f) {
  // The key is copied out first, since f itself is moved into the entry. Defining a name twice
  // replaces the earlier flag, including its target.
  const std::string name = f.name;
  flags_.insert_or_assign(name, std::move(f));
}

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  add({std::move(name), Kind::String, std::move(usage), std::move(def), target});
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  add({std::move(name), Kind::Bool, std::move(usage), def ? "true" : "false", target});
}

void FlagSet::uint64Var(uint64_t* target, std::string name, uint64_t def, std::string usage) {
  *target = def;
  add({std::move(name), Kind::Uint64, std::move(usage), std::to_string(def), target});
}

void FlagSet::int64Var(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  add({std::move(name), Kind::Int64, std::move(usage), std::to_string(def), target});
}

void FlagSet::intVar(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  add({std::move(name), Kind::Int, std::move(usage), std::to_string(def), target});
}

void FlagSet::durationVar(std::chrono::nanoseconds* target, std::string name,
                          std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  add({std::move(name), Kind::Duration, std::move(usage), durationText(def), target});
}

// Converts value by the flag's kind and writes it through the untyped target. The kind must match
// the pointer type the Var method received, as nothing here can verify it. The write comes after
// the checks, so a refused value leaves the target as it was.
std::string FlagSet::assign(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
    case Kind::Bool: {
      bool b = false;
      if (!parseBoolText(value, b)) return std::string(kParseError);
      *static_cast<bool*>(f.target) = b;
      return {};
    }
    // No sign is stripped here, so "+5" is as much a parse error as "-5".
    case Kind::Uint64: {
      const Magnitude m = parseMagnitude(value);
      if (!m.ok) return std::string(kParseError);
      if (m.overflow) return std::string(kRangeError);
      *static_cast<uint64_t*>(f.target) = m.value;
      return {};
    }
    case Kind::Int64:
    // Both kinds write an int64_t and share its full range; they differ only in name.
    case Kind::Int: {
      std::string_view digits = value;
      bool neg = false;
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
      }
      const Magnitude m = parseMagnitude(digits);
      if (!m.ok) return std::string(kParseError);
      constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
      // The negative side reaches one further: 9223372036854775808 is accepted behind a minus and
      // out of range without one.
      if (m.overflow || m.value > kMaxPositive + (neg ? 1 : 0)) return std::string(kRangeError);
      int64_t v = 0;
      if (neg) {
        // That one extra value cannot be negated as an int64_t, so it is mapped to the minimum
        // directly.
        v = m.value == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(m.value);
      } else {
        v = static_cast<int64_t>(m.value);
      }
      *static_cast<int64_t*>(f.target) = v;
      return {};
    }
    case Kind::Duration: {
      auto d = parseDuration(value);
      if (!d) return std::string(kParseError);
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      return {};
    }
  }
  return std::string(kParseError);
}

// Walks the arguments until the first one that is no flag and keeps the remainder in rest_. It
// stops at the first error; flags handled before it keep their new values, and rest_ stays empty.
// A flag given twice ends up with the later value.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  using OK = Outcome::Kind;
  rest_.clear();
  size_t i = 0;
  const auto error = [](std::string text) { return Outcome{OK::Error, std::move(text)}; };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag, so it ends the flags and stays in the remainder,
    // unlike "--", which is consumed.
    if (s.size() < 2 || s[0] != '-') break;  // the first argument that is no flag
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first equals sign, so "-a=b=c" gives the value "b=c". With "-a=" the value
    // counts as given but empty, which a string flag accepts.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked up only after the table, so a set that defines its own "h" or "help" keeps it.
      if (name == "help" || name == "h") return {OK::Help, {}};
      return error("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // A bool never takes the next argument. "-repair false" therefore turns repair on, and
      // "false" ends the flags as the first plain argument; switching off needs "-repair=false".
      if (!hasValue) value = "true";
      if (std::string why = assign(f, value); !why.empty()) {
        // The key's own flags never echo what was typed after them.
        if (name.starts_with("key")) {
          return error(fmt::format("invalid boolean value for -{}: {}", name, why));
        }
        return error(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, why));
      }
    } else {
      if (!hasValue && i < args.size()) {
        // The next argument is taken whatever it looks like, so "-capacity-max -1" works. It also
        // means that a forgotten value swallows the flag that follows.
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return error("flag needs an argument: -" + name);
      if (std::string why = assign(f, value); !why.empty()) {
        return error(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, why));
      }
    }
    // Marked even when the value equals the default, because wasSet answers whether the user gave
    // the flag.
    f.set = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

// An undefined name gives false, the same answer as for a flag that was not given.
bool FlagSet::wasSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (std::string_view t = typeName(f.kind); !t.empty()) {
      line += ' ';
      line += t;
    }
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Usage text may hold several lines; the indent is repeated after each break to keep them in
    // the help column.
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!isZeroDefault(f.kind, f.defText)) {
      if (f.kind == Kind::String) {
        // Strings are quoted so that spaces or odd characters in a default can be seen.
        line += fmt::format(" (default {})", quote(f.defText));
      } else {
        line += fmt::format(" (default {})", f.defText);
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Binds the fields of f to their flag names. The defaults come from a freshly built DaemonFlags,
// so values already in the bound fields are overwritten. The set keeps pointers into f, which must
// stay in place while arguments are parsed.
void defineDaemonFlags(FlagSet& set, DaemonFlags& f) {
  const DaemonFlags d;
  // Connection, key and identity.
  set.stringVar(&f.gateway, "gateway", d.gateway,
                "gateway base URL (e.g. https://gateway.korvel.network)");
  set.stringVar(&f.key, "key", d.key,
                "miner private key (0x hex); prefer -key-stdin - this form stays in the process "
                "arguments");
  set.boolVar(&f.keyStdin, "key-stdin", d.keyStdin,
              "read the miner private key from stdin (one line; overrides -key and "
              "MINER_PRIVATE_KEY)");
  set.stringVar(&f.data, "data", d.data, "storage data directory");
  set.stringVar(&f.addr, "addr", d.addr, "HTTP listen address (upload + shard service)");
  set.stringVar(&f.endpoint, "endpoint", d.endpoint,
                "public endpoint registered on chain (default http://localhost<addr>)");
  set.stringVar(&f.chainId, "chain-id", d.chainId, "chain id (default: read from /status)");
  set.stringVar(&f.chainRpc, "chain-rpc", d.chainRpc,
                "CometBFT RPC endpoint (e.g. http://127.0.0.1:26657 or a public RPC) used to "
                "verify upload assignments against consensus state; empty = trust the gateway");
  set.stringVar(&f.uploadAuth, "upload-auth", d.uploadAuth,
                "verify the EIP-712 upload authorization on every upload: off|shadow|enforce "
                "(enforce, the default, requires -chain-rpc)");
  set.uint64Var(&f.uploadEvmChainId, "upload-evm-chain-id", d.uploadEvmChainId,
                "EVM chain id for the upload-signature domain; 0 derives it from the chain id");
  set.stringVar(&f.denom, "denom", d.denom, "fee denom");
  set.uint64Var(&f.gas, "gas", d.gas, "gas limit per chain transaction");
  set.uint64Var(&f.maxGasPrice, "max-gas-price", d.maxGasPrice,
                "ceiling for the gas price used to price transactions (wei; default 1000 gwei)");
  // Stake, capacity and disk.
  set.stringVar(&f.stake, "stake", d.stake,
                "declared stake in wei (1 KVL = 1e18 wei; default 1000 KVL, the registration "
                "floor on both networks)");
  set.uint64Var(&f.capacity, "capacity", d.capacity,
                "declared capacity in bytes (0 = derive from the stake and the free disk)");
  // Signed, unlike -capacity, because -1 carries a meaning of its own here that differs from 0.
  // The same holds for the two free-space flags below.
  set.int64Var(&f.capacityMax, "capacity-max", d.capacityMax,
               "upper bound for automatic capacity scaling in bytes (-1 = the explicit -capacity "
               "when set, otherwise no bound; 0 = no bound)");
  set.int64Var(&f.minFreeDisk, "min-free-disk", d.minFreeDisk,
               "free disk required on the volume that holds -data, in bytes (-1 = the chain "
               "minimum, 0 = disabled)");
  set.int64Var(&f.diskReserve, "disk-reserve", d.diskReserve,
               "free space kept free while running, in bytes (-1 = a tenth of the declared "
               "capacity, clamped to 1-20 GiB; 0 = disable the runtime disk guard)");
  // Durations need a unit, as in "30s"; only the 0 that disables the check may stand bare.
  set.durationVar(&f.diskCheckInterval, "disk-check-interval", d.diskCheckInterval,
                  "how often the data volume's free space is re-read (0 = disable runtime disk "
                  "monitoring)");
  set.durationVar(&f.capacityScaleInterval, "capacity-scale-interval", d.capacityScaleInterval,
                  "how often the declared on-chain capacity is re-derived from the volume (0 = "
                  "disable automatic scaling)");
  // Shard network.
  set.stringVar(&f.p2pListen, "p2p-listen", d.p2pListen,
                "libp2p multiaddr to serve shards on, e.g. /ip4/0.0.0.0/tcp/4001 (empty = no p2p "
                "serving)");
  set.boolVar(&f.p2pQuic, "p2p-quic", d.p2pQuic,
              "also serve libp2p over QUIC; required for NAT hole punching and direct uploads");
  set.stringVar(&f.p2pQuicListen, "p2p-quic-listen", d.p2pQuicListen,
                "explicit QUIC listen multiaddr; default derives /udp/<port>/quic-v1 from "
                "-p2p-listen");
  set.stringVar(&f.p2pPeers, "p2p-peers", d.p2pPeers,
                "comma-separated bootstrap peers (multiaddrs) for the shard network");
  set.stringVar(&f.p2pPublicHost, "p2p-public-host", d.p2pPublicHost,
                "host to advertise in announced addresses (default: the detected ones)");
  set.stringVar(&f.p2pRelay, "p2p-relay", d.p2pRelay,
                "comma-separated circuit-relay v2 multiaddrs to reserve a slot on (makes a "
                "private miner dialable)");
  set.boolVar(&f.p2pUpload, "p2p-upload", d.p2pUpload,
              "accept shard uploads over libp2p; false keeps reads working and sends writes "
              "through the gateway");
  set.stringVar(&f.p2pKey, "p2p-key", d.p2pKey,
                "path of the persistent libp2p identity (default: <data>/p2p.key)");
  // Mining loops.
  set.boolVar(&f.registerMiner, "register", d.registerMiner,
              "register (or refresh) the miner on chain at startup");
  set.durationVar(&f.proveInterval, "prove-interval", d.proveInterval,
                  "challenge polling interval");
  set.durationVar(&f.deleteInterval, "delete-interval", d.deleteInterval,
                  "delete task polling interval");
  set.durationVar(&f.reconnectInitial, "reconnect-initial", d.reconnectInitial,
                  "first retry delay while the chain is unreachable (each later retry doubles)");
  set.durationVar(&f.reconnectMax, "reconnect-max", d.reconnectMax,
                  "ceiling for the reconnect backoff");
  set.boolVar(&f.claim, "claim", d.claim,
              "auto-claim vested mining rewards (fixes rewards-vesting vs gas cash-flow "
              "mismatch)");
  set.durationVar(&f.claimInterval, "claim-interval", d.claimInterval, "auto-claim poll interval");
  set.uint64Var(&f.claimMin, "claim-min", d.claimMin,
                "minimum claimable wei worth a claim tx (default 1 KVL)");
  set.uint64Var(&f.claimGasBuffer, "claim-gas-buffer", d.claimGasBuffer,
                "target liquid balance in proof-transaction gas units (target = this * gas * gas "
                "price)");
  set.uint64Var(&f.claimGas, "claim-gas", d.claimGas,
                "gas limit for the claim transaction (kept small so it is affordable from low "
                "cash)");
  set.boolVar(&f.repair, "repair", d.repair,
              "execute chain repair/drain hand-over tasks (claim, rebuild the shard, complete); "
              "on by default, requires -chain-rpc, -repair=false disables");
  set.durationVar(&f.repairInterval, "repair-interval", d.repairInterval,
                  "repair task poll interval");
  // The target is an int64_t even though the kind is Int, so assign checks no narrower range. Zero
  // and negative counts pass the parser.
  set.intVar(&f.repairConcurrency, "repair-concurrency", d.repairConcurrency,
             "concurrent repair tasks");
  // Kept as text, since a uint64_t ends near 1.8e19 wei, about 18 KVL. parse accepts any string
  // here, so a malformed amount has to be noticed where it is used.
  set.stringVar(&f.repairMinReward, "repair-min-reward", d.repairMinReward,
                "minimum repair reward in wei (0 = accept any task the chain pays; set a wei floor "
                "to require a minimum)");
  set.durationVar(&f.repairTaskTimeout, "repair-task-timeout", d.repairTaskTimeout,
                  "per-repair-task deadline from claim through complete");
  // Maintenance.
  set.boolVar(&f.cleanupOnly, "cleanup-only", d.cleanupOnly,
              "only remove locally stored shards of finished deals and exit: no registration, no "
              "uploads, no serving, and no free-disk floor");
  set.durationVar(&f.cleanupIdle, "cleanup-idle", d.cleanupIdle,
                  "with -cleanup-only: wait this long after the board drains before exiting (0 = "
                  "exit on the first empty scan)");
  set.stringVar(&f.importDir, "import", d.importDir,
                "copy shards from a legacy storage data directory (files blocks/<cid>.block) into "
                "this store at start-up");
  // Query and information.
  set.boolVar(&f.version, "version", d.version, "print version and exit");
  set.boolVar(&f.status, "status", d.status, "query the miner status once and exit");
  set.boolVar(&f.rewards, "rewards", d.rewards, "query mining rewards/vesting once and exit");
  set.boolVar(&f.challenges, "challenges", d.challenges,
              "query pending mining challenges once and exit");
  set.boolVar(&f.params, "params", d.params, "query chain mining parameters once and exit");
  set.boolVar(&f.all, "all", d.all, "query status, rewards, challenges and params");
  set.boolVar(&f.json, "json", d.json, "JSON output for -status/-rewards/-challenges/-params/-all");
  set.durationVar(&f.watch, "watch", d.watch,
                  "repeat a query every interval, e.g. -watch 5s (0 = once)");
  set.stringVar(&f.miner, "miner", d.miner, "miner bech32/0x address for query flags");
}

std::string_view usageHeader() {
  // Static storage keeps the returned view valid after the function ends.
  static constexpr std::string_view kHeader =
      "korvel-miner - Korvel storage miner\n"
      "\n"
      "Usage:\n"
      "  korvel-miner [flags]                 run the miner daemon\n"
      "  korvel-miner -gateway URL -key-stdin -data DIR -cleanup-only\n"
      "  korvel-miner help                    show this help\n"
      "  korvel-miner -gateway URL -miner ADDRESS -status\n"
      "  korvel-miner -gateway URL -miner ADDRESS -rewards\n"
      "  korvel-miner -gateway URL -miner ADDRESS -challenges\n"
      "  korvel-miner -gateway URL -params\n"
      "  korvel-miner -gateway URL -miner ADDRESS -all -json\n"
      "  korvel-miner -gateway URL -miner ADDRESS -status -watch 5s\n"
      "\n"
      "Query flags are read-only: they do not need a private key and never start the daemon.\n"
      "Cleanup confirms every removal on chain, so it does need the miner's private key.\n"
      "\n"
      "Flags:\n";
  return kHeader;
}

// Lists the flags defined in set at the time of the call, so it has to come after
// defineDaemonFlags.
std::string usageText(const FlagSet& set) { return std::string(usageHeader()) + set.defaults(); }

}  // namespace korvel::miner
