/*
 * Keeps one spend rule per message type and runs it to price a message. Modules register rules
 * through the process-wide object, the first owner of a type keeps it, and Extract finds the rule
 * by the message's type URL. The mutex guards the rule map and the sealed flag, but not the
 * running of a rule.
 */
#include "x/agentkey/types/spend_registry.h"

#include "chain/codec.h"
#include "chain/errors.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey {

Result<void> SpendRegistry::Register(std::string_view owner, std::string_view typeUrl,
                                     SpendExtractor fn) {
  std::lock_guard lock(mu_);
  // Tested first, so after sealing even the owner can no longer replace its rule.
  if (sealed_) return fail(chain::wrap(ErrSpendRegistrySealed, typeUrl));
  if (owner.empty()) {
    return fail(chain::wrapf(ErrInvalidRequest, "spend rule for {} has no owner", typeUrl));
  }
  if (!fn) return fail(chain::wrapf(ErrInvalidRequest, "spend rule for {} is nil", typeUrl));
  auto it = rules_.find(typeUrl);
  if (it != rules_.end() && it->second.owner != owner) {
    return fail(chain::wrapf(ErrSpendRuleOwned, "{} is owned by {}, not {}", typeUrl,
                             it->second.owner, owner));
  }
  // Reached for a new type or for the same owner, so overwriting never takes a rule from another
  // module.
  rules_.insert_or_assign(std::string(typeUrl), Rule{std::string(owner), std::move(fn)});
  return {};
}

Result<math::Int> SpendRegistry::Extract(const chain::Context& ctx,
                                         const google::protobuf::Message& msg) const {
  const std::string url = chain::typeUrlOf(msg);
  // The rule is copied under the lock and called after its release. The mutex is not recursive, so
  // a rule that calls ExtractSpend itself would otherwise lock it twice.
  SpendExtractor fn;
  {
    std::lock_guard lock(mu_);
    auto it = rules_.find(url);
    if (it != rules_.end()) fn = it->second.fn;
  }
  // Register refuses empty functions, so an empty fn here means that no rule was found.
  if (!fn) return fail(chain::wrap(ErrNoSpendRule, url));
  return fn(ctx, msg);
}

void SpendRegistry::Seal() {
  std::lock_guard lock(mu_);
  sealed_ = true;
}

std::string SpendRegistry::OwnerOf(std::string_view typeUrl) const {
  std::lock_guard lock(mu_);
  auto it = rules_.find(typeUrl);
  return it == rules_.end() ? std::string() : it->second.owner;
}

void SpendRegistry::reset() {
  std::lock_guard lock(mu_);
  rules_.clear();
  sealed_ = false;
}

AgentKeyWiring& AgentKeyWiring::Process() {
  static AgentKeyWiring wiring;
  return wiring;
}

void AgentKeyWiring::ResetProcess() {
  AgentKeyWiring& w = Process();
  // The registry is cleared in place because its mutex makes it unassignable; the hook slots are
  // simply replaced.
  w.registry_.reset();
  w.hooks_ = HookSlots{};
}

Result<void> RegisterSpendExtractor(std::string_view owner, std::string_view typeUrl,
                                    SpendExtractor fn) {
  return AgentKeyWiring::Process().registry().Register(owner, typeUrl, std::move(fn));
}

Result<math::Int> ExtractSpend(const chain::Context& ctx, const google::protobuf::Message& msg) {
  return AgentKeyWiring::Process().registry().Extract(ctx, msg);
}

}  // namespace korvel::agentkey
