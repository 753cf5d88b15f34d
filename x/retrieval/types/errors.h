/*
 * Defines the module's errors as shared constants, each made by one registerError call from the
 * codespace, a code and a text. RetrievalErrors gives access to these same objects as a list, so a
 * new error has to be added there as well.
 */
#pragma once
// The retrieval module's registered errors (codespace "retrieval", gRPC status 2). There is no
// code 1308.

#include <span>
#include <string_view>

#include "chain/errors.h"

namespace korvel::retrieval {

inline constexpr std::string_view kCodespace = "retrieval";

// Being inline, the constant is one object for the whole program, however many sources include
// this header.
inline const RegisteredError ErrInvalidRequest =
    chain::registerError(kCodespace, 1301, "invalid request");
inline const RegisteredError ErrUnauthorized =
    chain::registerError(kCodespace, 1302, "unauthorized");
inline const RegisteredError ErrNodeNotFound =
    chain::registerError(kCodespace, 1303, "retrieval node not found");
inline const RegisteredError ErrNodeExists =
    chain::registerError(kCodespace, 1304, "retrieval node already exists");
inline const RegisteredError ErrStakeTooLow =
    chain::registerError(kCodespace, 1305, "stake is below the minimum");
inline const RegisteredError ErrWrongNodeState =
    chain::registerError(kCodespace, 1306, "retrieval node is in the wrong state");
inline const RegisteredError ErrProbeNotFound =
    chain::registerError(kCodespace, 1307, "retrieval probe not found");
// Codes do not follow from list positions: this is the eighth error, with code 1309.
inline const RegisteredError ErrFreeQuotaExhausted =
    chain::registerError(kCodespace, 1309, "free retrieval quota exhausted for this window");
inline const RegisteredError ErrTooManyPendingFreeTxs = chain::registerError(
    kCodespace, 1310, "too many fee-free retrieval transactions pending for this account");

// Every registered error, by code.
std::span<const RegisteredError* const> RetrievalErrors();

}  // namespace korvel::retrieval
