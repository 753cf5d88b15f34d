/*
 * Exposes the registered errors as a span over a static array of pointers, which stays valid after
 * the call.
 */
#include "x/multisig/types/errors.h"

#include <array>

namespace korvel::multisig {

std::span<const RegisteredError* const> MultisigErrors() {
  // The size is explicit: with fewer than ten entries the rest would be null pointers.
  static const std::array<const RegisteredError*, 10> errors = {
      &ErrInvalidRequest,
      &ErrWalletNotFound,
      &ErrNotMember,
      &ErrProposalNotPending,
      &ErrNotEnoughApprovals,
      &ErrNonceMismatch,
      &ErrInvalidClientSignature,
      &ErrInsufficientWalletBalance,
      &ErrUnauthorized,
      &ErrTooManyWallets,
  };
  return errors;
}

}  // namespace korvel::multisig
