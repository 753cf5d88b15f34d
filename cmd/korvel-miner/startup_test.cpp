/*
 * Checks the start-up helpers through their results alone, without running a daemon. The gateway
 * reads go to a FakeNetwork, where failRoute swaps in the answer for one method and path, so a
 * test can walk through good, odd and failing replies in turn. The order of those swaps matters,
 * since a later request must meet the answer set just before it. The remaining tests feed plain
 * values, a pipe or a counting reader, and pin down precedence, defaults and limits with exact
 * numbers.
 */
#include "cmd/korvel-miner/startup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "testing/fake_network/fake_network.h"

namespace korvel::miner {
namespace startup_test {

using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;

// Whole coins to the 18-decimal base unit the stake is given in: kvl(10) is 10^19.
math::Int kvl(int64_t whole) { return math::Int(whole) * math::Int(10).pow(18); }

TEST(StartupTest, ChainIdScan) {
  const struct {
    const char* body;
    const char* chainId;  // what the chain_id key alone yields
  } cases[] = {
      {R"({"chain_id":"korvel-testnet"})", "korvel-testnet"},
      {R"({"chain_id" : "a b"})", "a b"},
      {R"({"chain_id":""})", ""},
      {R"({"chain_id":7})", ""},  // no quote after the colon
      {R"({"x":1})", ""},
      {R"("chain_id")", ""},
  };
  // The body is printed on a mismatch, since a bare line number would not tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(scanQuotedValue(c.body, "chain_id"), c.chainId) << c.body;
  // Not JSON-aware: the first quote after the colon, wherever it is.
  EXPECT_EQ(scanQuotedValue(R"({"chain_id":7,"next":"v"})", "chain_id"), "next");
}

TEST(StartupTest, FetchChainID) {
  FakeNetwork net("chain-x");
  // All three slashes have to go before "/status" is appended, or the request would miss the
  // route.
  auto id = fetchChainID(Context(), net.gatewayUrl() + "///");
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, "chain-x");

  // An empty chain_id counts as absent and the scan moves on to chainId. Both sit inside "result",
  // which a text scan finds at any depth.
  net.failRoute(Face::Gateway, "GET", "/status",
                HttpAnswer::json(200, R"({"result":{"chain_id":"","chainId":"from-camel"}})"), 1);
  EXPECT_EQ(fetchChainID(Context(), net.gatewayUrl()).value(), "from-camel");

  net.failRoute(Face::Gateway, "GET", "/status", HttpAnswer::json(200, R"({"height":"5"})"), 1);
  EXPECT_EQ(fetchChainID(Context(), net.gatewayUrl()).error().text(),
            "chain id not found in /status");

  // The blanks and line feeds around the body are trimmed before it enters the error text.
  net.failRoute(Face::Gateway, "GET", "/status", HttpAnswer::text(404, "\n 404 page not found\n"),
                1);
  EXPECT_EQ(fetchChainID(Context(), net.gatewayUrl()).error().text(),
            "GET " + net.gatewayUrl() + "/status: HTTP 404: 404 page not found");
}

TEST(StartupTest, HttpGetCutsTheBodyAtOneMiB) {
  FakeNetwork net;
  net.failRoute(Face::Gateway, "GET", "/big",
                HttpAnswer::text(200, std::string(kOneMiB + 10, 'x')));
  // The body is 10 bytes over the limit and is cut without an error, so a caller cannot tell a cut
  // body from one of exactly 1 MiB.
  auto body = httpGet(Context(), net.gatewayUrl() + "/big");
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(body->size(), kOneMiB);
  net.failRoute(Face::Gateway, "GET", "/created", HttpAnswer::text(201, "made"));
  EXPECT_EQ(httpGet(Context(), net.gatewayUrl() + "/created").value(), "made");
}

TEST(StartupTest, RelayAddrs) {
  FakeNetwork net;
  net.setRelayAddrs({"/ip4/1.2.3.4/tcp/4001/p2p/QmA", "/dns4/r.example/tcp/4001/p2p/QmB"});
  EXPECT_EQ(fetchRelayAddrs(Context(), net.gatewayUrl()),
            (std::vector<std::string>{"/ip4/1.2.3.4/tcp/4001/p2p/QmA",
                                      "/dns4/r.example/tcp/4001/p2p/QmB"}));
  // The body holds a well-formed list, so it is the 404 alone that makes the result empty.
  net.failRoute(Face::Gateway, "GET", "/p2p/relay",
                HttpAnswer::json(404, R"({"relay_addrs":["x"]})"), 1);
  EXPECT_TRUE(fetchRelayAddrs(Context(), net.gatewayUrl()).empty());
  // A number where a string belongs yields an empty list, not an error.
  net.failRoute(Face::Gateway, "GET", "/p2p/relay", HttpAnswer::json(200, R"({"relay_addrs":[1]})"),
                1);
  EXPECT_TRUE(fetchRelayAddrs(Context(), net.gatewayUrl()).empty());
  EXPECT_TRUE(fetchRelayAddrs(Context(), "http://127.0.0.1:1").empty());
}

TEST(StartupTest, KeySources) {
  int stdinReads = 0;
  // Builds a reader that counts its calls in stdinReads, which shows later whether standard input
  // was touched.
  const auto line = [&](const char* text) {
    return [&stdinReads, text]() -> Result<std::string> {
      ++stdinReads;
      return std::string(text);
    };
  };
  auto fromStdin = chooseMinerKey(true, line(" 0xabc \n"), "0xflag", "0xenv");
  EXPECT_EQ(fromStdin->key, "0xabc");
  EXPECT_EQ(fromStdin->source, "-key-stdin");
  // An empty line still wins: the other sources are not looked at.
  auto empty = chooseMinerKey(true, line("\n"), "0xflag", "0xenv");
  EXPECT_EQ(empty->key, "");
  EXPECT_EQ(empty->source, "-key-stdin");

  auto flag = chooseMinerKey(false, line("unused"), " 0xflag ", "0xenv");
  EXPECT_EQ(flag->key, "0xflag");
  EXPECT_EQ(flag->source, "-key");
  // A flag of nothing but blanks counts as not given, so the environment is used.
  auto env = chooseMinerKey(false, line("unused"), "   ", " 0xenv\n");
  EXPECT_EQ(env->key, "0xenv");
  EXPECT_EQ(env->source, "MINER_PRIVATE_KEY");
  // The two reads belong to the two calls with keyStdin set; the flag and environment cases left
  // standard input alone.
  EXPECT_EQ(stdinReads, 2);

  // Unlike an empty line, a failed read is an error and yields no key at all.
  auto broken = chooseMinerKey(
      true, []() -> Result<std::string> { return fail("read /dev/stdin: input/output error"); }, "",
      "");
  ASSERT_FALSE(broken.has_value());
}

TEST(StartupTest, ReadLineStopsAtTheFirstLineFeed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "first line\nsecond\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed, the third read below meets the end of input instead of blocking.
  close(fds[1]);
  EXPECT_EQ(readLineFromFd(fds[0]).value(), "first line\n");
  // Passes only if the first call took nothing beyond its line feed; a reader that fetched ahead
  // would have swallowed this line.
  EXPECT_EQ(readLineFromFd(fds[0]).value(), "second\n");
  EXPECT_EQ(readLineFromFd(fds[0]).value(), "");  // the end of input ends the line
  close(fds[0]);
}

// The listen address ":9090" has no host and becomes localhost; one that names a host keeps it,
// so the registered endpoint is always a well-formed URL.
TEST(StartupTest, DefaultEndpoint) {
  const struct {
    const char* addr;
    const char* endpoint;
  } cases[] = {
      {":9090", "http://localhost:9090"},
      {"", "http://localhost"},
      {"127.0.0.1:9090", "http://127.0.0.1:9090"},
      {"miner.example:8080", "http://miner.example:8080"},
      {"[::1]:9090", "http://[::1]:9090"},
      {"0.0.0.0:9090", "http://localhost:9090"},
      {"[::]:9090", "http://localhost:9090"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultEndpoint(c.addr), c.endpoint) << c.addr;
}

TEST(StartupTest, DiskReserve) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // A tenth would be 500,000,000 bytes, below the lower limit, so it is raised to 1 GiB. The next
  // row's tenth lies within the limits, and the one after, 400 GB, is cut to 20 GiB.
  EXPECT_EQ(diskReserveFor(-1, 5'000'000'000), kGiB);
  EXPECT_EQ(diskReserveFor(-1, 50'000'000'000), 5'000'000'000u);
  EXPECT_EQ(diskReserveFor(-1, 4'000'000'000'000), 20 * kGiB);
  // No capacity means no reserve; the 1 GiB minimum does not apply.
  EXPECT_EQ(diskReserveFor(-1, 0), 0u);
  EXPECT_EQ(diskReserveFor(0, 4'000'000'000'000), 0u);
  EXPECT_EQ(diskReserveFor(12345, 0), 12345u);
}

TEST(StartupTest, CapacityBounds) {
  // Zero chain values select defaults: a floor of 300 GB, and a ceiling that works out at 10^9
  // bytes per coin for 1000 coins.
  auto none = capacityBounds(0, 0, kvl(1000), -1, 0);
  EXPECT_EQ(none.floor, 300'000'000'000u);
  EXPECT_EQ(none.ceiling, 1'000'000'000'000u);
  EXPECT_EQ(none.max, 0u);
  // A negative maximum falls back to the capacity flag, 0 means no maximum even with that flag
  // set, and a positive one wins over it.
  EXPECT_EQ(capacityBounds(0, 0, kvl(1000), -1, 500'000'000'000).max, 500'000'000'000u);
  EXPECT_EQ(capacityBounds(0, 0, kvl(1000), 0, 500'000'000'000).max, 0u);
  EXPECT_EQ(capacityBounds(0, 0, kvl(1000), 7, 500'000'000'000).max, 7u);
  // Chain values replace the defaults: 2 bytes per coin times 10 coins gives 20.
  auto chain = capacityBounds(5, 2, kvl(10), -1, 0);
  EXPECT_EQ(chain.floor, 5u);
  EXPECT_EQ(chain.ceiling, 20u);
}

}  // namespace
}  // namespace korvel::miner
