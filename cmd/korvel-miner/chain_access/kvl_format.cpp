/*
 * Turns wei amounts into KVL text and reads amounts that arrive as text, using integer arithmetic
 * throughout so no digit is rounded away.
 */
#include "cmd/korvel-miner/chain_access/kvl_format.h"

#include "cmd/korvel-miner/chain_access/daemon_amount.h"
#include "util/trim.h"

namespace korvel::miner {

namespace {

const math::Int& weiPerKvl() {
  static const math::Int v = math::Int(10).pow(18);
  return v;
}


}  // namespace

std::string formatKVL(const math::Int& wei) {
  // The sign is set aside first, so that division and remainder work on a magnitude.
  const math::Int mag = wei.abs();
  const std::string whole = (mag / weiPerKvl()).toString();
  const math::Int fraction = mag % weiPerKvl();

  std::string out;
  if (wei.isNegative()) out += '-';
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes where a multiple of three digits is left: "1234" gets one at i = 1.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  if (!fraction.isZero()) {
    std::string digits = fraction.toString();
    // Restores leading zeros: 5 * 10^16 gives "50000000000000000" (17 digits), padded to
    // "050000000000000000" and trimmed to "05".
    digits.insert(0, 18 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += " KVL";
  return out;
}

std::optional<math::Int> parseWeiString(std::string_view text) {
  const std::string_view t = trimAsciiSpace(text);
  if (t.empty()) return math::Int(0);
  auto v = parseDaemonAmount(t);
  if (!v) return std::nullopt;
  return *v;
}

std::string formatWeiString(std::string_view text) {
  if (auto v = parseWeiString(text)) return formatKVL(*v);
  return std::string(trimAsciiSpace(text)) + " wei (unparsable)";
}

}  // namespace korvel::miner
