#pragma once
// The storage module's rules for transactions a miner sends without a fee, for the host's
// admission path. Duty transactions (delete confirmations, repair claims and completions)
// reserve one of the signer's two pending fee-free slots at mempool admission only, so the
// reservation goes with the check state once the transaction is included or dropped; each must
// also pass its precheck first (the handler would accept it for that miner). Proofs and
// announcements draw on the miner's per-epoch free quotas at admission and again at delivery,
// where the count stays. Any other message makes a fee-free transaction pay.

#include "chain/tx_admission.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

class StorageFeeExemption final : public chain::TxAdmission {
 public:
  explicit StorageFeeExemption(Keeper keeper) : keeper_(std::move(keeper)) {}

  Result<void> admit(const chain::Context& ctx, const chain::AdmissionTx& tx) const override;

 private:
  Keeper keeper_;
};

}  // namespace korvel::storage
