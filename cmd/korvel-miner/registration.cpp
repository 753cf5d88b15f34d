/*
 * Decides at start-up how much stake, if any, to send for this miner. The gateway's reply picks
 * the path: a 404 or an exited record leads to a registration with the full target, other records
 * lead to a top-up by the shortfall or to no message. Both cases send the same message type
 * through one helper, so its stake field carries the amount to add and not the wanted total.
 */
#include "cmd/korvel-miner/registration.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/kvl_format.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvel::miner {

namespace {

using nlohmann::json;

struct MinerRecord {
  std::string status;
  std::string endpoint;
  std::string stakeWei;
  std::string stake;
};

// Absent and null members leave their strings empty; a member of another type fails the whole
// decode. Parser exceptions become an error result here.
Result<MinerRecord> decodeRecord(std::string_view body) {
  MinerRecord r;
  try {
    const json j = json::parse(body);
    if (!j.is_object()) return fail("miner record is not a JSON object");
    const std::pair<const char*, std::string*> members[] = {{"status", &r.status},
                                                            {"endpoint", &r.endpoint},
                                                            {"stake_wei", &r.stakeWei},
                                                            {"stake", &r.stake}};
    for (const auto& [key, out] : members) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) return failf("{}: want a string, got {}", key, it->dump());
      *out = it->get<std::string>();
    }
  } catch (const json::exception& e) {
    return fail(Error(e.what()));
  }
  return r;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == s.npos; }

Result<std::string> sendRegister(const Context& ctx, Miner& miner, const math::Int& stake) {
  auto msg = std::make_shared<storage::v1::MsgRegisterMiner>();
  msg->set_signer(miner.address());
  msg->set_endpoint(miner.endpoint());
  msg->set_capacity_bytes(miner.capacity());
  msg->set_stake(stake.toString());
  msg->set_public_key(miner.pubKeyHex());
  return miner.tx().submit(ctx, TxMsgs{msg});
}

}  // namespace

math::Int stakeTopUpDelta(const math::Int& target, const math::Int& current) {
  return target > current ? target - current : math::Int(0);
}

Result<void> ensureRegistered(const Context& ctx, Miner& miner) {
  const math::Int target = miner.stakeUnits();
  GatewayReply reply = miner.get(ctx, "/miners/" + miner.addressHex());
  if (reply.error) return fail(wrap(*reply.error, "read miner record"));

  bool registerAnew = reply.status == 404;
  if (!registerAnew && reply.status != 200)
    return failf("read miner record: HTTP {}", reply.status);

  if (!registerAnew) {
    auto rec = decodeRecord(reply.body);
    if (!rec) return fail(wrap(rec.error(), "decode miner record"));
    // The older member counts only when stake_wei is blank: " " with stake "2000" reads as 2000
    // wei.
    const std::string& stakeText = blank(rec->stakeWei) ? rec->stake : rec->stakeWei;
    const auto current = parseWeiString(stakeText);
    // This is tested before the status, so text such as "12.5" ends with success and no message
    // whatever the status.
    if (!current) {
      logf(
          "WARNING: miner record stake {} is not a decimal wei string; skipping stake top-up but "
          "continuing to prove",
          quote(stakeText));
      return {};
    }
    if (rec->status == "active" && *current >= target) return {};
    // The recorded stake no longer counts after an exit: a record of 5000 with a target of 1000
    // still sends 1000.
    if (rec->status == "exited") {
      registerAnew = true;
    } else {
      // Target 1000 with 400 on record sends 600; zero means nothing to send.
      const math::Int delta = stakeTopUpDelta(target, *current);
      if (delta.isPositive()) {
        auto hash = sendRegister(ctx, miner, delta);
        if (!hash) return fail(hash.error());
        logf("miner_stake_topped_up (tx {}): added={} previous={} target={} status={}", *hash,
             formatKVL(delta), formatKVL(*current), formatKVL(target), rec->status);
      } else {
        logf("miner record status={} stake={} is at/above target {}; no stake top-up needed",
             rec->status, formatKVL(*current), formatKVL(target));
      }
      return {};
    }
  }

  auto hash = sendRegister(ctx, miner, target);
  if (!hash) return fail(hash.error());
  logf("miner registered (tx {})", *hash);
  return {};
}

}  // namespace korvel::miner
