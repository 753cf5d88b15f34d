/*
 * Checks the admission gates, the decoding of the parameter answer and the retry logic, without a
 * real chain or gateway. The gate cases run from a table through applyStartupGates, which needs
 * nothing but its arguments. The parameter tests fetch from a FakeNetwork, the retry tests pass in
 * their own operation and wait functions, and the wait test moves a FakeClock from a second
 * thread. Notes, error texts and log lines are compared word for word, so rewording one in
 * gates.cpp means changing it here too.
 */
#include "cmd/korvel-miner/gates.h"

#include <gtest/gtest.h>

#include "cmd/korvel-miner/chain_access/tx_errors.h"
#include "testing/fake_network/fake_network.h"
#include "util/log.h"

namespace korvel::miner {
namespace gates_test {

using namespace std::chrono_literals;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;

// Whole KVL in wei, at 10^18 wei each; a negative count gives a negative amount.
math::Int kvl(int64_t whole) { return math::Int(whole) * math::Int(10).pow(18); }

// Without arguments, each parameter counts as not set, so the built-in values apply.
ChainMiningParams chainParams(std::string floor = "", uint64_t minCap = 0, uint64_t perKvl = 0) {
  return {std::move(floor), minCap, perKvl};
}

TEST(GatesTest, DerivedValuesFallBackToBuiltInFloors) {
  EXPECT_EQ(builtInStakeFloor(), kvl(1000));
  // "+7" and "0x10" would be positive numbers to a laxer parser; falling back to 1000 KVL shows
  // that minStakeWei takes neither form.
  for (const char* floor : {"", "0", "-5", "lots", "0x10", "+7"}) {
    EXPECT_EQ(chainParams(floor).minStakeWei(), kvl(1000)) << floor;
  }
  EXPECT_EQ(chainParams("2000000000000000000000").minStakeWei(), kvl(2000));
  EXPECT_EQ(chainParams().minCapacityBytes(), 300'000'000'000u);
  EXPECT_EQ(chainParams().capacityPerKvl(), 1'000'000'000u);
  EXPECT_EQ(chainParams("", 5, 7).minCapacityBytes(), 5u);
  EXPECT_EQ(chainParams("", 5, 7).capacityPerKvl(), 7u);
}

// One row of the admission table. When error is set, the expected fields after it are not
// compared, so rows that fail leave them at zero.
struct GateCase {
  const char* name;
  std::optional<math::Int> stake;
  uint64_t capacity;
  int64_t minFreeDisk;
  uint64_t freeBytes;
  ChainMiningParams params;
  // Expected:
  const char* error;  // nullptr = admitted
  math::Int stakeOut;
  uint64_t capacityOut;
  uint64_t floorOut;
  std::vector<std::string> notes;
};

TEST(GatesTest, AdmissionTable) {
  const uint64_t tb2 = 2'000'000'000'000;
  // At the built-in rate of 1,000,000,000 bytes per KVL, a stake of 1000 KVL covers 10^12 bytes.
  // That is why rows with capacity 0 and 2 TB free end at 1 TB, while the row with 400 GB free
  // ends at 400 GB, the smaller of the two. The row with 1500.9 KVL ends at 1.5 TB because the
  // fraction is dropped.
  const GateCase cases[] = {
      {"stake raised to the floor",
       kvl(999),
       0,
       -1,
       tb2,
       chainParams(),
       nullptr,
       kvl(1000),
       1'000'000'000'000,
       300'000'000'000,
       {"stake raised to the chain floor of 1000000000000000000000 wei"}},
      {"absent stake",
       std::nullopt,
       0,
       -1,
       tb2,
       chainParams(),
       nullptr,
       kvl(1000),
       1'000'000'000'000,
       300'000'000'000,
       {"stake raised to the chain floor of 1000000000000000000000 wei"}},
      {"stake equal to the floor stays",
       kvl(1000),
       0,
       -1,
       tb2,
       chainParams(),
       nullptr,
       kvl(1000),
       1'000'000'000'000,
       300'000'000'000,
       {}},
      {"too little free disk",
       kvl(1000),
       0,
       -1,
       299'999'999'999,
       chainParams(),
       "insufficient free disk: 299999999999 bytes free, 300000000000 required to start mining",
       0,
       0,
       0,
       {}},
      {"free-disk floor raised",
       kvl(1000),
       0,
       100'000'000'000,
       tb2,
       chainParams(),
       nullptr,
       kvl(1000),
       1'000'000'000'000,
       300'000'000'000,
       {"free-disk floor 100000000000 raised to the chain minimum 300000000000"}},
      {"clamped, then beyond the stake",
       kvl(1000),
       5'000'000'000'000,
       -1,
       tb2,
       chainParams(),
       nullptr,
       kvl(1000),
       tb2,
       300'000'000'000,
       {"declared capacity 5000000000000 bytes exceeds the 2000000000000 bytes free on the "
        "volume; clamped to the free disk",
        "declared capacity 2000000000000 exceeds what the stake covers (1000000000000); the "
        "excess earns nothing"}},
      {"floor disabled admits one byte",
       kvl(1000),
       1,
       0,
       10,
       chainParams(),
       nullptr,
       kvl(1000),
       1,
       0,
       {}},
      {"floor disabled: no clamp",
       kvl(1000),
       50,
       0,
       10,
       chainParams(),
       nullptr,
       kvl(1000),
       50,
       0,
       {}},
      {"fractional KVL covers whole KVL only",
       math::Int::fromString("1500900000000000000000").value(),
       0,
       0,
       tb2 * 10,
       chainParams(),
       nullptr,
       math::Int::fromString("1500900000000000000000").value(),
       1'500'000'000'000,
       0,
       {}},
      {"below the chain minimum",
       kvl(1000),
       1'000,
       400,
       tb2,
       chainParams("", 2'000, 0),
       "declared capacity 1000 bytes below the chain minimum 2000",
       0,
       0,
       0,
       {}},
      {"derived from free disk under the cap",
       kvl(1000),
       0,
       -1,
       400'000'000'000,
       chainParams(),
       nullptr,
       kvl(1000),
       400'000'000'000,
       300'000'000'000,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A minFreeDisk of 0 in a row also stands for the disabled floor; -1 leaves the floor on and
    // lets it default to the chain minimum.
    auto r = applyStartupGates(c.stake, c.capacity, c.minFreeDisk, c.minFreeDisk == 0, c.freeBytes,
                               c.params);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->stake, c.stakeOut);
    EXPECT_EQ(r->capacity, c.capacityOut);
    EXPECT_EQ(r->freeDiskFloor, c.floorOut);
    // Compares the order as well as the texts: the clamp note has to precede the stake note, since
    // the latter quotes the clamped figure.
    EXPECT_EQ(r->notes, c.notes);
  }
}

// Covers both ends of the range: an absent, negative or fractional stake gives 0, and a product
// beyond 64 bits gives the maximum.
TEST(GatesTest, CapacityForStake) {
  EXPECT_EQ(capacityForStake(std::nullopt, 1'000), 0u);
  EXPECT_EQ(capacityForStake(kvl(1000), 1'000'000'000), 1'000'000'000'000u);
  // One wei short of 10^18, so it holds zero whole KVL.
  EXPECT_EQ(capacityForStake(math::Int(999'999'999'999'999'999), 1'000), 0u);  // under one KVL
  EXPECT_EQ(capacityForStake(kvl(-5), 1'000), 0u);
  // A rate of 0 gives 0 here; applyStartupGates does not meet this case through ChainMiningParams,
  // whose capacityPerKvl() replaces 0 with the built-in rate.
  EXPECT_EQ(capacityForStake(kvl(1000), 0), 0u);
  EXPECT_EQ(capacityForStake(kvl(1'000'000'000'000), UINT64_MAX), UINT64_MAX);  // saturates
}

TEST(GatesTest, ParamsAnswer) {
  FakeNetwork net;
  net.setMiningParamsJson(
      R"({"min_miner_stake":"5","min_miner_capacity_bytes":7,"reward_capacity_bytes_per_kvl":9,"other":[1]})");
  // The two extra slashes must be trimmed, or the request would not be counted under "/params"
  // below.
  auto p = fetchMiningParams(Context(), net.gatewayUrl() + "//");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->minMinerStake, "5");
  EXPECT_EQ(p->minMinerCapacityBytes, 7u);
  EXPECT_EQ(p->rewardCapacityBytesPerKvl, 9u);
  EXPECT_EQ(net.countRequests(Face::Gateway, "GET", "/params"), 1u);

  // Sizes as quoted texts: the whole answer counts as missing.
  net.setMiningParamsJson(R"({"min_miner_stake":"5","min_miner_capacity_bytes":"7"})");
  auto quoted = fetchMiningParams(Context(), net.gatewayUrl());
  ASSERT_FALSE(quoted.has_value());
  EXPECT_TRUE(quoted.error().text().starts_with("decode params: ")) << quoted.error().text();

  // In turn: an array where an object is wanted, text that is not JSON, a negative size, a
  // fractional size, and a stake given as a number where a string is wanted.
  for (const char* body : {"[]", "nope", R"({"reward_capacity_bytes_per_kvl":-1})",
                           R"({"min_miner_capacity_bytes":1.5})", R"({"min_miner_stake":5})"}) {
    EXPECT_FALSE(decodeMiningParams(body).has_value()) << body;
  }
  // null counts as missing, so it passes where the number 5 was refused.
  EXPECT_TRUE(decodeMiningParams(R"({"min_miner_stake":null})").has_value());

  net.failRoute(Face::Gateway, "GET", "/params", HttpAnswer::text(503, " busy \n"));
  auto down = fetchMiningParams(Context(), net.gatewayUrl());
  ASSERT_FALSE(down.has_value());
  // The reason quoted from the answer is trimmed: " busy \n" appears as "busy".
  EXPECT_EQ(down.error().text(), "GET " + net.gatewayUrl() + "/params: HTTP 503: busy");
}

TEST(GatesTest, ReconnectWindow) {
  EXPECT_TRUE((ReconnectWindow{5s, 60s}.validate().has_value()));
  // Equal bounds are valid and give a constant delay.
  EXPECT_TRUE((ReconnectWindow{5s, 5s}.validate().has_value()));
  EXPECT_EQ((ReconnectWindow{0s, 60s}.validate().error().text()),
            "reconnect initial must be positive, got 0s");
  // A max of -1s is also below the initial 5s, but the sign is checked first, and that is the
  // message expected.
  EXPECT_EQ((ReconnectWindow{5s, -1s}.validate().error().text()),
            "reconnect max must be positive, got -1s");
  EXPECT_EQ((ReconnectWindow{60s, 5s}.validate().error().text()),
            "reconnect max 5s is below initial 1m0s");
}

TEST(GatesTest, RecoverableErrors) {
  EXPECT_FALSE(recoverableChainError(nullptr));
  // "connection refused", "HTTP 503", "timeout" and "EOF" contain none of the fragments listed in
  // recoverableChainError, so they depend on isTransientTxError; the other texts each contain a
  // listed fragment.
  for (const char* text :
       {"connection refused", "GET http://gw/status: HTTP 503: x", "timeout: 15s", "EOF",
        "account sequence mismatch, expected 5, got 4: incorrect account sequence",
        "cooling down after a sequence mismatch: 3m50s left", "GET http://gw/x: HTTP 500: oops",
        "Internal Server Error"}) {
    const Error e(text);
    EXPECT_TRUE(recoverableChainError(&e)) << text;
  }
  for (const char* text : {"GET http://gw/status: HTTP 404: nope", "chain id not found in /status",
                           "decode miner record: bad"}) {
    const Error e(text);
    EXPECT_FALSE(recoverableChainError(&e)) << text;
  }
  // A chain rejection naming a sequence mismatch is retried; another rejection is not.
  const Error mismatch =
      broadcastRejection("H", 32, "account sequence mismatch, expected 3, got 2");
  EXPECT_TRUE(recoverableChainError(&mismatch));
  // The same kind of error as the one above but without a listed fragment, which shows that a
  // rejection by itself is no reason to retry.
  const Error refused = broadcastRejection("H", 1107, "miner is redeeming its stake until unix 9");
  EXPECT_FALSE(recoverableChainError(&refused));
}

TEST(GatesTest, RetryDoublesUpToTheCeiling) {
  LogCapture logs;
  int calls = 0;
  std::vector<std::chrono::nanoseconds> waits;
  auto r = retryChain(
      Context(), "read chain id", 5s, 60s,
      [&]() -> Result<void> {
        // Calls 1 to 7 fail and call 8 succeeds, which makes seven waits and seven log lines.
        if (++calls <= 7) return fail("dial tcp: connection refused");
        return {};
      },
      [&](const Context&, std::chrono::nanoseconds d) -> Result<void> {
        waits.push_back(d);
        return {};
      });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(calls, 8);
  // 40s is more than half of 60s, so the delay jumps to the ceiling instead of reaching 80s, and
  // then stays there.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  ASSERT_EQ(logs.messages().size(), 7u);
  EXPECT_EQ(logs.messages()[0],
            "read chain id: chain unavailable: dial tcp: connection refused; retrying in 5s "
            "(attempt 1)");
  // Index 4 is the fifth failure, the first one to be logged with the delay at its ceiling.
  EXPECT_EQ(logs.messages()[4],
            "read chain id: chain unavailable: dial tcp: connection refused; retrying in 1m0s "
            "(attempt 5)");
}

TEST(GatesTest, RetryEndsOnOtherErrorsAndOnTheContext) {
  int calls = 0;
  const auto noWait = [](const Context&, std::chrono::nanoseconds) -> Result<void> { return {}; };
  auto r = retryChain(
      Context(), "x", 1s, 2s,
      [&]() -> Result<void> {
        ++calls;
        return fail("GET http://gw/status: HTTP 404: no");
      },
      noWait);
  ASSERT_FALSE(r.has_value());
  // A 404 is not recoverable, so op runs once and its error comes back unchanged.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().text(), "GET http://gw/status: HTTP 404: no");

  std::stop_source stop;
  // Stopped before the retry begins. op still runs once and fails with a recoverable error; the
  // wait then fails, and its "context canceled" is returned in place of "connection reset".
  stop.request_stop();
  const Context done(stop.get_token());
  auto canceled = retryChain(
      done, "register miner", 1s, 2s, [] { return Result<void>(fail("connection reset")); },
      [](const Context& c, std::chrono::nanoseconds d) { return waitOrDone(c, d); });
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().text(), "context canceled");
}

TEST(GatesTest, WaitOrDone) {
  FakeClock clock;
  std::stop_source stop;
  const Context ctx(stop.get_token());
  // The clock is advanced after the sleep has begun; an earlier advance would be over before the
  // sleep started, and the test could hang.
  std::thread waker([&] {
    clock.waitForSleepers(1);
    clock.advance(5s);
  });
  EXPECT_TRUE(waitOrDone(ctx, 5s, clock).has_value());
  waker.join();

  std::thread canceler([&] {
    clock.waitForSleepers(1);
    stop.request_stop();
  });
  // The fake clock is not advanced during this hour, so the stop request is what ends the wait.
  auto r = waitOrDone(ctx, 1h, clock);
  canceler.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "context canceled");
}

}  // namespace
}  // namespace korvel::miner
