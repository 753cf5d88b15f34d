/*
 * Walks the stored upload sessions once and writes an index entry for each that is open, has a
 * valid agent and has gas budget left. Matches are collected during the walk and written after it,
 * then the marker is set.
 */
#include "x/storage/keeper/migrations/gas_agent_index_migration.h"

#include <string>
#include <utility>
#include <vector>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/migrations/migration_markers.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {

Result<void> MigrateUploadSessionGasAgentIndexV1(const Keeper& keeper, const chain::Context& ctx) {
  if (HasMigrationMarker(keeper, ctx, kGasAgentMigrationKey)) return {};
  uint64_t scanned = 0;
  std::vector<std::pair<std::string, std::string>> taken;  // canonical agent, session id
  IterateUploadSessions(keeper, ctx, [&](const v1::UploadSession& s) {
    ++scanned;
    // The key uses the canonical spelling, so an agent stored in upper case is indexed under its
    // lower-case form.
    std::string agent = canonicalBech32OrEmpty(s.agent());
    // Expired sessions count as open here; a closed one does not.
    const bool open = s.status() == kSessionActive || s.status() == kSessionExpired;
    auto budget = decodeAmount(s.gas_budget());
    // Testing budget first keeps an amount that failed to decode from being read.
    if (!agent.empty() && open && budget && budget->value() > 0) {
      taken.emplace_back(std::move(agent), s.session_id());
    }
    // False keeps the walk going to the next session.
    return false;
  });
  for (const auto& [agent, id] : taken) {
    keeper.store(ctx).set(agentSessionKey(agent, id), Bytes{0x01});
  }
  SetMigrationMarker(keeper, ctx, kGasAgentMigrationKey);
  keeper.Logger(ctx).Info("upload-session-gas-agent-index-v1: backfilled", "sessions_scanned",
                          scanned, "sessions_indexed", static_cast<uint64_t>(taken.size()));
  return {};
}

}  // namespace korvel::storage
