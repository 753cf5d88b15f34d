#pragma once
// The slots through which the agent-key module reaches code the host wires in after the modules
// are built: the spend check itself, and the storage module's data scope, upload sessions and
// session gas grants.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "chain/context.h"
#include "util/error.h"

namespace korvel::agentkey {

class AllowanceLedger {
 public:
  virtual ~AllowanceLedger() = default;
  virtual Result<void> SpendForAuthz(const chain::Context& ctx, std::string_view allowanceId,
                                     const google::protobuf::Message& msg) const = 0;
};

struct IntentScopeAnswer {
  std::string owner;
  std::string collectionId;
  bool found = false;
};

struct ShareIntentsAnswer {
  std::vector<std::string> intentIds;
  std::optional<Error> error;  // with the ids collected before it
};

class DataScopeResolver {
 public:
  virtual ~DataScopeResolver() = default;
  virtual IntentScopeAnswer IntentScope(const chain::Context& ctx,
                                        std::string_view intentId) const = 0;
  virtual ShareIntentsAnswer ShareIntents(const chain::Context& ctx,
                                          std::string_view shareId) const = 0;
};

class UploadSessionAuthorizer {
 public:
  virtual ~UploadSessionAuthorizer() = default;
  virtual Result<void> AuthorizeUploadSession(const chain::Context& ctx,
                                              std::string_view sessionId, std::string_view master,
                                              std::string_view agent) const = 0;
  virtual Result<bool> UploadSessionChargesAllowance(const chain::Context& ctx,
                                                     std::string_view sessionId) const = 0;
};

class SessionGasGrantRevoker {
 public:
  virtual ~SessionGasGrantRevoker() = default;
  // The count reached travels with an error.
  struct Answer {
    uint64_t count = 0;
    std::optional<Error> error;
  };
  virtual Answer RevokeSessionGasGrantsForAgent(const chain::Context& ctx,
                                                std::string_view agent) const = 0;
};

// The four slots, empty at start; the host sets them while it wires the modules, before any
// message runs, and they are only read afterwards.
struct HookSlots {
  const AllowanceLedger* allowanceLedger = nullptr;
  const DataScopeResolver* dataScope = nullptr;
  const UploadSessionAuthorizer* uploadSessions = nullptr;
  const SessionGasGrantRevoker* sessionGas = nullptr;
};

// The module's own entries to the session hooks. Empty authorizer slot: 1205 wrapped "upload
// session authorizer is not wired"; empty revoker slot: count 0 and no error.
Result<void> AuthorizeUploadSession(const chain::Context& ctx, std::string_view sessionId,
                                    std::string_view master, std::string_view agent);
Result<bool> UploadSessionChargesAllowance(const chain::Context& ctx, std::string_view sessionId);
SessionGasGrantRevoker::Answer RevokeSessionGasGrantsForAgent(const chain::Context& ctx,
                                                              std::string_view agent);

// The message's session_id when its type has one, else empty.
std::string UploadSessionIDOf(const google::protobuf::Message& msg);

}  // namespace korvel::agentkey
