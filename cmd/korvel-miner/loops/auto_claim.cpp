/*
 * Claims mining rewards when the liquid balance no longer covers a set number of proof fees. Each
 * check reads the claimable amount and then the balance, derives the fees from the tx client's gas
 * and price, and lets a rule without side effects decide before a claim message is sent. A failed
 * read or submit ends that check with a warning. No amounts are kept between checks, so the next
 * one starts from new reads.
 */
#include "cmd/korvel-miner/loops/auto_claim.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/kvl_format.h"
#include "cmd/korvel-miner/loops/ticker.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/duration_text.h"
#include "util/log.h"
#include "util/quote.h"

namespace korvel::miner {

namespace {

// Both factors are widened before the multiplication, so the product cannot wrap at 64 bits.
math::Int product(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return math::Int(0);
  return math::Int(a) * math::Int(b);
}

// Member key of a gateway answer, read the way a record with that text member decodes: absent
// or null (a null answer too) leaves the text empty, which counts as 0; any other kind fails.
Result<std::string> weiMember(const nlohmann::json& body, const char* key) {
  if (body.is_null()) return std::string();
  if (!body.is_object()) return fail("answer is not a JSON object");
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return failf("{}: want a string, got {}", key, it->dump());
  return it->get<std::string>();
}

Result<math::Int> gatewayWei(const Context& ctx, const Miner& miner, const std::string& path,
                             const char* key) {
  auto j = miner.getJSON(ctx, path);
  // An error from getJSON already names the request, so only the decoding error below gets the GET
  // prefix.
  if (!j) return fail(j.error());
  auto text = weiMember(*j, key);
  if (!text) return fail(wrapf(text.error(), "GET {}", path));
  auto v = parseWeiString(*text);
  if (!v) return failf("{} {} is not a decimal wei string", key, quote(*text));
  return *v;
}

}  // namespace

math::Int proofTxFeeWei(uint64_t gas, uint64_t price) { return product(gas, price); }
math::Int claimFeeWei(uint64_t gas, uint64_t price) { return product(gas, price); }

// A result of 0 means there is no buffer, and shouldClaimNow then claims whatever the cash. With a
// gasBuffer of 20 and a fee of 0.09523809524 KVL the target is 1.9047619048 KVL.
math::Int claimTargetWei(const ClaimSettings& settings, const math::Int& proofFee) {
  if (!proofFee.isPositive() || settings.gasBuffer == 0) return math::Int(0);
  return proofFee * math::Int(settings.gasBuffer);
}

// The minimum is tested first, so low cash alone does not cause a claim. At the limits, claimable
// equal to minClaim is enough, while cash equal to target is a skip.
ClaimDecision shouldClaimNow(const math::Int& claimable, const math::Int& cash,
                             const math::Int& minClaim, const math::Int& target) {
  if (claimable < minClaim) {
    return {false, fmt::format("claimable {} below -claim-min {}", formatKVL(claimable),
                               formatKVL(minClaim))};
  }
  if (!target.isPositive() || cash < target) {
    return {true, "cash below buffer and claimable above minimum"};
  }
  return {false, fmt::format("cash {} at/above buffer {}", formatKVL(cash), formatKVL(target))};
}

Result<math::Int> claimableWei(const Context& ctx, const Miner& miner) {
  // A failed node query is the final result; the gateway is asked only when there is no node.
  if (const auto& chain = miner.chain()) {
    auto v = chain->miningRewardsWei(ctx, miner.address());
    if (!v) return fail(wrap(v.error(), "node rewards query failed"));
    return *v;
  }
  return gatewayWei(ctx, miner, "/miners/" + miner.addressHex() + "/rewards", "claimable_wei");
}

Result<math::Int> liquidBalanceWei(const Context& ctx, const Miner& miner) {
  // The node query needs the denom, which the tx client holds, so without a client the gateway is
  // asked even if there is a node.
  if (const auto& chain = miner.chain(); chain && miner.txClient()) {
    auto v = chain->bankBalanceWei(ctx, miner.address(), miner.txClient()->denom());
    if (!v) return fail(wrap(v.error(), "node balance query failed"));
    return *v;
  }
  return gatewayWei(ctx, miner, "/accounts/" + miner.addressHex(), "balance_wei");
}

void autoClaimOnce(const Context& ctx, Miner& miner, const ClaimSettings& settings) {
  auto claimable = claimableWei(ctx, miner);
  if (!claimable) {
    logf("WARNING: auto-claim: read claimable: {} (proving continues)", claimable.error().text());
    return;
  }
  auto cash = liquidBalanceWei(ctx, miner);
  if (!cash) {
    logf("WARNING: auto-claim: read liquid balance: {} (proving continues)", cash.error().text());
    return;
  }
  // Without a client gas and price are 0, which makes the target 0 and a claim due as soon as the
  // minimum is met; the null check further down then stops before sending.
  const auto& tx = miner.txClient();
  const uint64_t price = tx ? tx->gasPrice() : 0;
  const math::Int proofFee = proofTxFeeWei(tx ? tx->gas() : 0, price);
  const math::Int target = claimTargetWei(settings, proofFee);
  logf("auto-claim: claimable={} cash={} proof_tx_fee={} target_cash={} min_claim={}",
       formatKVL(*claimable), formatKVL(*cash), formatKVL(proofFee), formatKVL(target),
       formatKVL(settings.minClaim));

  const ClaimDecision d = shouldClaimNow(*claimable, *cash, settings.minClaim, target);
  if (!d.claim) {
    logf("auto-claim: skip ({})", d.reason);
    return;
  }
  if (!tx) {
    logLine("WARNING: auto-claim: no tx client configured");
    return;
  }
  // The fee must be covered by cash already held, not by the rewards being claimed. Cash equal to
  // the fee passes.
  const math::Int fee = claimFeeWei(settings.gas, price);
  if (*cash < fee) {
    logf(
        "WARNING: auto-claim: liquid balance {} cannot pay claim gas fee {} (claimable {}); "
        "waiting for a top-up",
        formatKVL(*cash), formatKVL(fee), formatKVL(*claimable));
    return;
  }
  auto msg = std::make_shared<storage::v1::MsgClaimMiningRewards>();
  msg->set_signer(miner.address());
  // The false asks for a transaction that pays its fee, which is why cash was compared with the
  // fee first.
  auto hash = tx->submitMaybeFree(ctx, settings.gas, false, TxMsgs{msg});
  if (!hash) {
    logf("WARNING: auto-claim: claim failed: {} (claimable={} cash={} fee={}); proving continues",
         hash.error().text(), formatKVL(*claimable), formatKVL(*cash), formatKVL(fee));
    return;
  }
  logf("auto-claim: claim submitted tx={} claimable_was={} claim_gas={}", *hash,
       formatKVL(*claimable), settings.gas);
}

void autoClaimLoop(const Context& ctx, Miner& miner, const ClaimSettings& settings) {
  if (!settings.enabled) {
    logLine("auto-claim: disabled by -claim=false");
    return;
  }
  std::chrono::nanoseconds interval = settings.interval;
  // ClaimSettings starts with an interval of 0, so settings that leave it unset get the default
  // here.
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultClaimInterval;
  logf("auto-claim: enabled interval={} min_claim={} gas_buffer={} claim_gas={}",
       durationText(interval), formatKVL(settings.minClaim), settings.gasBuffer, settings.gas);
  // everyInterval waits a full interval before its first call, so the immediate check is made
  // here.
  autoClaimOnce(ctx, miner, settings);
  everyInterval(ctx, miner.clock(), interval, [&] { autoClaimOnce(ctx, miner, settings); });
}

}  // namespace korvel::miner
