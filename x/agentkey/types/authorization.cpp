/*
 * Decides whether a message may run under an agent key's grant. Accept compares the message's type
 * with the record, then passes the allowance id and message to the ledger in the process-wide
 * wiring, which must be set before a grant is used.
 */
#include "x/agentkey/types/authorization.h"

#include "chain/errors.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/spend_registry.h"

namespace korvel::agentkey {

Result<chain::AcceptResponse> KorvelSpendAuthorization::Accept(const chain::Context& ctx,
                                                               const chain::Message& msg) const {
  const std::string url = chain::typeUrlOf(msg);
  // Checked before the ledger is called, so a message outside the grant charges nothing.
  if (!record_.msg_type_url().empty() && record_.msg_type_url() != url) {
    return fail(chain::wrap(chain::kErrUnknownAuthorizationType, url));
  }
  const AllowanceLedger* ledger = AgentKeyWiring::Process().hooks().allowanceLedger;
  if (ledger == nullptr) return fail(chain::wrap(ErrInvalidRequest, "allowance ledger is not wired"));
  if (auto r = ledger->SpendForAuthz(ctx, record_.allowance_id(), msg); !r) {
    return fail(r.error());
  }
  return chain::AcceptResponse{.accept = true, .remove = false, .updated = nullptr};
}

Result<void> KorvelSpendAuthorization::ValidateBasic() const {
  if (record_.allowance_id().empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "allowance_id is required"));
  }
  return {};
}

std::unique_ptr<chain::Authorization> MakeKorvelSpendAuthorization(const chain::Message& record) {
  v1::KorvelSpendAuthorization typed;
  // Protobuf's CopyFrom needs the same message type on both sides, so record must be a
  // KorvelSpendAuthorization.
  typed.CopyFrom(record);
  return std::make_unique<KorvelSpendAuthorization>(std::move(typed));
}

}  // namespace korvel::agentkey
