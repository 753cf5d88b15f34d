/*
 * Turns the gateway's mining parameters and the operator's declared stake, capacity and free-disk
 * floor into the figures the miner starts with, and retries chain steps while the chain is
 * unavailable. fetchMiningParams reads the parameters and decodeMiningParams parses them; a field
 * left empty or zero gets its built-in value when its accessor is called, not during decoding.
 * applyStartupGates works through its checks in a fixed order, because later ones use the stake
 * and capacity that earlier ones settled. retryChain stands apart from this and keeps no state
 * between calls.
 */
#include "cmd/korvel-miner/gates.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/tx_errors.h"
#include "cmd/korvel-miner/startup.h"
#include "util/duration_text.h"
#include "util/log.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/formulas.h"
#include "x/storage/types/params.h"

namespace korvel::miner {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A JSON number that is a whole value within the unsigned 64-bit range.
Result<uint64_t> unsignedMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing or null member reads as 0, which the accessors of ChainMiningParams take to mean
  // "not set".
  if (it == obj.end() || it->is_null()) return uint64_t{0};
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // The parser keeps a number written with a minus sign as signed, so -0 passes here as 0 while -1
  // goes on to the error below.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return failf("{}: want an unsigned 64-bit number, got {}", key, it->dump());
}

}  // namespace

const math::Int& builtInStakeFloor() {
  // Built on the first call and kept for the rest of the process. If the default text does not
  // parse, 10^21 wei is used, which is 1000 KVL at 10^18 wei each.
  static const math::Int floor = [] {
    auto v = math::Int::fromString(storage::DefaultParams().min_miner_stake());
    return v ? *v : math::Int(10).pow(21);
  }();
  return floor;
}

math::Int ChainMiningParams::minStakeWei() const {
  if (!minMinerStake.empty()) {
    // Text that does not parse, and a value of zero or less, fall through to the built-in floor,
    // so a malformed parameter cannot reduce the stake requirement to nothing.
    if (auto v = math::Int::fromString(minMinerStake); v && v->isPositive()) return *v;
  }
  return builtInStakeFloor();
}

uint64_t ChainMiningParams::minCapacityBytes() const {
  return minMinerCapacityBytes != 0 ? minMinerCapacityBytes : kBuiltInMinCapacityBytes;
}

uint64_t ChainMiningParams::capacityPerKvl() const {
  return rewardCapacityBytesPerKvl != 0 ? rewardCapacityBytesPerKvl : kBuiltInCapacityPerKvl;
}

Result<ChainMiningParams> decodeMiningParams(std::string_view body) {
  ChainMiningParams p;
  // The parser throws on malformed text; the catch below turns that into an ordinary error result.
  try {
    const auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return fail(Error("decode params: answer is not a JSON object"));
    if (auto it = j.find("min_miner_stake"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) {
        return fail(Error("decode params: min_miner_stake: want a string, got " + it->dump()));
      }
      p.minMinerStake = it->get<std::string>();
    }
    auto cap = unsignedMember(j, "min_miner_capacity_bytes");
    if (!cap) return fail(wrap(cap.error(), "decode params"));
    auto per = unsignedMember(j, "reward_capacity_bytes_per_kvl");
    if (!per) return fail(wrap(per.error(), "decode params"));
    p.minMinerCapacityBytes = *cap;
    p.rewardCapacityBytesPerKvl = *per;
  } catch (const nlohmann::json::exception& e) {
    return fail(wrap(Error(e.what()), "decode params"));
  }
  return p;
}

Result<ChainMiningParams> fetchMiningParams(const Context& ctx, std::string_view gateway) {
  // Trailing slashes go first, so a gateway given as "host//" still yields "host/params".
  auto body = httpGet(ctx, trimTrailingSlashes(gateway) + "/params");
  if (!body) return fail(body.error());
  return decodeMiningParams(*body);
}

uint64_t capacityForStake(const std::optional<math::Int>& stake, uint64_t bytesPerKvl) {
  if (!stake) return 0;
  const math::Int covered = storage::CapacityBytesForStake(storage::Amount(*stake), bytesPerKvl);
  if (!covered.isPositive()) return 0;
  // A product too large for 64 bits becomes the maximum; wrapping round would turn a huge stake
  // into a small cap.
  return covered.toUint64().value_or(std::numeric_limits<uint64_t>::max());
}

Result<GateResult> applyStartupGates(const std::optional<math::Int>& stake, uint64_t capacity,
                                     int64_t minFreeDisk, bool floorDisabled, uint64_t freeBytes,
                                     const ChainMiningParams& params) {
  GateResult r;
  // 1. Stake floor.
  const math::Int floorStake = params.minStakeWei();
  if (!stake || *stake < floorStake) {
    r.stake = floorStake;
    r.notes.push_back(
        fmt::format("stake raised to the chain floor of {} wei", floorStake.toString()));
  } else {
    r.stake = *stake;
  }
  // 2, 3. Minimum capacity and the free-disk floor.
  const uint64_t minCapacity = params.minCapacityBytes();
  if (!floorDisabled) {
    // Zero or less means the operator named no floor, so the chain minimum is taken without a
    // note.
    if (minFreeDisk <= 0) {
      r.freeDiskFloor = minCapacity;
    } else {
      r.freeDiskFloor = static_cast<uint64_t>(minFreeDisk);
      if (r.freeDiskFloor < minCapacity) {
        r.notes.push_back(fmt::format("free-disk floor {} raised to the chain minimum {}",
                                      minFreeDisk, minCapacity));
        r.freeDiskFloor = minCapacity;
      }
    }
  }
  // 4. Free disk.
  if (r.freeDiskFloor != 0 && freeBytes < r.freeDiskFloor) {
    return failf("insufficient free disk: {} bytes free, {} required to start mining", freeBytes,
                 r.freeDiskFloor);
  }
  // 5, 6. Stake cap and capacity.
  const uint64_t stakeCap = capacityForStake(r.stake, params.capacityPerKvl());
  if (capacity != 0) {
    r.capacity = capacity;
  } else {
    r.capacity = freeBytes;
    if (stakeCap != 0 && stakeCap < r.capacity) r.capacity = stakeCap;
  }
  // 7. Clamp to the volume.
  if (!floorDisabled && freeBytes != 0 && r.capacity > freeBytes) {
    r.notes.push_back(
        fmt::format("declared capacity {} bytes exceeds the {} bytes free on the volume; clamped "
                    "to the free disk",
                    r.capacity, freeBytes));
    r.capacity = freeBytes;
  }
  // 8. Minimum capacity.
  if (!floorDisabled && r.capacity < minCapacity) {
    return failf("declared capacity {} bytes below the chain minimum {}", r.capacity, minCapacity);
  }
  // 9. Stake coverage.
  if (stakeCap != 0 && stakeCap < r.capacity) {
    r.notes.push_back(
        fmt::format("declared capacity {} exceeds what the stake covers ({}); the excess earns "
                    "nothing",
                    r.capacity, stakeCap));
  }
  return r;
}

Result<void> ReconnectWindow::validate() const {
  // A zero delay would stay zero however often retryChain doubled it, and the retries would run
  // without a pause.
  if (initial <= std::chrono::nanoseconds::zero()) {
    return failf("reconnect initial must be positive, got {}", durationText(initial));
  }
  if (max <= std::chrono::nanoseconds::zero()) {
    return failf("reconnect max must be positive, got {}", durationText(max));
  }
  if (max < initial) {
    return failf("reconnect max {} is below initial {}", durationText(max), durationText(initial));
  }
  return {};
}

bool recoverableChainError(const Error* err) {
  if (err == nullptr) return false;
  if (isTransientTxError(*err)) return true;
  // Lowercased so that "Internal Server Error" matches; the fragments below must therefore be
  // written in lower case.
  const std::string text = lower(err->text());
  for (std::string_view s :
       {"sequence mismatch", "cooling down", "http 500", "internal server error"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

Result<void> retryChain(const Context& ctx, std::string_view label, std::chrono::nanoseconds first,
                        std::chrono::nanoseconds max, const std::function<Result<void>()>& op,
                        const RetryWait& wait) {
  std::chrono::nanoseconds delay = first;
  for (uint64_t attempt = 1;; ++attempt) {
    // op runs before the first wait, so a healthy chain costs no delay.
    auto r = op();
    if (r) return {};
    if (!recoverableChainError(&r.error())) return r;
    logf("{}: chain unavailable: {}; retrying in {} (attempt {})", label, r.error().text(),
         durationText(delay), attempt);
    // When the wait fails, its error is returned in place of the one from op.
    if (auto w = wait(ctx, delay); !w) return w;
    // Doubling stops at the ceiling, so it cannot overflow.
    if (delay < max) delay = delay > max / 2 ? max : delay * 2;
  }
}

Result<void> waitOrDone(const Context& ctx, std::chrono::nanoseconds d, const Clock& clock) {
  return ctx.sleep(clock, d);
}

}  // namespace korvel::miner
