#pragma once
// What a node checks of a signed transaction before its messages run, at mempool admission and
// again at delivery: the account exists, the key is the account's, the sequence is the next
// one, the signature signs the direct sign document for this chain and account number, and a
// fee, when one is paid, is in the chain's denomination, covers the gas limit at the minimum
// gas price and is taken from the account. Then the sequence moves on. These writes stand even
// when a message fails afterwards.

#include <memory>
#include <string>

#include "chain/bank.h"
#include "chain/tx_admission.h"
#include "testing/devnet/node_accounts.h"
#include "testing/gateway_wire/broadcast_check.h"

namespace korvel::testing {

inline constexpr std::string_view kFeeCollector = "fee_collector";

class NodeAnte final : public chain::TxAdmission {
 public:
  NodeAnte(const NodeAccounts& accounts, chain::BankKeeper& bank, std::string chainId,
           std::string denom, std::shared_ptr<const SignedTx> tx)
      : accounts_(accounts),
        bank_(bank),
        chainId_(std::move(chainId)),
        denom_(std::move(denom)),
        tx_(std::move(tx)) {}

  Result<void> admit(const chain::Context& ctx, const chain::AdmissionTx& tx) const override;

 private:
  Result<void> takeFee(const chain::Context& ctx) const;

  const NodeAccounts& accounts_;
  chain::BankKeeper& bank_;
  std::string chainId_;
  std::string denom_;
  std::shared_ptr<const SignedTx> tx_;
};

}  // namespace korvel::testing
