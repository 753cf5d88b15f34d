#pragma once
// What freeze, block and delete write alike: the committee check, the new record and the
// blacklist entry made from it.

#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/moderation/v1/moderation.pb.h"
#include "korvel/moderation/v1/params.pb.h"
#include "x/korvel/keeper/keeper.h"

namespace korvel::moderation {

// A committee is set and the text names it exactly.
bool committeeMatches(const v1::Params& params, std::string_view committee);
// The entry of the record's action: its shards, reason, actor, time and expiry.
v1::BlacklistEntry blacklistEntryOf(const v1::ModerationRecord& record);
// A record of the action at the block's time and height; no expiry or review deadline.
v1::ModerationRecord newHoldRecord(const chain::Context& ctx, std::string_view action,
                                   std::string_view status, std::string_view actor,
                                   std::string_view intentId, std::string_view reasonHash,
                                   std::string baseline, const ShardLists& shards);

}  // namespace korvel::moderation
