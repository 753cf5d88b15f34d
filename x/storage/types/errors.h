/*
 * Defines the storage errors as constants that register themselves with the chain library during
 * static initialization. Being inline, each is one object for the whole program, so its
 * registration runs once and its address identifies it; the lookup by code hands back that same
 * address. Codes run without a gap from 1100 to 1129. Adding an error means taking the next code
 * here and extending the table behind StorageErrors(), whose order and size the tests check.
 */
#pragma once
// The storage module's registered errors (codespace "storage"). Wrapping one with a detail
// gives "detail: message" and keeps its codespace and code: chain::wrap / chain::wrapf.

#include <cstdint>
#include <span>

#include "chain/errors.h"
#include "util/error.h"

namespace korvel::storage {

// Being constexpr, this is ready before the registrations below run, whatever order the program's
// files are initialized in.
inline constexpr std::string_view kCodespace = "storage";

// Dropping inline here would give each including source file its own copy and a second
// registration of the same code, which throws std::logic_error during start-up. The same holds for
// the errors that follow.
inline const RegisteredError ErrInvalidSigner = chain::registerError(
    kCodespace, 1100, "expected gov account as only signer for proposal message");
// The text ends a wrapped message, after the detail and a colon, as in "intent_id and shard_hash
// required: invalid request". That is why these texts are short phrases without a capital or a
// full stop.
inline const RegisteredError ErrInvalidRequest =
    chain::registerError(kCodespace, 1101, "invalid request");
inline const RegisteredError ErrIntentNotFound =
    chain::registerError(kCodespace, 1102, "intent not found");
inline const RegisteredError ErrInvalidIntentState =
    chain::registerError(kCodespace, 1103, "intent is not in a valid state for this operation");
inline const RegisteredError ErrIntentExpired =
    chain::registerError(kCodespace, 1104, "intent expired");
inline const RegisteredError ErrInsufficientFunds =
    chain::registerError(kCodespace, 1105, "insufficient funds");
inline const RegisteredError ErrMinerNotFound =
    chain::registerError(kCodespace, 1106, "miner not found");
inline const RegisteredError ErrInvalidMinerState =
    chain::registerError(kCodespace, 1107, "miner is not in a valid state for this operation");
inline const RegisteredError ErrInsufficientStake =
    chain::registerError(kCodespace, 1108, "insufficient stake");
inline const RegisteredError ErrInvalidReceipt =
    chain::registerError(kCodespace, 1109, "invalid receipt");
inline const RegisteredError ErrDealNotCommitted =
    chain::registerError(kCodespace, 1110, "deal is not fully committed");
inline const RegisteredError ErrInvalidClientSignature =
    chain::registerError(kCodespace, 1111, "invalid client signature");
inline const RegisteredError ErrInvalidAccountNonce =
    chain::registerError(kCodespace, 1112, "invalid account nonce");
inline const RegisteredError ErrCollectionNotFound =
    chain::registerError(kCodespace, 1113, "collection not found");
inline const RegisteredError ErrRecordNotFound =
    chain::registerError(kCodespace, 1114, "record not found");
inline const RegisteredError ErrShareNotFound =
    chain::registerError(kCodespace, 1115, "share not found");
// The free quotas for proofs, announcements and maintenance have separate codes, 1116, 1121 and
// 1124, so a client can tell from the code alone which one ran out.
inline const RegisteredError ErrFreeProofQuotaExhausted =
    chain::registerError(kCodespace, 1116, "free proof attempt quota exhausted for this epoch");
inline const RegisteredError ErrActiveEnvelopeExists =
    chain::registerError(kCodespace, 1117, "an active envelope already exists for this recipient");
inline const RegisteredError ErrDataKeyHashMismatch = chain::registerError(
    kCodespace, 1118, "data key hash does not match the intent encryption key");
inline const RegisteredError ErrSolvencyMismatch =
    chain::registerError(kCodespace, 1119, "storage module solvency mismatch");
// The key-envelope query without any of its four filters: the one storage error that answers
// with gRPC status 3 (invalid argument).
inline const RegisteredError ErrKeyEnvelopeQueryScope = chain::registerError(
    kCodespace, 1120, "key envelope query requires one of intent_id, share_id, owner or recipient",
    chain::kGrpcInvalidArgument);
// With no gRPC status passed, registration falls back to 2 (unknown), as for the other errors here
// apart from 1120.
inline const RegisteredError ErrFreeAnnounceQuotaExhausted =
    chain::registerError(kCodespace, 1121, "free announcement quota exhausted for this epoch");
inline const RegisteredError ErrTooManyPendingDutyTxs = chain::registerError(
    kCodespace, 1122, "too many fee-free duty transactions pending for this signer");
inline const RegisteredError ErrDrainHasClaimedTasks =
    chain::registerError(kCodespace, 1123, "miner drain has claimed tasks");
inline const RegisteredError ErrFreeMaintenanceQuotaExhausted = chain::registerError(
    kCodespace, 1124, "free maintenance attempt quota exhausted for this epoch");
inline const RegisteredError ErrDeliveryReportingDisabled =
    chain::registerError(kCodespace, 1125, "delivery reporting disabled");
inline const RegisteredError ErrDeliveryReporterNotRegistered =
    chain::registerError(kCodespace, 1126, "delivery report signer not registered");
inline const RegisteredError ErrDeliveryReportRateLimited =
    chain::registerError(kCodespace, 1127, "delivery report rate limit exceeded");
inline const RegisteredError ErrInvalidFailureClass =
    chain::registerError(kCodespace, 1128, "invalid failure_class");
// This is the highest code in use. The tests expect 1130 to be unknown, so they have to move along
// with the table when another error is added.
inline const RegisteredError ErrDeliveryReportOutsideWindow = chain::registerError(
    kCodespace, 1129, "delivery report occurred_at outside the acceptance window");

// Every storage error, by ascending code.
std::span<const RegisteredError* const> StorageErrors();

// The storage error with this code, or null.
const RegisteredError* StorageErrorByCode(uint32_t code);

}  // namespace korvel::storage
