/*
 * Runs a table of ids through the parser and compares the number, or its absence, for each,
 * printing the id on a mismatch.
 */
#include "x/storage/keeper/genesis/genesis_session_number.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::storage {
namespace {

TEST(GenesisSessionNumberTest, ReadsTheNumberAfterThePrefix) {
  struct Case {
    std::string id;
    std::optional<uint64_t> number;
  };
  const Case cases[] = {
      {"session_1", 1},
      {"session_0", 0},
      {"session_007", 7},
      {"session_ 12", 12},
      {"session_\t\v\f\r 12", 12},
      {"session_\u00a0\u300012", 12},      // Unicode spaces count too
      {"session_\u200b12", std::nullopt},  // a zero-width space is not white space
      {"session_\n12", std::nullopt},      // a line break ends the scan
      {"session_ \r\n12", std::nullopt},
      {"session_12abc", 12},
      {"session_12 34", 12},
      {"session_18446744073709551614", 18446744073709551614ull},
      {"session_18446744073709551615", 18446744073709551615ull},
      {"session_18446744073709551616", std::nullopt},
      {"session_99999999999999999999999", std::nullopt},
      {"session_", std::nullopt},
      {"session_abc", std::nullopt},
      {"session_-1", std::nullopt},
      {"session_+1", std::nullopt},
      {"Session_1", std::nullopt},
      {" session_1", std::nullopt},
      {"sess_1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseGenesisSessionNumber(c.id), c.number) << c.id;
  }
}

}  // namespace
}  // namespace korvel::storage
