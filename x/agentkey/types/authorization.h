#pragma once
// KorvelSpendAuthorization: the grant an agent key acts under. It covers one message type (or
// every type when its URL is empty) and never runs out by use; the limits live in the key's
// allowance, which the allowance-ledger hook checks and charges.

#include <memory>

#include "chain/authz.h"
#include "korvel/agentkey/v1/authz.pb.h"

namespace korvel::agentkey {

class KorvelSpendAuthorization final : public chain::Authorization {
 public:
  explicit KorvelSpendAuthorization(v1::KorvelSpendAuthorization record)
      : record_(std::move(record)) {}

  std::string MsgTypeURL() const override { return record_.msg_type_url(); }
  // Another type than the grant's: the platform's unknown-authorization-type error; no ledger
  // wired: 1201; otherwise the ledger's answer, and on success accept with the grant kept.
  Result<chain::AcceptResponse> Accept(const chain::Context& ctx,
                                       const chain::Message& msg) const override;
  // An empty allowance_id: 1201.
  Result<void> ValidateBasic() const override;
  const chain::Message& record() const override { return record_; }

 private:
  v1::KorvelSpendAuthorization record_;
};

// The behaviour the host registers with the authorization keeper for the record type.
std::unique_ptr<chain::Authorization> MakeKorvelSpendAuthorization(const chain::Message& record);

}  // namespace korvel::agentkey
