/*
 * Gathers the addresses of the module's registered errors in one ordered table, which serves both
 * the full listing and the lookup by code. A new error has to be added here as well as declared,
 * or neither will find it.
 */
#include "x/storage/types/errors.h"

#include <array>

namespace korvel::storage {

namespace {

// The size is written out by hand: a count larger than the list would leave null entries at the
// end, which the lookup would dereference.
const std::array<const RegisteredError*, 30>& table() {
  static const std::array<const RegisteredError*, 30> errors = {
      &ErrInvalidSigner,
      &ErrInvalidRequest,
      &ErrIntentNotFound,
      &ErrInvalidIntentState,
      &ErrIntentExpired,
      &ErrInsufficientFunds,
      &ErrMinerNotFound,
      &ErrInvalidMinerState,
      &ErrInsufficientStake,
      &ErrInvalidReceipt,
      &ErrDealNotCommitted,
      &ErrInvalidClientSignature,
      &ErrInvalidAccountNonce,
      &ErrCollectionNotFound,
      &ErrRecordNotFound,
      &ErrShareNotFound,
      &ErrFreeProofQuotaExhausted,
      &ErrActiveEnvelopeExists,
      &ErrDataKeyHashMismatch,
      &ErrSolvencyMismatch,
      &ErrKeyEnvelopeQueryScope,
      &ErrFreeAnnounceQuotaExhausted,
      &ErrTooManyPendingDutyTxs,
      &ErrDrainHasClaimedTasks,
      &ErrFreeMaintenanceQuotaExhausted,
      &ErrDeliveryReportingDisabled,
      &ErrDeliveryReporterNotRegistered,
      &ErrDeliveryReportRateLimited,
      &ErrInvalidFailureClass,
      &ErrDeliveryReportOutsideWindow,
  };
  return errors;
}

}  // namespace

// The span views a function-local static array, so it stays valid after the call.
std::span<const RegisteredError* const> StorageErrors() { return table(); }

const RegisteredError* StorageErrorByCode(uint32_t code) {
  for (const RegisteredError* e : table()) {
    if (e->code == code) return e;
  }
  return nullptr;
}

}  // namespace korvel::storage
