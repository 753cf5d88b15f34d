/*
 * Checks which mode runMain picks, what it passes on, and where its output goes. Recorder supplies
 * modes that only note their call, and run collects the exit status and both streams into an
 * Outcome. Fatal messages go to the logger and not to err, so the tests for those read them
 * through LogCapture.
 */
#include "cmd/korvel-miner/run_modes.h"

#include <gtest/gtest.h>

#include <sstream>

#include "util/log.h"

namespace korvel::miner {
namespace {

using namespace std::chrono_literals;

// Records which mode ran and with what.
struct Recorder {
  std::vector<std::string> sidecarArgs;
  // Empty means the query mode did not run; the same holds for daemon below.
  std::optional<QueryOptions> query;
  std::optional<DaemonFlags> daemon;
  bool sidecarRan = false;
  // When set, the query mode records its options and then fails with this error.
  std::optional<Error> queryError;

  // The functions capture this, so the Recorder has to outlive the RunModes it returns.
  RunModes modes() {
    RunModes m;
    m.uploadSidecar = [this](const std::vector<std::string>& args) -> Result<void> {
      sidecarRan = true;
      sidecarArgs = args;
      return {};
    };
    m.query = [this](const QueryOptions& q) -> Result<void> {
      query = q;
      if (queryError) return fail(*queryError);
      return {};
    };
    m.daemon = [this](const DaemonFlags& f) {
      daemon = f;
      return 0;
    };
    return m;
  }
};

struct Outcome {
  // No exit status used here is negative, so -1 cannot pass for a real result.
  int status = -1;
  std::string out;
  std::string err;
};

// The recorder is passed by reference and keeps what it saw in earlier runs, so tests that check
// for a mode's absence use a fresh one or one in which that mode has not run.
Outcome run(Recorder& rec, std::vector<std::string> args,
            BuildInfo build = {"1.2.3", "abc123", "2024-01-01T00:00:00Z"}) {
  std::ostringstream out, err;
  Outcome r;
  r.status = runMain(args, build, rec.modes(), out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(RunModesTest, HelpFormsPrintTheUsageAndEndWithZero) {
  // The forms take two routes: a leading help or --help is caught before parsing, so -bogus after
  // it does no harm, while -h and -help come back from the parser, also after other flags.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"help"}, {"help", "-bogus", "x"}, {"--help"}, {"-h"}, {"-help"}, {"-gas", "1", "-h"}}) {
    Recorder rec;
    const Outcome r = run(rec, args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_TRUE(r.err.starts_with("korvel-miner - Korvel storage miner\n")) << args[0];
    EXPECT_NE(r.err.find("  -gateway string\n"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(rec.daemon.has_value());
  }
}

TEST(RunModesTest, RefusedFlagEndsWithTwoAndTheUsage) {
  Recorder rec;
  const Outcome r = run(rec, {"-bogus"});
  EXPECT_EQ(r.status, 2);
  // The complaint has to come first and the usage right after it.
  EXPECT_TRUE(
      r.err.starts_with("flag provided but not defined: -bogus\n"
                        "korvel-miner - Korvel storage miner\n"))
      << r.err;
  EXPECT_FALSE(rec.daemon.has_value());

  // Here the flag exists but its value does not parse, which ends with the same status 2.
  const Outcome bad = run(rec, {"-gas", "lots"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("invalid value \"lots\" for flag -gas: parse error\n"));
}

TEST(RunModesTest, SidecarTakesTheRestOfTheArguments) {
  Recorder rec;
  // Were these arguments parsed as daemon flags, -h would print the usage; the empty err below
  // shows that it does not.
  const Outcome r = run(rec, {"upload-sidecar", "-h", "--listen", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(rec.sidecarRan);
  EXPECT_EQ(rec.sidecarArgs, (std::vector<std::string>{"-h", "--listen", "x"}));
  EXPECT_TRUE(r.err.empty());

  // Only as the first argument.
  Recorder later;
  // After a flag, the word is a leftover argument, and the daemon starts as usual.
  run(later, {"-gas", "1", "upload-sidecar"});
  EXPECT_FALSE(later.sidecarRan);
  EXPECT_TRUE(later.daemon.has_value());
}

TEST(RunModesTest, SidecarErrorIsFatal) {
  // Only the sidecar is filled in, as runMain returns before it looks at the other modes.
  RunModes m;
  m.uploadSidecar = [](const std::vector<std::string>&) -> Result<void> {
    return fail("listen: address in use");
  };
  // Has to exist before runMain is called to catch its messages.
  LogCapture logs;
  std::ostringstream out, err;
  EXPECT_EQ(runMain({"upload-sidecar"}, {}, m, out, err), 1);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"upload-sidecar: listen: address in use"}));
}

TEST(RunModesTest, VersionWinsOverEverythingElse) {
  Recorder rec;
  // -status would select a query, so this fails if the version check moves behind the query check.
  const Outcome r = run(rec, {"-status", "-version", "-gateway", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "korvel-miner 1.2.3 (abc123, built 2024-01-01T00:00:00Z)\n");
  EXPECT_FALSE(rec.query.has_value());
  EXPECT_FALSE(rec.daemon.has_value());

  Recorder defaults;
  // A default BuildInfo supplies the placeholder words in this line.
  EXPECT_EQ(run(defaults, {"-version"}, BuildInfo{}).out,
            "korvel-miner dev (unknown, built unknown)\n");
}

TEST(RunModesTest, QueryModeSelection) {
  Recorder rec;
  // -all has to switch on all four sections although none of their own flags is given.
  const Outcome r =
      run(rec, {"-gateway", "http://gw", "-miner", "0xabc", "-all", "-json", "-watch", "5s"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(rec.query.has_value());
  EXPECT_EQ(rec.query->gateway, "http://gw");
  EXPECT_EQ(rec.query->miner, "0xabc");
  EXPECT_TRUE(rec.query->status && rec.query->rewards && rec.query->challenges &&
              rec.query->params && rec.query->json);
  EXPECT_EQ(rec.query->watch, 5s);
  EXPECT_FALSE(rec.daemon.has_value());

  Recorder one;
  run(one, {"-rewards"});
  ASSERT_TRUE(one.query.has_value());
  EXPECT_TRUE(one.query->rewards);
  // A single flag must not bring in the other sections.
  EXPECT_FALSE(one.query->status || one.query->challenges || one.query->params);

  // -json, -watch and -miner alone start the daemon.
  Recorder daemon;
  run(daemon, {"-json", "-watch", "5s", "-miner", "x"});
  EXPECT_FALSE(daemon.query.has_value());
  ASSERT_TRUE(daemon.daemon.has_value());
  EXPECT_TRUE(daemon.daemon->json);
}

TEST(RunModesTest, QueryErrorIsFatal) {
  Recorder rec;
  rec.queryError = Error("GET /miners/x: HTTP 404");
  LogCapture logs;
  EXPECT_EQ(run(rec, {"-status"}).status, 1);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"query: GET /miners/x: HTTP 404"}));
}

TEST(RunModesTest, ModesMissingFromTheBuildSayWhat) {
  LogCapture logs;
  std::ostringstream out, err;
  // With every mode empty, -status must report the missing query mode and not fall through to the
  // daemon.
  EXPECT_EQ(runMain({"-status"}, {}, RunModes{}, out, err), 1);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_TRUE(logs.messages()[0].starts_with("query: "));
  EXPECT_NE(logs.messages()[0].find("not available in this build"), std::string::npos);
}

TEST(RunModesTest, DaemonGetsTheParsedFlags) {
  Recorder rec;
  // -key-stdin takes no value, so -stake after it must still be read as a flag of its own.
  EXPECT_EQ(run(rec, {"-gateway", "http://gw", "-key-stdin", "-stake", "5"}).status, 0);
  ASSERT_TRUE(rec.daemon.has_value());
  EXPECT_EQ(rec.daemon->gateway, "http://gw");
  EXPECT_TRUE(rec.daemon->keyStdin);
  EXPECT_EQ(rec.daemon->stake, "5");
}

}  // namespace
}  // namespace korvel::miner
