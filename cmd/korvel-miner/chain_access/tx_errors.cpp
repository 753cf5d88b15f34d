/*
 * Builds the typed error for a broadcast the chain refused and sorts errors for the retry rules.
 * The classifiers look for the typed BroadcastRejection first where a code or the mere fact of a
 * rejection decides, and otherwise search the error's text. Text searches for transient faults run
 * on a lowercased copy with the URLs taken out, while the sequence search reads the text as it
 * stands.
 */
#include "cmd/korvel-miner/chain_access/tx_errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace korvel::miner {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Drops every "http://…" or "https://…" up to the next blank or quote.
std::string withoutUrls(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // npos is the largest size_t, so min gives the nearer of the two schemes and yields npos only
    // when neither is found.
    const size_t at = std::min(text.find("http://", i), text.find("https://", i));
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '"' && text[end] != '\'' &&
           text[end] != '\t' && text[end] != '\n') {
      ++end;
    }
    out.append("<url>");
    i = end;
  }
  return out;
}

}  // namespace

Error broadcastRejection(std::string hash, uint32_t code, std::string log) {
  // The text is formatted before hash and log are moved into the detail below; after the moves
  // their contents could not be relied on.
  std::string text = log.empty()
                         ? fmt::format("broadcast rejected (tx={} code={})", hash, code)
                         : fmt::format("broadcast rejected (tx={} code={}): {}", hash, code, log);
  BroadcastRejection d;
  d.hash = std::move(hash);
  d.code = code;
  d.log = std::move(log);
  return Error::typed(std::move(text), std::move(d));
}

const std::regex& sequenceMismatchPattern() {
  static const std::regex re("expected ([0-9]+), got");
  return re;
}

bool isOutOfGasReport(const Error& err) {
  // A rejection with another code is not ruled out here: its text includes the log, so "out of
  // gas" in the log still counts.
  if (const auto* r = err.find<BroadcastRejection>(); r != nullptr && r->code == 11) return true;
  return lower(err.text()).find("out of gas") != std::string::npos;
}

bool isTransientTxError(const Error& err) {
  // This test has to come before the text search, because a rejection's log can contain words from
  // the table, as in "timeout waiting for tx".
  if (err.find<BroadcastRejection>() != nullptr) return false;
  static constexpr std::array<std::string_view, 14> kTransient = {"502",
                                                                  "503",
                                                                  "504",
                                                                  "bad gateway",
                                                                  "gateway timeout",
                                                                  "service unavailable",
                                                                  "timeout",
                                                                  "timed out",
                                                                  "connection refused",
                                                                  "connection reset",
                                                                  "eof",
                                                                  "no such host",
                                                                  "network is unreachable",
                                                                  "tls handshake"};
  // Lowercasing first matches the table's spelling and also lets withoutUrls recognise a scheme
  // written in capitals.
  const std::string text = withoutUrls(lower(err.text()));
  return std::any_of(kTransient.begin(), kTransient.end(),
                     [&](std::string_view s) { return text.find(s) != std::string::npos; });
}

std::optional<uint64_t> expectedSequenceFromError(const Error& err) {
  std::smatch m;
  const std::string& text = err.text();
  if (!std::regex_search(text, m, sequenceMismatchPattern())) return std::nullopt;
  uint64_t v = 0;
  const std::string digits = m[1].str();
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The pattern admits digits of any length, so the number may not fit. 99999999999999999999
  // exceeds the uint64_t maximum of 18446744073709551615, and the answer is then nullopt, not a
  // clipped value.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace korvel::miner
