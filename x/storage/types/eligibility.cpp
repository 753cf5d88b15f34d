/*
 * Decides whether a miner can be given shards and how strongly it should be weighted.
 * MinerAssignmentEligibleAt builds on MinerRoutable, which accepts either a usable endpoint or a
 * peer identity checked by PeerReachable. AssignmentWeightBytes is separate: it measures free room
 * under the stake cap and does not check eligibility.
 */
#include "x/storage/types/eligibility.h"

#include <algorithm>

#include "util/saturating.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/endpoints.h"
#include "x/storage/types/formulas.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/miner_peer_id.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
bool PeerReachable(const v1::Miner& miner) {
  std::string_view peerId = trimSpace(miner.peer_id());
  if (peerId.empty() || miner.peer_addrs().empty()) return false;
  // The stated peer id must be the one derived from the miner's own public key.
  auto derived = PeerIDForPublicKey(miner.public_key());
  return derived && *derived == peerId && ValidatePeerAddrs(miner.peer_addrs()).has_value();
}

bool MinerRoutable(const v1::Miner& miner) {
  if (miner.status() != kMinerActive || miner.miner_address().empty()) return false;
  return EndpointUsable(miner.endpoint()) || PeerReachable(miner);
}

// A suspension ends at its exact second. With a TTL of 100 and an announcement at 1000, the miner
// passes at 1100 and fails at 1101; a TTL of 0 or less turns the check off.
bool MinerAssignmentEligibleAt(int64_t now, int64_t announceTtl, const v1::Miner& miner) {
  if (!MinerRoutable(miner) || miner.consecutive_failures() != 0) return false;
  int64_t suspendedUntil = miner.delivery_suspend_until_unix();
  if (suspendedUntil > 0 && now < suspendedUntil) return false;
  if (announceTtl > 0) {
    int64_t last = miner.last_announced_at_unix();
    if (last <= 0) return false;
    // now >= last > 0 keeps the difference in range.
    if (now >= last && now - last > announceTtl) return false;
  }
  return true;
}

uint64_t StakeCappedCapacityBytes(const v1::Miner& miner, const v1::Params& params) {
  uint64_t capacity = miner.capacity_bytes();
  if (capacity == 0) return 0;
  uint64_t bytesPerKvl = params.reward_capacity_bytes_per_kvl();
  // A stake text that does not decode backs nothing in particular: treated as absent.
  auto stake = decodeAmount(miner.stake());
  if (!stake || !stake->value().isPositive() || bytesPerKvl == 0) return capacity;
  // Whole KVL beyond 64 bits cap nothing (bytes per KVL is at least 1), and keeping them out
  // keeps the product within the amount bound.
  if (!(stake->value() / kWeiPerKvl).toUint64()) return capacity;
  math::Int cap = CapacityBytesForStake(*stake, bytesPerKvl);
  if (!cap.isPositive()) return 0;
  auto small = cap.toUint64();
  // A cap too large for 64 bits is above any capacity, so it cannot lower it.
  if (!small) return capacity;
  return std::min(capacity, *small);
}

uint64_t AssignmentWeightBytes(const v1::Miner& miner, const v1::Params& params) {
  // A miner that declares no capacity and uses none gets the minimum weight 1, not 0.
  if (miner.capacity_bytes() == 0) return miner.used_bytes() == 0 ? 1 : 0;
  // Saturating sums stay at the maximum instead of wrapping to a small number, which would make a
  // full miner look empty.
  uint64_t committed = saturatingAdd(saturatingAdd(miner.used_bytes(), miner.reserved_bytes()),
                                     miner.capacity_penalty_bytes());
  uint64_t capped = StakeCappedCapacityBytes(miner, params);
  // Capped capacity 100 with 30 used, 20 reserved and 10 penalty leaves 40; the comparison
  // prevents unsigned underflow.
  return capped > committed ? capped - committed : 0;
}

// Prefers the endpoint host, then the first peer address that yields an IP; empty means neither
// gave one.
std::string MinerCorrelationKey(const v1::Miner& miner) {
  std::string host = endpointHost(miner.endpoint());
  if (!host.empty()) return host;
  for (const std::string& addr : miner.peer_addrs()) {
    std::string ip = multiaddrIP(addr);
    if (!ip.empty()) return ip;
  }
  return {};
}

}  // namespace korvel::storage
