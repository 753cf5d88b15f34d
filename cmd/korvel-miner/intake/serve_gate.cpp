/*
 * Answers whether an intent may be served, from a bounded map of recent decisions or, when none is
 * fresh, from one gateway read. The mutex is let go for the read and taken again to record the
 * outcome, so two threads asking about the same stale intent may both read. A readable record
 * replaces the entry. An unreadable one falls back on the last verified yes while that is young
 * enough, and otherwise stores a refusal.
 */
#include "cmd/korvel-miner/intake/serve_gate.h"

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/repair/guarded_fetch.h"
#include "util/log.h"

namespace korvel::miner {

// A bound of 0 becomes 1: storeLocked evicts from a full map, and an empty map has no entry to
// erase.
ServeGate::ServeGate(const Miner& miner, size_t maxEntries)
    : miner_(miner), maxEntries_(maxEntries == 0 ? 1 : maxEntries) {}

size_t ServeGate::size() const {
  std::lock_guard lock(serveMu_);
  return serveCache_.size();
}

std::optional<bool> ServeGate::freshDecision(std::string_view intentId) const {
  if (intentId.empty()) return true;
  std::lock_guard lock(serveMu_);
  auto it = serveCache_.find(intentId);
  // Strictly less: an entry checked exactly 5 s ago is stale.
  if (it != serveCache_.end() && miner_.clock().steady() - it->second.checked < kFresh) {
    return it->second.servable;
  }
  return std::nullopt;
}

bool ServeGate::servableIntent(const Context& ctx, std::string_view intentId) {
  if (auto known = freshDecision(intentId)) return *known;

  // The gateway read runs without the lock.
  const GatewayReply reply = miner_.get(ctx, "/intents/" + pathEscape(intentId));
  bool readable = false;
  bool servable = false;
  std::string why = reply.error ? reply.error->text() : "<nil>";
  if (!reply.error && reply.status == 200) {
    try {
      const auto j = nlohmann::json::parse(reply.body);
      auto text = [&](const char* key) -> std::string {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : "";
      };
      if (j.is_object()) {
        readable = true;
        const std::string status = text("storage_status");
        servable = !(status == "expired" || status == "deleted" || status == "terminating" ||
                     !text("access_reason").empty());
      } else {
        why = "intent record is not a JSON object";
      }
    } catch (const nlohmann::json::exception& e) {
      why = e.what();
    }
  }

  const auto now = miner_.clock().steady();
  const std::string id(intentId);
  std::lock_guard lock(serveMu_);
  if (readable) {
    storeLocked(id, {servable, now, now});
    return servable;
  }
  auto prev = serveCache_.find(id);
  if (prev != serveCache_.end() && prev->second.servable &&
      prev->second.verified != std::chrono::steady_clock::time_point{} &&
      now - prev->second.verified < kGrace) {
    // verified stays as it was, so repeated fallbacks cannot stretch the 30 s.
    prev->second.checked = now;
    logf("serve gate: intent {} unreadable ({}, {}); using the last verified decision", id,
         reply.status, why);
    return true;
  }
  // Cached as checked but never verified, which holds off the next read for 5 s yet earns no
  // grace.
  storeLocked(id, {false, now, {}});
  logf("serve gate: intent {} unreadable ({}, {}); refusing", id, reply.status, why);
  return false;
}

void ServeGate::storeLocked(const std::string& id, Decision d) {
  // Replacing a known id does not grow the map, so only a new id evicts.
  if (!serveCache_.contains(id) && serveCache_.size() >= maxEntries_) {
    const auto now = d.checked;
    std::erase_if(serveCache_, [&](const auto& kv) { return now - kv.second.checked >= kGrace; });
    if (serveCache_.size() >= maxEntries_) {
      auto oldest = serveCache_.begin();
      for (auto it = serveCache_.begin(); it != serveCache_.end(); ++it) {
        if (it->second.checked < oldest->second.checked) oldest = it;
      }
      serveCache_.erase(oldest);
    }
  }
  serveCache_[id] = d;
}

}  // namespace korvel::miner
