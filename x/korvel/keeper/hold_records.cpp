/*
 * Builds the messages a hold leaves behind and tests a caller against the configured committee.
 * Nothing here touches the store: the caller saves the record and the entry itself. A hold makes
 * its record first, sets an expiry on it if it has one, and then derives the blacklist entry,
 * which copies the expiry as it stands at that moment.
 */
#include "x/korvel/keeper/hold_records.h"

namespace korvel::moderation {

bool committeeMatches(const v1::Params& params, std::string_view committee) {
  // Without the first test an empty caller text would match an unset committee and pass.
  return !params.committee().empty() && params.committee() == committee;
}

v1::BlacklistEntry blacklistEntryOf(const v1::ModerationRecord& r) {
  v1::BlacklistEntry e;
  e.set_intent_id(r.intent_id());
  *e.mutable_shard_hashes() = r.shard_hashes();
  *e.mutable_shard_cids() = r.shard_cids();
  e.set_reason_hash(r.reason_hash());
  e.set_action(r.action());
  e.set_operator_(r.actor());
  e.set_blocked_at_unix(r.created_at_unix());
  // Zero when the record was given no expiry, as with a block.
  e.set_expires_at_unix(r.expires_at_unix());
  e.set_record_id(r.record_id());
  return e;
}

v1::ModerationRecord newHoldRecord(const chain::Context& ctx, std::string_view action,
                                   std::string_view status, std::string_view actor,
                                   std::string_view intentId, std::string_view reasonHash,
                                   std::string baseline, const ShardLists& shards) {
  v1::ModerationRecord r;
  r.set_record_id(recordID(action, intentId, ctx.blockTimeUnix(), ctx.height()));
  r.set_intent_id(std::string(intentId));
  r.set_action(std::string(action));
  r.set_actor(std::string(actor));
  r.set_reason_hash(std::string(reasonHash));
  r.set_status(std::string(status));
  r.set_created_at_unix(ctx.blockTimeUnix());
  r.set_pre_access_reason(std::move(baseline));
  for (const auto& h : shards.hashes) r.add_shard_hashes(h);
  for (const auto& c : shards.cids) r.add_shard_cids(c);
  return r;
}

}  // namespace korvel::moderation
