/*
 * Lists the module's error objects by address in ascending code order, so index i holds code 1400
 * + i.
 */
#include "x/korvel/types/errors.h"

#include <array>

namespace korvel::moderation {

std::span<const RegisteredError* const> ModerationErrors() {
  // Static storage keeps the returned span valid after the call.
  static const std::array<const RegisteredError*, 16> errors = {
      &ErrInvalidRequest,   &ErrIntentNotFound,  &ErrUnauthorized,      &ErrAlreadyBlocked,
      &ErrNoRecord,         &ErrReportingDisabled, &ErrDuplicateReport, &ErrReportNotFound,
      &ErrReportNotPending, &ErrTooManyReports,  &ErrAlreadyDeleted,    &ErrInsufficientStake,
      &ErrAlreadyFrozen,    &ErrNoLiftableHold,  &ErrHoldMismatch,      &ErrFreezeCooldown,
  };
  return errors;
}

}  // namespace korvel::moderation
