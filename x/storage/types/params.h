#pragma once
// The storage parameter set: its defaults, its normalisation, and the completion of a stored
// set on read. Amount fields hold their wire text; "" is absent (see amount.h).

#include <cstdint>
#include <optional>
#include <utility>

#include "korvel/storage/v1/params.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

// One KVL in wei.
inline constexpr int64_t kWeiPerKvl = 1'000'000'000'000'000'000;
// The block time the per-block amounts are stated for, and the default target.
inline constexpr uint64_t kDefaultTargetBlockTimeSeconds = 5;

// n × 10^18 and 10^18 / d (truncating).
Amount kvlWei(int64_t n);
Amount kvlWeiDiv(int64_t d);

v1::Params DefaultParams();
v1::ServiceFees DefaultServiceFees();

// True when each of the 13 fees is absent or zero.
bool IsZero(const v1::ServiceFees& fees);

// Fills the fields that have a built-in fallback; every other field (zeros included) is left
// as it is, so a normalised set is not necessarily valid.
void Normalize(v1::Params& params);

// Fills only the four drain fields; true when it filled at least one.
bool ApplyMinerDrainDefaults(v1::Params& params);

uint64_t TargetBlockTimeOrDefault(const v1::Params& params);

// An amount stated per 5-second block scaled to the target block time.
Amount ScaleRewardPerBlockAtTarget(const Amount& reward, uint64_t targetSeconds);

// Keeps the retrieval probe deadline below the epoch: (deadline before, changed).
std::pair<int64_t, bool> ClampRetrievalProbeDeadline(v1::Params& params);

// What every read of the stored set yields: the service-fee table replaced by the defaults when
// IsZero holds for it, then Normalize.
void CompleteStoredParams(v1::Params& params);

// Reads the stored set: DefaultParams without a record; otherwise the decoded record,
// completed. A malformed record or an amount past 256 bits is returned as the error.
Result<v1::Params> ReadStoredParams(const std::optional<Bytes>& stored);

// The stored form of a set (written unchanged: completion happens on every read).
Bytes EncodeParams(const v1::Params& params);

}  // namespace korvel::storage
