#pragma once
// Agent-key permission strings: a base, optionally ":" and a scope (for data permissions an
// intent id). A string without ":" is unscoped and applies to every deal.

#include <cstddef>
#include <ranges>
#include <string>
#include <string_view>

namespace korvel::agentkey {

inline constexpr std::string_view kPermWriteData = "write_data";
inline constexpr std::string_view kPermManageData = "manage_data";
inline constexpr std::string_view kPermTransferFunds = "transfer_funds";

inline constexpr size_t kMaxPermissionScopeBytes = 128;

struct PermissionParts {
  std::string base;
  std::string scope;
  bool valid = false;
  bool operator==(const PermissionParts&) const = default;
};

// Cuts at the first ":" (the scope keeps any further ":"). Valid when the base is one of the
// three bases (case-sensitive) and the scope, when there is a ":", is 1 to 128 bytes. An
// invalid string gives empty parts.
PermissionParts SplitPermission(std::string_view permission);

// Whether this one permission lets its key write data for the intent: a valid "write_data",
// unscoped or scoped to exactly this intent id (byte for byte).
bool GrantsWriteDataFor(std::string_view permission, std::string_view intentId);

// The first granting entry decides; invalid entries are skipped.
template <std::ranges::input_range Permissions>
bool HasWriteDataForIntent(const Permissions& permissions, std::string_view intentId) {
  for (const auto& permission : permissions) {
    if (GrantsWriteDataFor(permission, intentId)) return true;
  }
  return false;
}

}  // namespace korvel::agentkey
