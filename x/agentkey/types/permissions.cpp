/*
 * Parses one permission string and tests it for writing to an intent. Both steps work on that
 * single string; going through a key's list is left to the callers.
 */
#include "x/agentkey/types/permissions.h"

namespace korvel::agentkey {

PermissionParts SplitPermission(std::string_view permission) {
  size_t colon = permission.find(':');
  // Without a colon the position is npos, and substr then yields the whole string.
  std::string_view base = permission.substr(0, colon);
  std::string_view scope =
      colon == std::string_view::npos ? std::string_view() : permission.substr(colon + 1);
  bool knownBase = base == kPermWriteData || base == kPermManageData || base == kPermTransferFunds;
  // The colon decides, not the empty scope: "write_data" is unlimited, but "write_data:" is
  // invalid and must not pass as unlimited.
  bool scopeOk = colon == std::string_view::npos ||
                 (!scope.empty() && scope.size() <= kMaxPermissionScopeBytes);
  if (!knownBase || !scopeOk) return {};
  return {std::string(base), std::string(scope), true};
}

bool GrantsWriteDataFor(std::string_view permission, std::string_view intentId) {
  PermissionParts parts = SplitPermission(permission);
  return parts.valid && parts.base == kPermWriteData &&
         (parts.scope.empty() || parts.scope == intentId);
}

}  // namespace korvel::agentkey
