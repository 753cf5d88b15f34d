/*
 * Decides whether two account texts name one account by bringing both to a single bech32 spelling.
 * The hex path and the bech32 path end in the same encoder, so the results compare as plain
 * strings. Text that parses as neither form can still match, but only a text equal to it ignoring
 * case.
 */
#include "x/storage/keeper/core/same_owner.h"

#include "chain/address.h"
#include "util/hex.h"
#include "x/storage/keeper/core/text_fold.h"

namespace korvel::storage {
namespace {

// A "0x" hex address as bech32, a bech32 address re-encoded; nothing for anything else.
std::optional<std::string> canonicalAccount(std::string_view text) {
  // Hex is tried first, and its prefix is optional, so 40 bare hex digits are read as hex too.
  if (auto hex = hexAccountToBech32(text)) return *hex;
  if (auto bytes = chain::accAddressFromBech32(text)) return chain::accAddressToBech32(*bytes);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hexAccountToBech32(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.size() != 40) return std::nullopt;
  auto bytes = hexDecode(text);
  if (!bytes) return std::nullopt;
  return chain::accAddressToBech32(*bytes);
}

std::string canonicalBech32OrEmpty(std::string_view text) {
  if (text.empty()) return {};
  auto address = chain::accAddressFromBech32(text);
  if (!address) return {};
  return chain::accAddressToBech32(*address);
}

bool sameOwner(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a == b;
  if (equalFold(a, b)) return true;
  auto ca = canonicalAccount(a);
  auto cb = canonicalAccount(b);
  return ca && cb && *ca == *cb;
}

}  // namespace korvel::storage
