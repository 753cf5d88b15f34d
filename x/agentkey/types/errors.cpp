/*
 * Lists the module's registered errors in code order, so callers can walk them without naming each
 * one.
 */
#include "x/agentkey/types/errors.h"

#include <array>

namespace korvel::agentkey {

std::span<const RegisteredError* const> AgentKeyErrors() {
  // Static, because the returned span only points at this array and would dangle if it were local.
  static const std::array<const RegisteredError*, 17> errors = {
      &ErrInvalidSigner,          &ErrInvalidRequest,      &ErrAgentKeyNotFound,
      &ErrAgentKeyInactive,       &ErrAgentKeyExpired,     &ErrPermissionDenied,
      &ErrLimitExceeded,          &ErrTooManyKeys,         &ErrInvalidClientSignature,
      &ErrInvalidRequestNonce,    &ErrAllowanceNotFound,   &ErrNoSpendRule,
      &ErrTokenNotWhitelisted,    &ErrTokenLimitExceeded,  &ErrTokenTransferFailed,
      &ErrSpendRuleOwned,         &ErrSpendRegistrySealed,
  };
  return errors;
}

}  // namespace korvel::agentkey
