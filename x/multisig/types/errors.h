#pragma once
// The multisig module's registered errors (codespace "multisig", gRPC status 2). There is no
// code 1307; 1306 and 1308 are registered for clients that know them but nothing returns them.

#include <cstdint>
#include <span>
#include <string_view>

#include "chain/errors.h"

namespace korvel::multisig {

inline constexpr std::string_view kCodespace = "multisig";

inline const RegisteredError ErrInvalidRequest =
    chain::registerError(kCodespace, 1300, "invalid request");
inline const RegisteredError ErrWalletNotFound =
    chain::registerError(kCodespace, 1301, "wallet not found");
inline const RegisteredError ErrNotMember =
    chain::registerError(kCodespace, 1302, "not a wallet member");
inline const RegisteredError ErrProposalNotPending =
    chain::registerError(kCodespace, 1303, "proposal not pending");
inline const RegisteredError ErrNotEnoughApprovals =
    chain::registerError(kCodespace, 1304, "not enough approvals");
inline const RegisteredError ErrNonceMismatch =
    chain::registerError(kCodespace, 1305, "wallet nonce moved on");
inline const RegisteredError ErrInvalidClientSignature =
    chain::registerError(kCodespace, 1306, "client signature does not verify");
inline const RegisteredError ErrInsufficientWalletBalance =
    chain::registerError(kCodespace, 1308, "multisig wallet balance is insufficient");
inline const RegisteredError ErrUnauthorized =
    chain::registerError(kCodespace, 1309, "not authorized by the wallet");
inline const RegisteredError ErrTooManyWallets =
    chain::registerError(kCodespace, 1310, "too many multisig wallets");

// Every registered error, by code.
std::span<const RegisteredError* const> MultisigErrors();

}  // namespace korvel::multisig
