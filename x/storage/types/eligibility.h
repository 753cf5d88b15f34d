#pragma once
// Whether a registered miner can be reached and may receive shards, how much it may receive,
// and the host it is grouped by. The chain's placement, repair and drain checks and the
// daemon's choice of repair tasks share these rules.

#include <cstdint>
#include <string>

#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"

namespace korvel::storage {

// The announced peer id is the one derived from the miner's key and its addresses are valid.
bool PeerReachable(const v1::Miner& miner);

// Active, with an address, and reachable through a usable endpoint or libp2p. A degraded
// miner is never routable.
bool MinerRoutable(const v1::Miner& miner);

// Routable, no failures in a row, not suspended for delivery failures at now, and, when
// announceTtl is positive, announced at most announceTtl seconds before now.
bool MinerAssignmentEligibleAt(int64_t now, int64_t announceTtl, const v1::Miner& miner);

// The declared capacity, capped by what the stake backs when the parameter
// reward_capacity_bytes_per_kvl is set.
uint64_t StakeCappedCapacityBytes(const v1::Miner& miner, const v1::Params& params);

// The bytes placement may still give the miner: the capped capacity less used, reserved and
// penalty bytes. A miner without capacity that holds nothing weighs 1.
uint64_t AssignmentWeightBytes(const v1::Miner& miner, const v1::Params& params);

// The endpoint's host, else the first IP of the announced addresses, else "".
std::string MinerCorrelationKey(const v1::Miner& miner);

}  // namespace korvel::storage
