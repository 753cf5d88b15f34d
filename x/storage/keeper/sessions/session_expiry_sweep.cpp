/*
 * Works through the expiry index in two steps: it first collects a limited batch of due keys, then
 * loads each session and decides by its status and open intents. Idle sessions go through
 * CloseUploadSession, which drops their index entries itself; in the other cases the sweep removes
 * the key. A close that fails does not stop the loop.
 */
#include "x/storage/keeper/sessions/session_expiry_sweep.h"

#include <string>
#include <vector>

#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/sessions/session_close.h"
#include "x/storage/keeper/sessions/upload_session_store.h"

namespace korvel::storage {
namespace {

constexpr size_t kTimeBytes = 8;

// Reads bytes 1 to 8 as a big-endian number, after the prefix byte: a time ending in 0x01 0x02
// with zeros before it gives 258. The key must have at least 9 bytes.
uint64_t dueTime(BytesView key) {
  uint64_t v = 0;
  for (size_t i = 1; i <= kTimeBytes; ++i) v = (v << 8) | key[i];
  return v;
}

// The due keys, copied before anything changes.
std::vector<Bytes> dueSessionKeys(const Keeper& keeper, const chain::Context& ctx, int64_t now) {
  std::vector<Bytes> keys;
  const uint8_t prefix[] = {kSessionExpiryPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix);
       it->valid() && keys.size() < kSessionSweepLimit; it->next()) {
    BytesView key = it->key();
    if (key.size() < 1 + kTimeBytes) continue;
    // Big-endian times sort by value, so the first key in the future ends the scan.
    if (dueTime(key) > static_cast<uint64_t>(now)) break;
    keys.emplace_back(key.begin(), key.end());
  }
  return keys;
}

void closeIsolated(const Keeper& keeper, const chain::Context& ctx, const std::string& id,
                   const std::string& user) {
  chain::Branch branch = ctx.CacheContext();
  auto closed = CloseUploadSession(keeper, branch.ctx(), id, user);
  if (!closed) {
    // Emitted on the outer context, because the events of the uncommitted branch are dropped with
    // it.
    emitSessionCloseFailure(ctx, id, closed.error());
    return;
  }
  branch.commit();
}

}  // namespace

Result<void> SweepExpiredUploadSessions(const Keeper& keeper, const chain::Context& ctx) {
  const int64_t now = ctx.blockTimeUnix();
  for (const Bytes& key : dueSessionKeys(keeper, ctx, now)) {
    const std::string id(key.begin() + 1 + kTimeBytes, key.end());
    auto session = GetUploadSession(keeper, ctx, id);
    if (!session) {
      keeper.store(ctx).remove(key);
      continue;
    }
    const std::string& status = session->status();
    const bool idle = session->open_intents() == 0;
    if (status == kSessionActive && idle) {
      closeIsolated(keeper, ctx, id, session->user());
    } else if (status == kSessionActive) {
      session->set_status(std::string(kSessionExpired));
      if (auto r = SetUploadSession(keeper, ctx, *session); !r) return r;
      // Removed after the write, which puts the entry back while the session is expired and still
      // busy.
      keeper.store(ctx).remove(key);
    } else if ((status == kSessionExpired || status == kSessionCancelled) && idle) {
      closeIsolated(keeper, ctx, session->session_id(), session->user());
    } else {
      // Busy expired or cancelled sessions, closed ones and unknown statuses lose just their
      // entry; the record stays as it is.
      keeper.store(ctx).remove(key);
    }
  }
  return {};
}

void emitSessionCloseFailure(const chain::Context& ctx, std::string_view sessionId,
                             const Error& error) {
  ctx.events().emit("korvel.storage.upload_session_close_failed",
                    {{"session_id", std::string(sessionId)}, {"error", error.text()}});
}

}  // namespace korvel::storage
