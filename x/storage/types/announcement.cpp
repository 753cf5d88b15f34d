/*
 * Checks an announcement in a fixed order and returns the first problem found: miner status,
 * expiry, peer id, then addresses. Without a peer id the check ends early, and addresses are then
 * refused.
 */
#include "x/storage/types/announcement.h"

#include <string>
#include <vector>

#include "chain/errors.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/miner_peer_id.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {

Result<void> AnnouncementProblem(const v1::MsgAnnounceProvider& msg, int64_t now,
                                 const v1::Miner& miner) {
  if (miner.status() != kMinerActive && miner.status() != kMinerDegraded) {
    return fail(chain::wrapf(ErrInvalidMinerState, "miner status {}", miner.status()));
  }
  // Zero means no expiry. A record expiring exactly at now is already expired.
  if (msg.expires_at_unix() != 0 && now >= msg.expires_at_unix()) {
    return fail(chain::wrap(ErrInvalidRequest, "provider record already expired"));
  }
  std::string_view peerId = trimSpace(msg.peer_id());
  if (peerId.empty()) {
    if (!msg.peer_addrs().empty()) {
      return fail(
          chain::wrap(ErrInvalidRequest, "peer_id is required when peer addresses are announced"));
    }
    return {};
  }
  auto derived = PeerIDForPublicKey(miner.public_key());
  // Only the text of the key error is kept, so the caller gets the invalid-request code.
  if (!derived) return fail(chain::wrap(ErrInvalidRequest, derived.error().text()));
  if (peerId != *derived) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "peer id {} is not derived from this miner's key (expected {})",
                             peerId, *derived));
  }
  // The addresses are checked as trimmed copies and the message stays as sent, so " /ip4/1.2.3 "
  // is reported as "/ip4/1.2.3".
  std::vector<std::string> trimmed;
  trimmed.reserve(static_cast<size_t>(msg.peer_addrs().size()));
  for (const std::string& addr : msg.peer_addrs()) trimmed.emplace_back(trimSpace(addr));
  if (auto valid = ValidatePeerAddrs(trimmed); !valid) {
    return fail(chain::wrap(ErrInvalidRequest, valid.error().text()));
  }
  return {};
}

}  // namespace korvel::storage
