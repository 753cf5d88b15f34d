/*
 * Parses the texts of a token transfer into checked values: a contract address in one normal
 * spelling, a positive amount and a recipient. Failures come back as ErrInvalidRequest, and
 * malformed addresses and amounts are quoted as the caller wrote them.
 */
#include "x/agentkey/types/token_text.h"

#include <algorithm>

#include "chain/address.h"
#include "chain/errors.h"
#include "config/address.h"
#include "util/hex.h"
#include "util/quote.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey {

namespace {

// A fixed set of characters, independent of the locale, and well defined for negative char values,
// unlike std::isspace.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// Spellings that differ only in prefix or letter case come out as one text, so results can be
// compared as strings.
Result<std::string> NormalizeTokenAddress(std::string_view text) {
  auto address = parseEthAddress(text);
  if (!address) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid token address {}", quote(text)));
  }
  return "0x" + hexEncode(*address);
}

// " 15\n" is trimmed to "15" and gives 15; "0" parses but is refused as not positive.
Result<math::Int> ParseTokenAmount(std::string_view text) {
  const std::string_view digits = trimmed(text);
  auto amount = math::Int::fromString(digits);
  if (!amount) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid token amount {}", quote(text)));
  }
  if (!amount->isPositive()) {
    return fail(chain::wrap(ErrInvalidRequest, "token amount must be positive"));
  }
  return amount;
}

Result<EthAddress> ParseRecipient(std::string_view text) {
  EthAddress address{};
  if (auto hex = parseEthAddress(text)) {
    address = *hex;
  } else {
    // Bech32 puts "1" between the prefix and the data, so this test turns away accounts of other
    // prefixes before decoding.
    const std::string bechPrefix = std::string(chain::kAccountPrefix) + "1";
    if (!text.starts_with(bechPrefix)) {
      return fail(chain::wrapf(ErrInvalidRequest, "invalid recipient address {}", quote(text)));
    }
    auto legacy = config::Bech32ToLegacyAddress(text);
    if (!legacy) {
      return fail(chain::wrapf(ErrInvalidRequest, "invalid recipient: {}", legacy.error().text()));
    }
    address = *parseEthAddress(*legacy);
  }
  // Placed after both branches so that a bech32 spelling of the zero address is refused as well as
  // the hex one.
  if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) {
    return fail(chain::wrap(ErrInvalidRequest, "recipient must not be the zero address"));
  }
  return address;
}

}  // namespace korvel::agentkey
