/*
 * Lists the module's errors by pointer in ascending code order; the array is static so that the
 * returned span stays valid after the call.
 */
#include "x/retrieval/types/errors.h"

#include <array>

namespace korvel::retrieval {

std::span<const RegisteredError* const> RetrievalErrors() {
  static const std::array<const RegisteredError*, 9> errors = {
      &ErrInvalidRequest, &ErrUnauthorized,       &ErrNodeNotFound,
      &ErrNodeExists,     &ErrStakeTooLow,        &ErrWrongNodeState,
      &ErrProbeNotFound,  &ErrFreeQuotaExhausted, &ErrTooManyPendingFreeTxs,
  };
  return errors;
}

}  // namespace korvel::retrieval
