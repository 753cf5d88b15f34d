/*
 * Tests the genesis file reader and writer together: a full round trip, a file with its optional
 * fields left out, and a table of refused inputs. The refusals compare the whole error text, so
 * rewording a message or changing which check runs first can break them.
 */
#include "testing/devnet/genesis_file.h"

#include <gtest/gtest.h>

namespace korvel::testing {
namespace {

TEST(GenesisFileTest, RendersAndReadsBackTheSameFile) {
  // The app state lists "b" before "a" so that a JSON type that sorts its keys would fail the
  // comparison below. The last block time is 600 seconds after genesis, which moves 22:13:20 to
  // 22:23:20 in the rendered text.
  const GenesisFile file{.genesisTimeUnix = 1'700'000'000,
                         .chainId = "korvel-testnet",
                         .initialHeight = 42,
                         .appState = R"({"storage":{"b":"1","a":[1,2]},"bank":{}})",
                         .lastBlockTimeUnix = 1'700'000'600};
  const std::string text = renderGenesisFile(file);
  // The space after the colon comes from indented output; compact output would not match.
  EXPECT_NE(text.find(R"("genesis_time": "2023-11-14T22:13:20Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("initial_height": "42")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_block_time": "2023-11-14T22:23:20Z")"), std::string::npos) << text;
  auto back = parseGenesisFile(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->genesisTimeUnix, file.genesisTimeUnix);
  EXPECT_EQ(back->chainId, file.chainId);
  EXPECT_EQ(back->initialHeight, 42);
  EXPECT_EQ(back->lastBlockTimeUnix, file.lastBlockTimeUnix);
  EXPECT_EQ(back->appState, file.appState);  // member order kept
  // Rendering the parsed value again must give identical text, which also covers field order and
  // indentation.
  EXPECT_EQ(renderGenesisFile(*back), text);
}

TEST(GenesisFileTest, TakesAFractionOfASecondAndAMissingHeight) {
  auto f = parseGenesisFile(
      R"({"genesis_time":"2023-11-14T22:13:20.123456Z","chain_id":"c","app_state":{}})");
  ASSERT_TRUE(f) << f.error().text();
  // The same second as in the round trip test, since .123456 is dropped.
  EXPECT_EQ(f->genesisTimeUnix, 1'700'000'000);
  EXPECT_EQ(f->initialHeight, 1);
  EXPECT_EQ(f->appState, "{}");
  EXPECT_EQ(f->lastBlockTimeUnix, std::nullopt);  // a file written before the field
  // The absent time must stay absent when written, not turn into a zero or the genesis time.
  EXPECT_EQ(renderGenesisFile(*f).find("last_block_time"), std::string::npos);
}

TEST(GenesisFileTest, RefusesMalformedFiles) {
  // A valid genesis_time member shared by the later cases, so that they get past the time check
  // and reach the one they are meant for.
  const std::string time = R"("genesis_time":"2023-11-14T22:13:20Z")";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[]", "genesis file: not a JSON object"},
      {R"({"chain_id":"c"})", "genesis file: genesis_time is required"},
      {R"({"genesis_time":"2023-11-14 22:13:20","chain_id":"c"})",
       R"(genesis file: genesis_time "2023-11-14 22:13:20" is not an RFC 3339 UTC time)"},
      {R"({"genesis_time":"2023-11-14T22:13:20+01:00","chain_id":"c"})",
       R"(genesis file: genesis_time "2023-11-14T22:13:20+01:00" is not an RFC 3339 UTC time)"},
      {"{" + time + "}", "genesis file: chain_id is required"},
      {"{" + time + R"(,"chain_id":"c","initial_height":5})",
       "genesis file: initial_height must be a decimal string"},
      {"{" + time + R"(,"chain_id":"c","initial_height":"0"})",
       R"(genesis file: initial_height "0" is not a positive decimal number)"},
      {"{" + time + R"(,"chain_id":"c","app_state":[]})",
       "genesis file: app_state must be a JSON object"},
      {"{" + time + R"(,"chain_id":"c","last_block_time":1700000000})",
       "genesis file: last_block_time must be an RFC 3339 UTC time"},
      {"{" + time + R"(,"chain_id":"c","last_block_time":"yesterday"})",
       R"(genesis file: last_block_time "yesterday" is not an RFC 3339 UTC time)"},
      {"{" + time + R"(,"chain_id":"c","last_block_time":"2023-11-14T22:13:19Z"})",
       R"(genesis file: last_block_time "2023-11-14T22:13:19Z" is before genesis_time )"
       R"("2023-11-14T22:13:20Z")"},
  };
  // The input is printed on failure to tell which case broke. An accepted input ends the test at
  // once, because there is no error to read; a wrong message lets the remaining cases run.
  for (const auto& c : cases) {
    auto f = parseGenesisFile(c.text);
    // The last case lies one second before genesis, the smallest step that the order check must
    // refuse.
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvel::testing
