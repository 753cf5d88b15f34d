#pragma once
// The chain's judgement of a provider announcement: the miner's state, the expiry, and that
// the announced peer id belongs to the miner's key. The endpoint is not judged here.

#include <cstdint>

#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"

namespace korvel::storage {

// Nothing, or a registered storage error: 1107 for a miner neither active nor degraded, 1101
// for an expired record, a peer id not derived from the miner's key, bad peer addresses, or
// addresses without a peer id.
Result<void> AnnouncementProblem(const v1::MsgAnnounceProvider& msg, int64_t now,
                                 const v1::Miner& miner);

}  // namespace korvel::storage
