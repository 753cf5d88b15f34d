#pragma once
// The hold reasons moderation writes into a storage intent's access_reason, and the baseline
// reason (set outside moderation) that a lifted hold puts back.

#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "x/korvel/keeper/keeper.h"

namespace korvel::moderation {

inline constexpr std::string_view kReasonFreeze = "governance_freeze";
inline constexpr std::string_view kReasonBlock = "governance_block";
inline constexpr std::string_view kReasonDelete = "governance_delete";

bool isGovernanceReason(std::string_view reason);
// The empty text for a governance reason, else the reason.
std::string normalizeBaseline(std::string_view reason);
// The recorded baseline of the intent's moderation record; empty without one.
std::string recordedBaseline(const Keeper& k, const chain::Context& ctx, std::string_view intentId);
// The reason that stood before any moderation hold.
std::string baselineReason(const Keeper& k, const chain::Context& ctx, std::string_view intentId,
                           std::string_view current);
// The reason a record's action set: block and freeze have one, other actions none.
std::string_view holdReason(std::string_view action);

// The intent's storage is deleted or on its way out.
bool storageEnded(const storage::v1::Intent& intent);
// Ended storage, or a governance delete: no report or further delete applies.
bool intentDeleted(const storage::v1::Intent& intent);

}  // namespace korvel::moderation
