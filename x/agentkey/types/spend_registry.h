#pragma once
// The spend-rule registry: for each message type, how many wei one message spends from an
// agent's allowance, registered by the module that owns the type. It and the hook slots are one
// process-wide object shared by every keeper (AgentKeyWiring::Process()).

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "chain/context.h"
#include "math/int.h"
#include "util/error.h"
#include "x/agentkey/types/hooks.h"

namespace korvel::agentkey {

// Zero means the message spends nothing.
using SpendExtractor =
    std::function<Result<math::Int>(const chain::Context&, const google::protobuf::Message&)>;

class SpendRegistry {
 public:
  // Sealed: 1216; empty owner or no extractor: 1201; a type held by another owner: 1215. The
  // same owner replaces its rule.
  Result<void> Register(std::string_view owner, std::string_view typeUrl, SpendExtractor fn);
  // The rule's answer (run outside the lock), or 1211 wrapped with the type URL.
  Result<math::Int> Extract(const chain::Context& ctx, const google::protobuf::Message& msg) const;
  // Refuses every later registration; lookups go on. Nothing in the modules seals it.
  void Seal();
  // The owner of the type's rule, or empty.
  std::string OwnerOf(std::string_view typeUrl) const;

 private:
  friend class AgentKeyWiring;
  void reset();

  struct Rule {
    std::string owner;
    SpendExtractor fn;
  };
  mutable std::mutex mu_;
  std::map<std::string, Rule, std::less<>> rules_;
  bool sealed_ = false;
};

class AgentKeyWiring {
 public:
  static AgentKeyWiring& Process();
  // Empties the registry and the slots of the process object (test fixtures only).
  static void ResetProcess();

  SpendRegistry& registry() { return registry_; }
  const HookSlots& hooks() const { return hooks_; }
  void SetAllowanceLedger(const AllowanceLedger* ledger) { hooks_.allowanceLedger = ledger; }
  void SetDataScopeResolver(const DataScopeResolver* r) { hooks_.dataScope = r; }
  void SetUploadSessionAuthorizer(const UploadSessionAuthorizer* a) { hooks_.uploadSessions = a; }
  void SetSessionGasGrantRevoker(const SessionGasGrantRevoker* r) { hooks_.sessionGas = r; }

 private:
  SpendRegistry registry_;
  HookSlots hooks_;
};

// The process registry's Register and Extract.
Result<void> RegisterSpendExtractor(std::string_view owner, std::string_view typeUrl,
                                    SpendExtractor fn);
Result<math::Int> ExtractSpend(const chain::Context& ctx, const google::protobuf::Message& msg);

}  // namespace korvel::agentkey
