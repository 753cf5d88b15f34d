/*
 * Steps the miner's declared capacity toward a computed target. A step reads the chain's record
 * through the gateway, stops there unless the status is exactly "active", then reads the volume
 * and feeds both into a pure target function. A difference past the thresholds is sent as a
 * transaction, and the miner's own capacity value changes only after the submit succeeded. Errors
 * travel up as Results to the loop, which logs them and waits for the next interval, so a failed
 * step needs no cleanup.
 */
#include "cmd/korvel-miner/loops/capacity_scaling.h"

#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/loops/ticker.h"
#include "cmd/korvel-miner/store/disk_guard.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/float_text.h"
#include "util/log.h"

namespace korvel::miner {

namespace {

uint64_t addSat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The record's unsigned members arrive as numbers; decimal texts are taken too, as the
// framework's JSON mapping writes 64-bit integers that way.
Result<uint64_t> unsignedMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // An absent or null member counts as zero, so a record without reserved_bytes still decodes.
  if (it == j.end() || it->is_null()) return uint64_t{0};
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    uint64_t v = 0;
    bool ok = !s.empty() && s.size() <= 20;
    for (char c : s) {
      // Tests for overflow before multiplying: with v at 1844674407370955161 a final digit 5 still
      // fits the 64-bit maximum, while a 6 lowers the bound to 1844674407370955160 and is refused.
      if (c < '0' || c > '9' || v > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok) return v;
  }
  return failf("{}: not an unsigned 64-bit number: {}", key, it->dump());
}

std::string gb(uint64_t bytes) { return fixedText(static_cast<double>(bytes) / 1e9, 1); }

}  // namespace

Result<VolumeSize> readVolumeSize(const std::string& path) {
  auto total = diskTotalBytes(path);
  if (!total) return fail(total.error());
  auto free = diskFreeBytes(path);
  if (!free) return fail(free.error());
  return VolumeSize{*total, *free};
}

uint64_t capacityScaleTarget(uint64_t total, uint64_t free, uint64_t reserve, uint64_t ceiling,
                             uint64_t max, uint64_t floor, uint64_t used, uint64_t reserved) {
  const uint64_t headroom = free > reserve ? free - reserve : 0;
  uint64_t t = addSat(used, headroom);
  // Used bytes plus headroom can exceed the volume: 500 GB used and 1800 GB of headroom on a 2 TB
  // volume with a 100 GB reserve make 2300 GB, cut here to 1900 GB. A volume no larger than the
  // reserve skips this cut, as the subtraction would wrap or give zero.
  if (total > reserve && total - reserve < t) t = total - reserve;
  // Zero means no limit, for the ceiling and for max alike.
  if (ceiling != 0 && ceiling < t) t = ceiling;
  if (max != 0 && max < t) t = max;
  if (t < floor) t = floor;
  const uint64_t committed = addSat(used, reserved);
  if (t < committed) t = committed;
  return t;
}

Result<OnChainCapacity> fetchOnChainCapacity(const Context& ctx, const Miner& miner) {
  GatewayReply reply = miner.get(ctx, "/miners/" + miner.addressHex());
  // An error without a status is returned as it is; with a status other than 200 the status is
  // reported instead, and an error beside a 200 still fails the fetch.
  if (reply.error && reply.status == 0) return fail(*reply.error);
  if (reply.status != 200) return failf("miner record: HTTP {}", reply.status);
  if (reply.error) return fail(*reply.error);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(reply.body);
  } catch (const nlohmann::json::exception& e) {
    return fail(wrap(Error(e.what()), "decode miner record"));
  }
  if (!j.is_object()) return fail(wrap(Error("not a JSON object"), "decode miner record"));
  OnChainCapacity out;
  for (auto [key, field] :
       {std::pair{"capacity_bytes", &out.capacity}, std::pair{"used_bytes", &out.used},
        std::pair{"reserved_bytes", &out.reserved}}) {
    auto v = unsignedMember(j, key);
    if (!v) return fail(wrap(v.error(), "decode miner record"));
    *field = *v;
  }
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail(wrap(Error("status: not a text"), "decode miner record"));
    out.status = it->get<std::string>();
  }
  return out;
}

Result<uint64_t> scaleCapacityOnce(const Context& ctx, Miner& miner, uint64_t reserve,
                                   const VolumeSizeReader& volume) {
  auto rec = fetchOnChainCapacity(ctx, miner);
  if (!rec) return fail(rec.error());
  if (rec->status != "active") return rec->capacity;
  auto vol = volume(miner.dataDir());
  if (!vol) return fail(vol.error());
  const uint64_t target =
      capacityScaleTarget(vol->total, vol->free, reserve, miner.capacityCeiling(),
                          miner.capacityMax(), miner.capacityFloor(), rec->used, rec->reserved);
  const uint64_t current = rec->capacity;
  const bool grow = target > current && target - current >= kCapacityScaleMinStep;
  // Shrinking must also reach 5 % of the current declaration: from 400 GB, 390 GB is left alone
  // since 10 GB is under 20 GB, while 380 GB is sent. The direction is tested first because the
  // subtractions are unsigned.
  const bool shrink = current > target && current - target >= kCapacityScaleMinStep &&
                      current - target >= current / 20;
  if (!grow && !shrink) return current;

  auto msg = std::make_shared<storage::v1::MsgAdjustCapacity>();
  msg->set_signer(miner.address());
  msg->set_new_capacity_bytes(target);
  if (auto hash = miner.tx().submit(ctx, TxMsgs{msg}); !hash) return fail(hash.error());
  miner.setCapacity(target);
  logf(
      "capacity scaling: {} the declaration {} GB -> {} GB (volume {} GB, free {} GB, used {} GB, "
      "reserved {} GB)",
      grow ? "growing" : "shrinking", gb(current), gb(target), gb(vol->total), gb(vol->free),
      gb(rec->used), gb(rec->reserved));
  return target;
}

void capacityScaleLoop(const Context& ctx, Miner& miner, std::chrono::nanoseconds interval,
                       uint64_t reserve, const VolumeSizeReader& volume) {
  if (interval <= std::chrono::nanoseconds::zero() || reserve == 0) return;
  everyInterval(ctx, miner.clock(), interval, [&] {
    if (auto r = scaleCapacityOnce(ctx, miner, reserve, volume); !r) {
      logf("capacity scaling: {} (keeping the on-chain declaration)", r.error().text());
    }
  });
}

}  // namespace korvel::miner
