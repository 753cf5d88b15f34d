/*
 * Defines one shared constant for each way a moderation request can fail, built from a codespace,
 * a number and a fixed text. The constants are inline, so every source file that includes them
 * sees the same object at the same address, and the pointers in ModerationErrors() refer to those
 * very objects. Codes run from 1400 to 1415 without a gap.
 */
#pragma once
// The moderation module's registered errors (codespace "korvel", gRPC status 2).

#include <span>
#include <string_view>

#include "chain/errors.h"

namespace korvel::moderation {

// Shared by every registration below, so within this module the code alone tells two errors apart.
inline constexpr std::string_view kCodespace = "korvel";

inline const RegisteredError ErrInvalidRequest =
    chain::registerError(kCodespace, 1400, "invalid request");
inline const RegisteredError ErrIntentNotFound =
    chain::registerError(kCodespace, 1401, "intent not found");
inline const RegisteredError ErrUnauthorized =
    chain::registerError(kCodespace, 1402, "not authorized");
// Blocked, deleted and frozen intents have separate codes (1403, 1410, 1412), so a caller can tell
// them apart without parsing the text.
inline const RegisteredError ErrAlreadyBlocked =
    chain::registerError(kCodespace, 1403, "intent is already blocked");
inline const RegisteredError ErrNoRecord =
    chain::registerError(kCodespace, 1404, "intent has no moderation record");
inline const RegisteredError ErrReportingDisabled =
    chain::registerError(kCodespace, 1405, "reporting is not enabled");
inline const RegisteredError ErrDuplicateReport =
    chain::registerError(kCodespace, 1406, "a pending report for this intent already exists");
inline const RegisteredError ErrReportNotFound =
    chain::registerError(kCodespace, 1407, "report not found");
inline const RegisteredError ErrReportNotPending =
    chain::registerError(kCodespace, 1408, "report is not pending");
inline const RegisteredError ErrTooManyReports =
    chain::registerError(kCodespace, 1409, "too many pending reports");
inline const RegisteredError ErrAlreadyDeleted =
    chain::registerError(kCodespace, 1410, "intent is already deleted");
inline const RegisteredError ErrInsufficientStake =
    chain::registerError(kCodespace, 1411, "deposited report stake is insufficient");
inline const RegisteredError ErrAlreadyFrozen =
    chain::registerError(kCodespace, 1412, "intent is already frozen");
inline const RegisteredError ErrNoLiftableHold =
    chain::registerError(kCodespace, 1413, "intent carries no liftable moderation hold");
inline const RegisteredError ErrHoldMismatch =
    chain::registerError(kCodespace, 1414, "a different moderation hold is in force");
// The highest code so far. A further error would take 1416 and the last place in the
// ModerationErrors() table, because the test derives each expected code from its position.
inline const RegisteredError ErrFreezeCooldown =
    chain::registerError(kCodespace, 1415, "intent is in the post-freeze cooldown");

// Every registered error, by code.
std::span<const RegisteredError* const> ModerationErrors();

}  // namespace korvel::moderation
