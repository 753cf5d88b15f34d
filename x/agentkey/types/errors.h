/*
 * Defines the module's failures as shared constants, each with a fixed number and text under one
 * codespace. Code that fails wraps one of them with a detail in front, giving texts such as "daily
 * limit exceeded: agent key limit exceeded". The code and codespace appear in transaction results,
 * so renumbering would change what clients see.
 */
#pragma once
// The agent-key module's registered errors (codespace "agentkey", gRPC status 2). 1208 and 1209
// are registered for clients that know them; nothing here returns them.

#include <span>
#include <string_view>

#include "chain/errors.h"

namespace korvel::agentkey {

inline constexpr std::string_view kCodespace = "agentkey";

// Being inline, each error is one object across all source files, so its address is the same
// wherever it is taken.
inline const RegisteredError ErrInvalidSigner =
    chain::registerError(kCodespace, 1200, "invalid signer");
// Covers several causes, among them a duplicate key, an empty allowance_id and an unwired ledger;
// only the detail text tells them apart.
inline const RegisteredError ErrInvalidRequest =
    chain::registerError(kCodespace, 1201, "invalid request");
inline const RegisteredError ErrAgentKeyNotFound =
    chain::registerError(kCodespace, 1202, "agent key not found");
inline const RegisteredError ErrAgentKeyInactive =
    chain::registerError(kCodespace, 1203, "agent key is not active");
inline const RegisteredError ErrAgentKeyExpired =
    chain::registerError(kCodespace, 1204, "agent key expired");
// Also the answer when no upload session authorizer is wired.
inline const RegisteredError ErrPermissionDenied =
    chain::registerError(kCodespace, 1205, "agent key lacks permission");
inline const RegisteredError ErrLimitExceeded =
    chain::registerError(kCodespace, 1206, "agent key limit exceeded");
inline const RegisteredError ErrTooManyKeys =
    chain::registerError(kCodespace, 1207, "too many agent keys for account");
inline const RegisteredError ErrInvalidClientSignature =
    chain::registerError(kCodespace, 1208, "invalid client signature");
inline const RegisteredError ErrInvalidRequestNonce =
    chain::registerError(kCodespace, 1209, "invalid request nonce");
inline const RegisteredError ErrAllowanceNotFound =
    chain::registerError(kCodespace, 1210, "agent allowance not found");
inline const RegisteredError ErrNoSpendRule =
    chain::registerError(kCodespace, 1211, "no spend rule registered for this message type");
inline const RegisteredError ErrTokenNotWhitelisted =
    chain::registerError(kCodespace, 1212, "token is not whitelisted for this agent key");
// Separate from 1206: a token policy's daily limit reports this code, even though the detail
// "daily limit exceeded" can stand before either.
inline const RegisteredError ErrTokenLimitExceeded =
    chain::registerError(kCodespace, 1213, "agent key token limit exceeded");
inline const RegisteredError ErrTokenTransferFailed =
    chain::registerError(kCodespace, 1214, "token transfer failed");
inline const RegisteredError ErrSpendRuleOwned =
    chain::registerError(kCodespace, 1215, "spend rule is owned by another module");
inline const RegisteredError ErrSpendRegistrySealed =
    chain::registerError(kCodespace, 1216, "spend rule registry is sealed");

// Every registered error, by code.
std::span<const RegisteredError* const> AgentKeyErrors();

}  // namespace korvel::agentkey
