/*
 * Converts between a genesis file's JSON text and a GenesisFile. Parsing checks one field after
 * another and returns at the first failure, so a caller gets either a complete value or one error
 * that starts with "genesis file". The two helpers turn time and height text into numbers and name
 * just the field; the parser adds the prefix. Rendering writes the same fields back in a fixed
 * order, and the ordered JSON type keeps the members of the app state in their given order both
 * ways.
 */
#include "testing/devnet/genesis_file.h"

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "util/quote.h"
#include "util/rfc3339.h"

namespace korvel::testing {

namespace {

using nlohmann::ordered_json;

// "YYYY-MM-DDTHH:MM:SS", an optional fraction (dropped), then "Z".
Result<int64_t> parseRfc3339(std::string_view field, const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // strptime returns the first unread character, or null on a mismatch. For "22:13:20.123456Z" it
  // stops at the dot, and the loop moves on to "Z".
  if (end != nullptr && *end == '.') {
    ++end;
    while (*end >= '0' && *end <= '9') ++end;
  }
  // The null test comes first because a string_view must not be built from null. An offset such as
  // "+01:00" is left unread and refused here.
  if (end == nullptr || std::string_view(end) != "Z") {
    return failf("{} {} is not an RFC 3339 UTC time", field, quote(text));
  }
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

Result<int64_t> parseHeight(const ordered_json& value) {
  if (!value.is_string()) return fail("initial_height must be a decimal string");
  const std::string& text = value.get_ref<const std::string&>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first non-digit, so "42x" is caught by the end check, a value beyond
  // int64_t by ec, and "0" or "-3" by the lower bound.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return failf("initial_height {} is not a positive decimal number", quote(text));
  }
  return n;
}

}  // namespace

Result<GenesisFile> parseGenesisFile(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  auto doc = ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("genesis file: not a JSON object");
  auto context = [](const Error& e) { return wrap(e, "genesis file"); };
  GenesisFile file;
  if (!doc.contains("genesis_time") || !doc["genesis_time"].is_string()) {
    return fail("genesis file: genesis_time is required");
  }
  auto time = parseRfc3339("genesis_time", doc["genesis_time"].get<std::string>());
  if (!time) return fail(context(time.error()));
  file.genesisTimeUnix = *time;
  if (doc.contains("last_block_time")) {
    if (!doc["last_block_time"].is_string()) {
      return fail("genesis file: last_block_time must be an RFC 3339 UTC time");
    }
    auto last = parseRfc3339("last_block_time", doc["last_block_time"].get<std::string>());
    if (!last) return fail(context(last.error()));
    // Equal times pass: a chain may have stopped at its genesis time.
    if (*last < file.genesisTimeUnix) {
      return failf("genesis file: last_block_time {} is before genesis_time {}",
                   quote(doc["last_block_time"].get<std::string>()),
                   quote(doc["genesis_time"].get<std::string>()));
    }
    file.lastBlockTimeUnix = *last;
  }
  // The order matters: operator[] would insert a missing key as null, and get_ref throws on a
  // value that is not a string.
  if (!doc.contains("chain_id") || !doc["chain_id"].is_string() ||
      doc["chain_id"].get_ref<const std::string&>().empty()) {
    return fail("genesis file: chain_id is required");
  }
  file.chainId = doc["chain_id"].get<std::string>();
  if (doc.contains("initial_height")) {
    auto height = parseHeight(doc["initial_height"]);
    if (!height) return fail(context(height.error()));
    file.initialHeight = *height;
  }
  // A missing app_state becomes {}, while an explicit null is kept and refused below.
  const ordered_json app = doc.value("app_state", ordered_json::object());
  if (!app.is_object()) return fail("genesis file: app_state must be a JSON object");
  file.appState = app.dump();
  return file;
}

std::string renderGenesisFile(const GenesisFile& file) {
  ordered_json doc;
  doc["genesis_time"] = rfc3339Utc(file.genesisTimeUnix);
  doc["chain_id"] = file.chainId;
  doc["initial_height"] = std::to_string(file.initialHeight);
  if (file.lastBlockTimeUnix) doc["last_block_time"] = rfc3339Utc(*file.lastBlockTimeUnix);
  // This parse throws on malformed text, so a non-empty appState must be valid JSON.
  doc["app_state"] = ordered_json::parse(file.appState.empty() ? "{}" : file.appState);
  return doc.dump(2) + "\n";
}

}  // namespace korvel::testing
