/*
 * Decides whether an agent key's permission strings let it send a message, from a fixed table of
 * tiers and message type URLs. AuthorizeMessage finds the tier of the message's URL in a reverse
 * map, then looks for a permission of that tier whose scope fits the message's intent. A URL
 * outside the table is refused whatever the key holds. The tables are built on first use and stay
 * unchanged, so the span handed out by PermissionTiers remains valid.
 */
#include "x/agentkey/types/message_permissions.h"

#include <algorithm>
#include <map>
#include <set>

#include "chain/codec.h"
#include "chain/errors.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/message_fields.h"
#include "x/agentkey/types/permissions.h"

namespace korvel::agentkey {
namespace {

std::string storageUrl(std::string_view name) { return "/korvel.storage.v1." + std::string(name); }

const std::vector<PermissionTier>& tiers() {
  static const std::vector<PermissionTier> table = {
      {kPermWriteData,
       {storageUrl("MsgCreateIntent"), storageUrl("MsgBatchCommit"),
        storageUrl("MsgReassignShards"), storageUrl("MsgFinalizeDeal"),
        storageUrl("MsgPutKeyEnvelope"), storageUrl("MsgRevokeShare"),
        storageUrl("MsgCloseUploadSession")}},
      {kPermManageData,
       {storageUrl("MsgRenewDeal"), storageUrl("MsgTerminateDeal"),
        storageUrl("MsgTransferIntent"), storageUrl("MsgCreateCollection"),
        storageUrl("MsgAppendRecord"), storageUrl("MsgRemoveRecord")}},
      {kPermTransferFunds,
       {"/cosmos.bank.v1beta1.MsgSend", "/korvel.agentkey.v1.MsgTransferToken"}},
  };
  return table;
}

// Built once on first use (a function-local static is initialised exactly once).
const std::map<std::string, std::string, std::less<>>& permissionMap() {
  // The transparent comparator lets find take a string_view without building a string. emplace
  // keeps the first entry for a URL, so each URL must stand in one tier only.
  static const auto map = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const auto& tier : tiers()) {
      for (const auto& url : tier.typeUrls) m.emplace(url, std::string(tier.name));
    }
    return m;
  }();
  return map;
}

// A type of a tier that is missing from this set, such as MsgCreateIntent, can be sent only with
// an unscoped permission.
bool intentScoped(std::string_view typeUrl) {
  static const std::set<std::string, std::less<>> scoped = {
      storageUrl("MsgTransferIntent"), storageUrl("MsgPutKeyEnvelope"),
      storageUrl("MsgRenewDeal"),      storageUrl("MsgFinalizeDeal"),
      storageUrl("MsgBatchCommit"),    storageUrl("MsgTerminateDeal"),
      storageUrl("MsgReassignShards"),
  };
  return scoped.contains(typeUrl);
}

}  // namespace

std::span<const PermissionTier> PermissionTiers() { return tiers(); }

std::optional<std::string> MessagePermissionOf(std::string_view typeUrl) {
  const auto& map = permissionMap();
  auto it = map.find(typeUrl);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MessagePermission(const google::protobuf::Message& msg) {
  return MessagePermissionOf(chain::typeUrlOf(msg));
}

std::vector<std::string> GrantableMessageTypes(std::span<const std::string> permissions) {
  std::set<std::string, std::less<>> named;
  for (const auto& p : permissions) {
    PermissionParts parts = SplitPermission(p);
    // The scope is ignored here: "write_data:i1" brings in the whole tier, including types that
    // AuthorizeMessage would refuse under that scope.
    if (parts.valid) named.insert(parts.base);
  }
  std::vector<std::string> out;
  // Walking the table and not the permissions makes the order of the result independent of the
  // order of the input.
  for (const auto& tier : tiers()) {
    if (!named.contains(tier.name)) continue;
    for (const auto& url : tier.typeUrls) {
      if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
    }
  }
  return out;
}

std::string intentScope(const google::protobuf::Message& msg) {
  // The type is tested before the field, because a message outside the set may also carry an
  // intent_id.
  if (!intentScoped(chain::typeUrlOf(msg))) return {};
  return textField(msg, "intent_id").value_or(std::string());
}

Result<void> AuthorizeMessage(std::span<const std::string> permissions,
                              const google::protobuf::Message& msg) {
  const std::string url = chain::typeUrlOf(msg);
  auto tier = MessagePermissionOf(url);
  if (!tier) {
    return fail(chain::wrapf(ErrPermissionDenied, "message type not grantable to agent keys: {}", url));
  }
  const std::string intent = intentScope(msg);
  // The entries are alternatives, so one that is invalid, of another tier or scoped to another
  // intent is passed over and the search goes on.
  for (const auto& p : permissions) {
    PermissionParts parts = SplitPermission(p);
    if (!parts.valid || parts.base != *tier) continue;
    if (parts.scope.empty()) return {};
    // The scope is not empty at this point. "write_data:a" allows MsgFinalizeDeal for intent "a",
    // but neither the same message for "b" nor MsgCreateIntent, whose intent is always empty here.
    if (!intent.empty() && intent == parts.scope) return {};
  }
  return fail(chain::wrapf(ErrPermissionDenied, "missing {} for {}", *tier, url));
}

}  // namespace korvel::agentkey
