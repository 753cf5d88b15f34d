/*
 * Decides whether a transaction sent without a fee may be admitted. A paying transaction passes at
 * once; otherwise the messages are taken in order, and each must be of an exempt type and satisfy
 * the quota or precheck for that type, the first failure refusing the whole transaction. Signers
 * of duty messages are gathered on the way and get their slots reserved only after the loop, and
 * only when the call is a mempool check.
 */
#include "x/storage/fee_exemption.h"

#include <set>
#include <string>

#include "chain/errors.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/storage/keeper/core/duty_reservations.h"
#include "x/storage/keeper/deals/delete_task_handlers.h"
#include "x/storage/keeper/repair/maintenance_precheck.h"
#include "x/storage/keeper/supervision/free_quotas.h"

namespace korvel::storage {

namespace {

// Compares descriptor pointers, so it matches the exact message type and the static_cast is valid.
// A mismatch gives null, which lets admit chain these calls as a type switch. The message itself
// must not be null.
template <class M>
const M* as(const google::protobuf::Message* m) {
  return m->GetDescriptor() == M::descriptor() ? static_cast<const M*>(m) : nullptr;
}

}  // namespace

Result<void> StorageFeeExemption::admit(const chain::Context& ctx,
                                        const chain::AdmissionTx& tx) const {
  if (!tx.feeFree) return {};
  std::set<std::string> dutySigners;  // in order, so reservations are made deterministically
  for (size_t i = 0; i < tx.msgs.size(); ++i) {
    const google::protobuf::Message* msg = tx.msgs[i];
    if (const auto* m = as<v1::MsgSubmitProof>(msg)) {
      // Drawn once per message, so a transaction with three proofs uses three attempts.
      if (auto r = ConsumeFreeProofAttempt(keeper_, ctx, m->signer()); !r) return r;
    } else if (const auto* m = as<v1::MsgAnnounceProvider>(msg)) {
      if (auto r = ConsumeFreeAnnounceAttempt(keeper_, ctx, m->signer()); !r) return r;
    } else if (const auto* m = as<v1::MsgCompleteDelete>(msg)) {
      if (!DeleteCompleteExemptPrecheck(keeper_, ctx, m->task_id(), m->signer())) {
        return fail(chain::wrapf(chain::kErrInsufficientFee,
                                 "delete task {} cannot be completed by {} without a fee",
                                 m->task_id(), m->signer()));
      }
      // The set keeps one entry per signer, so several duty messages from one miner in a single
      // transaction take one slot, not several.
      dutySigners.insert(m->signer());
    } else if (const auto* m = as<v1::MsgClaimRepair>(msg)) {
      if (!RepairClaimExemptPrecheck(keeper_, ctx, m->task_id(), m->signer())) {
        return fail(chain::wrapf(chain::kErrInsufficientFee,
                                 "repair task {} cannot be claimed by {} without a fee",
                                 m->task_id(), m->signer()));
      }
      dutySigners.insert(m->signer());
    } else if (const auto* m = as<v1::MsgCompleteRepair>(msg)) {
      if (!RepairCompleteExemptPrecheck(keeper_, ctx, m->task_id(), m->signer())) {
        return fail(chain::wrapf(chain::kErrInsufficientFee,
                                 "repair task {} cannot be completed by {} without a fee",
                                 m->task_id(), m->signer()));
      }
      dutySigners.insert(m->signer());
    } else {
      return fail(chain::wrapf(chain::kErrInsufficientFee, "message {} ({}) is not fee-exempt", i,
                               msg->GetDescriptor()->full_name()));
    }
  }
  if (!tx.checkOnly) return {};
  for (const std::string& signer : dutySigners) {
    // Reached only when the loop has accepted each message, so a refusal there reserves nothing.
    if (auto r = ReservePendingFreeDutyTx(keeper_, ctx, signer); !r) return r;
  }
  return {};
}

}  // namespace korvel::storage
