/*
 * Turns three gateway answers into a report on the miner's standing and logs it. miningStatusOnce
 * fetches the miner record, the rewards and the status; buildMiningStatusReport decodes them,
 * settles eligibility and collects warnings; summaryLines puts the result into text. The miner
 * record is required, so a failed read or decoding ends the attempt, while rewards or status
 * answers that do not decode count as absent. Stake and floor must be decimal amounts or the
 * report fails; the other amounts are carried as text.
 */
#include "cmd/korvel-miner/loops/status_report.h"

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/kvl_format.h"
#include "cmd/korvel-miner/loops/ticker.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/log.h"
#include "util/quote.h"
#include "x/storage/types/formulas.h"

namespace korvel::miner {

namespace {

using nlohmann::json;

// Strips white space at both ends. Text that is all space has to be caught first, because substr
// would throw on npos. For " 0 " both searches find position 1, so the length is 1 - 1 + 1 and "0"
// remains.
std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Members read the way a typed decoder reads them: absent or null leaves the default, a value of
// the wrong kind fails the whole decoding.
class Reader {
 public:
  // Keeps a reference, so the parsed object has to outlive the Reader.
  explicit Reader(const json& obj) : obj_(obj) {}

  Result<void> text(const char* key, std::string& out) const {
    const json* v = member(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return mismatch(key, "a string", *v);
    out = v->get<std::string>();
    return {};
  }
  // A number in quotes or with a fraction is a mismatch: neither "3" nor 3.0 is read as 3.
  Result<void> u64(const char* key, uint64_t& out) const {
    const json* v = member(key);
    if (v == nullptr) return {};
    // The comma operator stores the value first and then returns success.
    if (v->is_number_unsigned()) return out = v->get<uint64_t>(), Result<void>{};
    // The parser stores numbers without a minus sign as unsigned, so a parsed value that gets here
    // had one: -0 is taken as 0, -3 is a mismatch.
    if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      return out = static_cast<uint64_t>(v->get<int64_t>()), Result<void>{};
    }
    return mismatch(key, "an unsigned 64-bit number", *v);
  }
  Result<void> u32(const char* key, uint32_t& out) const {
    // Starting from out means that an absent key writes the default back unchanged.
    uint64_t wide = out;
    if (auto r = u64(key, wide); !r) return r;
    // Refused instead of cut off, as 4,294,967,296 would turn into 0. The default fits 32 bits, so
    // a larger value proves that the key is there and member() is not null.
    if (wide > UINT32_MAX) return mismatch(key, "an unsigned 32-bit number", *member(key));
    out = static_cast<uint32_t>(wide);
    return {};
  }
  Result<void> i64(const char* key, int64_t& out) const {
    const json* v = member(key);
    if (v == nullptr) return {};
    // is_number_integer is true for unsigned values too, so those are left to the next branch,
    // which keeps numbers above INT64_MAX from turning negative.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      return out = v->get<int64_t>(), Result<void>{};
    }
    if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
      return out = static_cast<int64_t>(v->get<uint64_t>()), Result<void>{};
    }
    return mismatch(key, "a signed 64-bit number", *v);
  }
  // The optional keeps an absent member apart from an explicit false, which decides later whether
  // eligibility has to be worked out.
  Result<void> boolean(const char* key, std::optional<bool>& out) const {
    const json* v = member(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return mismatch(key, "a boolean", *v);
    out = v->get<bool>();
    return {};
  }

 private:
  const json* member(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static Result<void> mismatch(const char* key, const char* want, const json& got) {
    return failf("{}: want {}, got {}", key, want, got.dump());
  }
  const json& obj_;
};

// The parser reports bad text by throwing; catching that here gives callers a plain Result. Valid
// JSON that is not an object, such as ["active"], fails as well.
Result<json> parseObject(std::string_view body) {
  try {
    json j = json::parse(body);
    if (!j.is_object()) return fail("answer is not a JSON object");
    return j;
  } catch (const json::exception& e) {
    return fail(Error(e.what()));
  }
}

// Amounts stay text because wei outgrows 64 bits: 2,000 KVL is 2 x 10^21, while uint64_t ends near
// 1.8 x 10^19.
struct MinerChainStatus {
  std::string status;
  std::string stakeWei;
  std::string stake;
  uint64_t consecutiveFailures = 0;
  int64_t lastSlashAtUnix = 0;
  std::string slashedWei;
  std::optional<bool> eligible;
  std::string pendingMinerReleaseWei;
  std::string unclaimedVestingWei;
};

Result<MinerChainStatus> decodeMinerStatus(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return fail(j.error());
  MinerChainStatus m;
  const Reader r(*j);
  // The braced list runs every read, left to right, before the loop looks at the first result. The
  // first error in that order is returned and the half-filled record is dropped.
  for (auto step : {r.text("status", m.status), r.text("stake_wei", m.stakeWei),
                    r.text("stake", m.stake), r.u64("consecutive_failures", m.consecutiveFailures),
                    r.i64("last_slash_at_unix", m.lastSlashAtUnix),
                    r.text("slashed_wei", m.slashedWei), r.boolean("eligible", m.eligible),
                    r.text("pending_miner_release_wei", m.pendingMinerReleaseWei),
                    r.text("unclaimed_vesting_wei", m.unclaimedVestingWei)}) {
    if (!step) return fail(step.error());
  }
  return m;
}

// The claimable amount of a rewards answer; empty when it does not decode.
std::string decodeClaimable(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return {};
  // earned and released are read for their kind alone: if either is not a string, claimable is
  // dropped too.
  std::string earned, released, claimable;
  const Reader r(*j);
  for (auto step : {r.text("total_earned_wei", earned), r.text("total_released_wei", released),
                    r.text("claimable_wei", claimable)}) {
    if (!step) return {};
  }
  return claimable;
}

struct GatewayParams {
  std::string minMinerStake;
  uint32_t servingStakeSlackBps = 0;
};

// Bad JSON, a missing params object or a member of the wrong kind all give the defaults, meaning
// no floor and no slack.
GatewayParams decodeGatewayParams(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return {};
  auto it = j->find("params");
  if (it == j->end() || it->is_null()) return {};
  if (!it->is_object()) return {};
  GatewayParams p;
  const Reader r(*it);
  // Fresh defaults are returned, not p, so a good floor next to a broken slack is not used on its
  // own.
  if (!r.text("min_miner_stake", p.minMinerStake) ||
      !r.u32("serving_stake_slack_bps", p.servingStakeSlackBps)) {
    return {};
  }
  return p;
}

// Only empty text becomes "0". Other text passes unchecked, even when it is no number.
std::string orZero(const std::string& s) { return s.empty() ? "0" : s; }

}  // namespace

Result<MiningStatusReport> buildMiningStatusReport(
    std::string_view minerBody, std::string_view rewardsBody, std::string_view statusBody,
    const std::optional<math::Int>& configuredStake) {
  auto m = decodeMinerStatus(minerBody);
  if (!m) return fail(wrap(m.error(), "parse miner status"));
  const std::string claimable = rewardsBody.empty() ? std::string() : decodeClaimable(rewardsBody);
  const GatewayParams params =
      statusBody.empty() ? GatewayParams{} : decodeGatewayParams(statusBody);

  // A blank stake_wei falls back to the stake member.
  const std::string stakeText = trimmed(m->stakeWei).empty() ? m->stake : m->stakeWei;
  const auto stake = parseWeiString(stakeText);
  if (!stake) return failf("parse miner stake {}: not a decimal wei string", quote(stakeText));
  // Zero stands for no known floor. A floor that is present but unreadable fails the report
  // instead of being taken as none.
  math::Int floor(0);
  if (!params.minMinerStake.empty()) {
    auto f = parseWeiString(params.minMinerStake);
    if (!f) {
      return failf("parse min_miner_stake {}: not a decimal wei string",
                   quote(params.minMinerStake));
    }
    floor = *f;
  }

  // The gateway's own verdict wins. Without one, a miner that was never slashed is eligible
  // whatever its stake, and a slashed one is measured against the floor less the slack: with 1,000
  // KVL and 1,000 basis points, 900 KVL passes and 899 does not.
  bool eligible = true;
  if (m->eligible) {
    eligible = *m->eligible;
  } else if (m->lastSlashAtUnix != 0) {
    storage::v1::Miner asMiner;
    asMiner.set_stake(stake->toString());
    asMiner.set_last_slash_at_unix(m->lastSlashAtUnix);
    storage::v1::Params asParams;
    asParams.set_min_miner_stake(floor.toString());
    asParams.set_serving_stake_slack_bps(params.servingStakeSlackBps);
    eligible = storage::MinerMeetsServingFloor(asMiner, asParams);
  }

  MiningStatusReport r;
  r.status = m->status;
  r.stakeWei = stake->toString();
  r.minStakeWei = floor.toString();
  r.eligible = eligible;
  // An empty status counts as unknown, not as degraded.
  r.degraded = !m->status.empty() && m->status != "active";
  r.slashedWei = orZero(m->slashedWei);
  r.lastSlashAtUnix = m->lastSlashAtUnix;
  r.pendingReleaseWei = orZero(m->pendingMinerReleaseWei);
  r.unclaimedVestingWei = orZero(m->unclaimedVestingWei);
  // Left empty when not read, so the report can tell that from a real zero.
  r.claimableWei = claimable;
  r.consecutiveFailures = m->consecutiveFailures;

  if (r.degraded) {
    r.warnings.push_back(fmt::format(
        "miner status is {}: NOT in the earning set (storage emission paused). If it was "
        "slashed, re-register with a stake top-up once the cause is fixed.",
        quote(r.status)));
  }
  if (r.lastSlashAtUnix != 0) {
    // Trimmed so that " 0 " counts as zero too.
    if (trimmed(r.slashedWei) == "0") {
      r.warnings.push_back(fmt::format(
          "miner was slashed (last_slash_at_unix={}); the slash predates the chain's cumulative "
          "counter, so slashed_wei=0 means unknown, not zero",
          r.lastSlashAtUnix));
    } else {
      r.warnings.push_back(fmt::format("miner was slashed: cumulative {} (last_slash_at_unix={})",
                                       formatWeiString(r.slashedWei), r.lastSlashAtUnix));
    }
  }
  // Slack is not applied here, so 950 KVL against a floor of 1,000 gives this warning even when
  // the miner is still eligible. A stake equal to the floor gives none.
  if (floor.isPositive() && *stake < floor) {
    r.warnings.push_back(fmt::format(
        "miner stake {} is below min_miner_stake {}: re-register and top up the stake before it "
        "can serve again",
        formatKVL(*stake), formatKVL(floor)));
  }
  if (!r.eligible) {
    r.warnings.push_back("miner is not eligible to serve (degraded below the stake floor)");
  }
  // Asks for a slash as well: a stake below the configured one is not reported without it.
  if (configuredStake && configuredStake->isPositive() && r.lastSlashAtUnix != 0 &&
      *stake < *configuredStake) {
    r.warnings.push_back(fmt::format(
        "stake is below the configured -stake: configured {}, on chain {} (the difference "
        "includes slashed collateral; slashes may also have consumed unvested rewards first)",
        formatKVL(*configuredStake), formatKVL(*stake)));
  }
  return r;
}

std::vector<std::string> summaryLines(const MiningStatusReport& r) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "mining status: status={} eligible={} stake={} min_stake={} consecutive_failures={}",
      r.status, r.eligible ? "true" : "false", formatWeiString(r.stakeWei),
      formatWeiString(r.minStakeWei), r.consecutiveFailures));
  lines.push_back(fmt::format(
      "mining status: pending_release={} unclaimed_vesting={} claimable={} slashed={} "
      "last_slash_at_unix={}",
      formatWeiString(r.pendingReleaseWei), formatWeiString(r.unclaimedVestingWei),
      formatWeiString(r.claimableWei), formatWeiString(r.slashedWei), r.lastSlashAtUnix));
  for (const auto& w : r.warnings) lines.push_back("WARNING: " + w);
  // Depends on the warnings alone, so any new warning also suppresses this line.
  if (r.warnings.empty()) lines.push_back("mining status: healthy (active, eligible, not slashed)");
  return lines;
}

void logSummary(const MiningStatusReport& report) {
  for (const auto& line : summaryLines(report)) logLine(line);
}

Result<void> miningStatusOnce(const Context& ctx, const Miner& miner) {
  const std::string base = "/miners/" + miner.addressHex();
  GatewayReply m = miner.get(ctx, base);
  if (m.error) return fail(wrap(*m.error, "read miner status"));
  if (m.status != 200) return failf("read miner status: HTTP {}", m.status);
  // The HTTP status of these two is not checked. A transport error gives an empty body, and an
  // error answer goes to the decoders, which fall back to defaults when the expected members are
  // missing.
  GatewayReply rewards = miner.get(ctx, base + "/rewards");
  GatewayReply status = miner.get(ctx, "/status");
  std::optional<math::Int> configured;
  configured = miner.stakeUnits();
  auto report = buildMiningStatusReport(m.body, rewards.error ? "" : rewards.body,
                                        status.error ? "" : status.body, configured);
  if (!report) return fail(report.error());
  logSummary(*report);
  return {};
}

void miningStatusLoop(const Context& ctx, const Miner& miner, std::chrono::nanoseconds interval,
                      const Clock& clock) {
  // A failed attempt is logged and the loop carries on, so the next tick tries again.
  everyInterval(ctx, clock, interval, [&] {
    if (auto r = miningStatusOnce(ctx, miner); !r) logf("mining status: {}", r.error().text());
  });
}

}  // namespace korvel::miner
