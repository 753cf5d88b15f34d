/*
 * Runs the daemon's flag definitions through the real parser and checks what lands in the
 * settings, which arguments are left over and how errors are worded. The flag tests go through one
 * helper that defines the flags on a fresh set, parses a list of arguments and hands back the set,
 * the settings and the outcome together, so no state passes from one case to the next. Duration
 * parsing is also tested directly, and the usage text is compared literally, so a changed default,
 * help text or error message has to be changed here too.
 */
#include "cmd/korvel-miner/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvel::miner {
namespace {

using namespace std::chrono_literals;
using Kind = FlagSet::Outcome::Kind;

// The set keeps raw pointers into flags, so both have to live equally long and stay at one
// address.
struct Parsed {
  FlagSet set;
  DaemonFlags flags;
  FlagSet::Outcome outcome;
};

// Builds the object on the heap so that the pointers registered in the set stay valid when the
// result is returned. The flags must be defined before parsing, since a name not yet defined is
// refused.
std::unique_ptr<Parsed> parse(std::vector<std::string> args) {
  auto p = std::make_unique<Parsed>();
  defineDaemonFlags(p->set, p->flags);
  p->outcome = p->set.parse(args);
  return p;
}

TEST(FlagsTest, FiftyFiveFlagsWithTheirDefaults) {
  auto p = parse({});
  ASSERT_EQ(p->outcome.kind, Kind::Parsed);
  // Adding or removing a flag changes this count, so the number here has to move with the
  // definitions.
  EXPECT_EQ(p->set.size(), 55u);
  const DaemonFlags& f = p->flags;
  EXPECT_EQ(f.data, "./data/miner");
  EXPECT_EQ(f.addr, ":9090");
  EXPECT_EQ(f.uploadAuth, "enforce");
  EXPECT_EQ(f.gas, 2'000'000u);
  EXPECT_EQ(f.maxGasPrice, 1'000'000'000'000u);
  EXPECT_EQ(f.stake, "1000000000000000000000");
  EXPECT_EQ(f.capacityMax, -1);
  EXPECT_EQ(f.diskCheckInterval, 1min);
  EXPECT_EQ(f.capacityScaleInterval, 1h);
  EXPECT_TRUE(f.p2pUpload);
  EXPECT_TRUE(f.registerMiner);
  EXPECT_EQ(f.proveInterval, 15s);
  EXPECT_EQ(f.deleteInterval, 60s);
  EXPECT_EQ(f.claimMin, 1'000'000'000'000'000'000u);
  EXPECT_EQ(f.repairConcurrency, 2);
  EXPECT_EQ(f.repairTaskTimeout, 10min);
  EXPECT_EQ(f.cleanupIdle, 20s);
  EXPECT_EQ(f.watch, 0s);
}

TEST(FlagsTest, ValueForms) {
  // Mixes the ways to give a value. A flag that needs a value takes the next argument even if it
  // begins with a dash, so -capacity-max gets -7. Integers may carry a base prefix or underscores:
  // 0x10 is 16 and 1_000 is 1000. "-stake=" is a given, empty value and replaces the default.
  auto p = parse({"-gas=5", "-gateway", "http://gw", "--data", "/d", "-claim=false", "-register=0",
                  "-p2p-quic", "-capacity-max", "-7", "-repair-concurrency=0x10", "-prove-interval",
                  "1m30s", "-stake=", "-max-gas-price", "1_000", "-delete-interval=2s"});
  ASSERT_EQ(p->outcome.kind, Kind::Parsed) << p->outcome.error;
  EXPECT_EQ(p->flags.gas, 5u);
  EXPECT_EQ(p->flags.gateway, "http://gw");
  EXPECT_EQ(p->flags.data, "/d");
  EXPECT_FALSE(p->flags.claim);
  EXPECT_FALSE(p->flags.registerMiner);
  EXPECT_TRUE(p->flags.p2pQuic);
  EXPECT_EQ(p->flags.capacityMax, -7);
  EXPECT_EQ(p->flags.repairConcurrency, 16);
  EXPECT_EQ(p->flags.proveInterval, 90s);
  EXPECT_EQ(p->flags.deleteInterval, 2s);
  EXPECT_EQ(p->flags.stake, "");
  EXPECT_EQ(p->flags.maxGasPrice, 1000u);
  // wasSet tells a flag named on the command line from one that merely holds its default.
  EXPECT_TRUE(p->set.wasSet("gas"));
  EXPECT_FALSE(p->set.wasSet("denom"));
}

TEST(FlagsTest, ParsingStopsAtTheFirstNonFlag) {
  // A boolean never takes the next argument, so "false" ends the flags here.
  auto p = parse({"-claim", "false", "-gas", "7"});
  ASSERT_EQ(p->outcome.kind, Kind::Parsed);
  // The bare -claim already means true, and the later -gas stays unread among the remaining
  // arguments.
  EXPECT_TRUE(p->flags.claim);
  EXPECT_EQ(p->flags.gas, 2'000'000u);
  EXPECT_EQ(p->set.rest(), (std::vector<std::string>{"false", "-gas", "7"}));

  // The "--" itself is dropped: it ends the flags but does not appear in rest().
  auto dashes = parse({"-gas", "3", "--", "-gas", "4"});
  EXPECT_EQ(dashes->flags.gas, 3u);
  EXPECT_EQ(dashes->set.rest(), (std::vector<std::string>{"-gas", "4"}));

  // A lone "-" is no flag.
  auto lone = parse({"-", "-gas", "4"});
  EXPECT_EQ(lone->flags.gas, 2'000'000u);

  // A value may itself start with a dash.
  auto dashValue = parse({"-key", "-x", "-gas", "9"});
  EXPECT_EQ(dashValue->flags.key, "-x");
  EXPECT_EQ(dashValue->flags.gas, 9u);
}

TEST(FlagsTest, Refusals) {
  // The numeric limits are probed one step outside: 18446744073709551616 is 2^64, one above the
  // largest uint64_t, and 9223372036854775808 is 2^63, one above the largest int64_t. Messages
  // name the flag with a single dash even when two were typed, and booleans have their own
  // wording.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-gas"}, "flag needs an argument: -gas"},
      {{"-gas", "x"}, "invalid value \"x\" for flag -gas: parse error"},
      {{"-gas=-1"}, "invalid value \"-1\" for flag -gas: parse error"},
      {{"-gas=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -gas: value out of range"},
      {{"-capacity-max=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -capacity-max: value out of range"},
      {{"-prove-interval=15"}, "invalid value \"15\" for flag -prove-interval: parse error"},
      {{"-delete-interval", "1"}, "invalid value \"1\" for flag -delete-interval: parse error"},
      {{"-claim=maybe"}, "invalid boolean value \"maybe\" for -claim: parse error"},
      {{"---gas"}, "bad flag syntax: ---gas"},
      {{"-=1"}, "bad flag syntax: -=1"},
      // What follows the key's own flag is never echoed.
      {{"-key-stdin=0xsecret"}, "invalid boolean value for -key-stdin: parse error"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p->outcome.kind, Kind::Error) << c.args[0];
    EXPECT_EQ(p->outcome.error, c.error);
  }
  // The negative side reaches one further than the positive: the magnitude 2^63 refused above is
  // accepted with a minus sign. Checking the magnitude against INT64_MAX before applying the sign
  // would break this.
  EXPECT_EQ(parse({"-capacity-max=-9223372036854775808"})->flags.capacityMax, INT64_MIN);
}

TEST(FlagsTest, HelpFlags) {
  // The daemon defines neither h nor help, which is why these names yield Help instead of an
  // undefined-flag error.
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    EXPECT_EQ(parse({h})->outcome.kind, Kind::Help) << h;
  }
  // Help wins over what follows, not over an earlier refusal.
  EXPECT_EQ(parse({"-gas=x", "-h"})->outcome.kind, Kind::Error);
}

TEST(FlagsTest, Durations) {
  // Parts add up, so 2h45m is 120 + 45 = 165 minutes, and a fraction may lack digits on one side
  // of the point. The micro sign is spelled as its two UTF-8 bytes, so the test does not depend on
  // the source file's encoding. Only zero may go without a unit.
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } ok[] = {
      {"0", 0s},      {"5s", 5s},       {"1m30s", 90s}, {"1.5h", 90min},     {"-2s", -2s},
      {"+3ms", 3ms},  {"100ns", 100ns}, {"7us", 7us},   {"7\xC2\xB5s", 7us}, {"2h45m", 165min},
      {".5s", 500ms}, {"1.s", 1s},      {"0s", 0s},
  };
  for (const auto& c : ok) {
    auto d = parseDuration(c.text);
    // Ends the test here on a refused text, since the next line reads the value out of the result.
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // A unit is required after a number, digits before a unit, and no space may separate parts.
  // 3000000h is well formed but too large: 1.08e19 nanoseconds, while a signed 64-bit count ends
  // near 9.22e18.
  for (const char* bad : {"", "5", "s", "1x", "1.5", ".s", "-", "1m 30s", "3000000h"}) {
    EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
  }
}

TEST(FlagsTest, UsageHeaderAndLayout) {
  auto p = parse({});
  const std::string usage = usageText(p->set);
  ASSERT_TRUE(
      usage.starts_with("korvel-miner - Korvel storage miner\n\nUsage:\n"
                        "  korvel-miner [flags]                 run the miner daemon\n"
                        "  korvel-miner -gateway URL -key-stdin -data DIR -cleanup-only\n"
                        "  korvel-miner help                    show this help\n"))
      << usage;
  // Spans the end of the header and the first list entry, which pins the blank lines between them
  // and -addr as the first flag.
  EXPECT_NE(usage.find("  korvel-miner -gateway URL -miner ADDRESS -status -watch 5s\n\n"
                       "Query flags are read-only: they do not need a private key and never start "
                       "the daemon.\n"
                       "Cleanup confirms every removal on chain, so it does need the miner's "
                       "private key.\n\nFlags:\n  -addr string\n"),
            std::string::npos)
      << usage;
  // String defaults appear in quotes, others bare, and zero or false defaults are left out, as for
  // -capacity, -watch and -key-stdin. Durations are written out by unit, so 60 seconds reads 1m0s.
  // Some entries are only fragments of a flag's text.
  for (const char* line : {
           "  -addr string\n    \tHTTP listen address (upload + shard service) (default "
           "\":9090\")\n",
           "  -claim\n    \tauto-claim vested mining rewards (fixes rewards-vesting vs gas "
           "cash-flow mismatch) (default true)\n",
           "  -key-stdin\n    \tread the miner private key from stdin (one line; overrides -key "
           "and MINER_PRIVATE_KEY)\n",
           "  -capacity uint\n    \tdeclared capacity in bytes (0 = derive from the stake and the "
           "free disk)\n",
           "  -prove-interval duration\n    \tchallenge polling interval (default 15s)\n",
           "  -delete-interval duration\n    \tdelete task polling interval (default 1m0s)\n",
           "  -disk-check-interval duration\n",
           "(0 = disable runtime disk monitoring) (default 1m0s)\n",
           "  -repair-concurrency int\n    \tconcurrent repair tasks (default 2)\n",
           "  -watch duration\n    \trepeat a query every interval, e.g. -watch 5s (0 = once)\n",
           "  -stake string\n",
           "floor on both networks) (default \"1000000000000000000000\")\n",
           "  -upload-auth string\n    \tverify the EIP-712 upload authorization on every upload: "
           "off|shadow|enforce (enforce, the default, requires -chain-rpc) (default \"enforce\")\n",
       }) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
  // Alphabetical order.
  EXPECT_LT(usage.find("  -addr "), usage.find("  -all\n"));
  // The space after the name keeps a search from matching a longer flag name. Booleans show no
  // type word, so theirs end in a line feed instead.
  EXPECT_LT(usage.find("  -p2p-key "), usage.find("  -p2p-listen "));
  EXPECT_LT(usage.find("  -data "), usage.find("  -delete-interval "));
  EXPECT_LT(usage.find("  -delete-interval "), usage.find("  -denom "));
  EXPECT_LT(usage.find("  -status\n"), usage.find("  -upload-auth "));
}

}  // namespace
}  // namespace korvel::miner
