/*
 * Sets up the token economy once: tops up the supply, books the storage module's balance into the
 * reward pools and arms the decay. InitTokenomics picks one of three paths. With the marker
 * present it does nothing; with positive pools but no marker it restores only the recipients and
 * the marker; otherwise install runs on a cached branch. That branch is committed only after each
 * step has succeeded, so a failed install leaves no partial mint, payout or booking in ctx. The
 * marker and the recipient addresses written here are what the per-block release later reads.
 */
#include "x/storage/keeper/economy/tokenomics.h"

#include "chain/address.h"
#include "config/network_preset.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/economy/pool_split.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/genesis_address.h"
#include "x/storage/types/limits.h"

namespace korvel::storage {
namespace {

// Only the cause's text survives: whatever kind of error came in, the caller sees
// ErrInvalidRequest with the step's name in front.
Error invalid(std::string_view step, const Error& cause) {
  return chain::wrapf(ErrInvalidRequest, "tokenomics: {}: {}", step, cause.text());
}

// Fills an absent recipient entry from a non-empty text; an existing one is never replaced.
Result<void> fillRecipient(const Keeper& keeper, const chain::Context& ctx, uint8_t key,
                           std::string_view text, std::string_view what) {
  chain::KVStore& store = keeper.store(ctx);
  // With an entry already stored, the given text is not even parsed, so a malformed address passes
  // unnoticed in that case.
  if (store.has(singletonKey(key)) || text.empty()) return {};
  auto address = NormalizeGenesisAddress(text);
  if (!address) return fail(invalid(fmt::format("{} address", what), address.error()));
  // Normalizing may yield an empty address; nothing is written then, and the entry stays absent
  // instead of becoming an empty value that has() would count as present.
  if (!address->empty()) store.set(singletonKey(key), asBytes(*address));
  return {};
}

Result<void> fillRecipients(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view foundation, std::string_view retrieval) {
  if (auto r = fillRecipient(keeper, ctx, kFoundationAddressKey, foundation, "foundation"); !r) {
    return r;
  }
  return fillRecipient(keeper, ctx, kRetrievalAddressKey, retrieval, "retrieval");
}

void setMarker(const Keeper& keeper, const chain::Context& ctx) {
  // Readers test only whether this entry exists; the byte itself carries no meaning for them.
  keeper.store(ctx).set(singletonKey(kTokenomicsMarkerKey), Bytes{0x01});
}

Result<void> restoreMarker(const Keeper& keeper, const chain::Context& ctx,
                           std::string_view foundation, std::string_view retrieval) {
  chain::KVStore& store = keeper.store(ctx);
  // Both flags must be read before fillRecipients, which may create the entries; read afterwards,
  // the event would report filled addresses as never missing.
  const bool foundationMissing = !store.has(singletonKey(kFoundationAddressKey));
  const bool retrievalMissing = !store.has(singletonKey(kRetrievalAddressKey));
  if (auto r = fillRecipients(keeper, ctx, foundation, retrieval); !r) return r;
  // Set only after the recipients went through, so an address error leaves the marker absent and
  // the next call comes back to this path.
  setMarker(keeper, ctx);
  ctx.events().emit("korvel.storage.tokenomics_marker_restored",
                    {{"marker_missing", "true"},
                     {"foundation_missing", foundationMissing ? "true" : "false"},
                     {"retrieval_missing", retrievalMissing ? "true" : "false"},
                     {"funds_moved_wei", "0"}});
  keeper.Logger(ctx).Info("tokenomics: marker restored without reinstall", "funds_moved_wei", "0");
  return {};
}

// Carries the figures of an install out to InitTokenomics, which logs them once the branch is
// committed.
struct Installed {
  math::Int target;
  math::Int minted;
  math::Int poolTotal;
  PoolSplit split;
  math::Int airdropPaid;
};

// Steps from the recipients to the decay arming, on the caller's branch.
Result<Installed> install(const Keeper& keeper, const chain::Context& ctx,
                          std::string_view foundation, std::string_view retrieval) {
  if (auto r = fillRecipients(keeper, ctx, foundation, retrieval); !r) return fail(r.error());
  Installed out;
  out.target = GenesisSupplyTargetWei();
  // Raises the supply target on the test network only. The pool total below is still limited by
  // the plain genesis target, so this addition never enters the pools.
  if (trimSpace(ctx.chainId()) == config::kTestnetChainID) out.target += TestnetSupplyAdditionWei();

  chain::BankKeeper& bank = keeper.Bank();
  const math::Int supply = bank.GetSupply(ctx, keeper.FeeDenom()).amount;
  // Mints just the gap: with a target of 100 and a supply of 30, 70 is minted. A supply at or
  // above the target mints nothing, and the pools are then booked from whatever the storage
  // account already holds.
  if (out.target > supply) {
    out.minted = out.target - supply;
    const chain::Coins coins = keeper.escrowCoinsInt(out.minted);
    if (auto r = bank.MintCoins(ctx, kSupplyModuleAccount, coins); !r) {
      return fail(invalid("mint supply", r.error()));
    }
    // Coins are minted into the supply account and must be moved on, because the pool total is
    // read from the storage account's balance.
    if (auto r = bank.SendCoinsFromModuleToModule(ctx, kSupplyModuleAccount, kStorageModuleAccount,
                                                  coins);
        !r) {
      return fail(invalid("fund storage module", r.error()));
    }
  }
  const Bytes storageAddress = keeper.accounts().GetModuleAddress(kStorageModuleAccount);
  // Booking the real balance, not the target, keeps the pools backed by coins the module holds;
  // the upper limit leaves any excess in the account unbooked.
  out.poolTotal = math::min(bank.GetBalance(ctx, storageAddress, keeper.FeeDenom()).amount,
                            GenesisSupplyTargetWei());
  out.split = scalePoolsProRata(out.poolTotal);

  const std::string airdrop = tokenomicsAddress(keeper, ctx, kAirdropAddressKey);
  // Without a stored airdrop address the share is not lost: it stays in the split and is booked as
  // the airdrop remainder.
  if (!airdrop.empty() && out.split.airdrop.isPositive()) {
    auto address = chain::accAddressFromBech32(airdrop);
    if (!address) return fail(invalid("airdrop address", address.error()));
    if (auto r = payOutInt(keeper, ctx, *address, out.split.airdrop); !r) {
      return fail(invalid("airdrop transfer", r.error()));
    }
    out.airdropPaid = out.split.airdrop;
    // The paid share must be cleared before the pools are built, or the record would promise coins
    // that have already left the account.
    out.split.airdrop = math::Int();
  }

  v1::RewardPools pools;
  pools.set_storage_pool_remaining(out.split.storage.toString());
  pools.set_retrieval_pool_remaining(out.split.retrieval.toString());
  pools.set_validator_pool_remaining(out.split.validator.toString());
  pools.set_foundation_pool_remaining(out.split.foundation.toString());
  pools.set_airdrop_pool_remaining(out.split.airdrop.toString());
  pools.set_permanent_fund_remaining("0");
  pools.set_permanent_fund_injected("0");
  if (auto r = keeper.SetRewardPools(ctx, pools); !r) return fail(r.error());
  setMarker(keeper, ctx);
  // Starts at 0 even when the airdrop was just paid, so the counter covers only what later
  // releases add.
  keeper.store(ctx).set(singletonKey(kTokensReleasedKey), asBytes("0"));

  auto params = keeper.GetParams(ctx);
  if (!params) return fail(invalid("load params for decay", params.error()));
  // Gets the pools exactly as just saved, before any release has lowered them.
  if (auto r = refreshEmissionYearState(keeper, ctx, *params, pools); !r) {
    return fail(invalid("arm decay", r.error()));
  }
  // The event waits until the last step that can fail is over.
  if (out.airdropPaid.isPositive()) {
    ctx.events().emit("korvel.storage.airdrop_allocated",
                      {{"recipient", airdrop},
                       {"amount_wei", out.airdropPaid.toString()},
                       {"pool_remaining_wei", "0"}});
  }
  return out;
}

}  // namespace

bool TokenomicsInitialized(const Keeper& keeper, const chain::Context& ctx) {
  return keeper.store(ctx).has(singletonKey(kTokenomicsMarkerKey));
}

std::string tokenomicsAddress(const Keeper& keeper, const chain::Context& ctx, uint8_t key) {
  auto raw = keeper.store(ctx).get(singletonKey(key));
  // An absent entry and an empty one both come back as "", which callers take to mean that there
  // is no recipient.
  return raw ? toString(*raw) : std::string();
}

std::string RetrievalAddress(const Keeper& keeper, const chain::Context& ctx) {
  return tokenomicsAddress(keeper, ctx, kRetrievalAddressKey);
}

Result<void> InitTokenomics(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view foundation, std::string_view retrieval) {
  if (TokenomicsInitialized(keeper, ctx)) return {};
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(invalid("load pools", pools.error()));
  // A positive remainder means the funds were booked before, and a second install would overwrite
  // the remainders with a fresh split. This path therefore moves no coins.
  if (rewardPoolsInstalled(*pools)) return restoreMarker(keeper, ctx, foundation, retrieval);

  chain::Branch branch = ctx.CacheContext();
  auto installed = install(keeper, branch.ctx(), foundation, retrieval);
  // Returning here drops the branch without a commit, which discards everything install wrote to
  // it.
  if (!installed) return fail(installed.error());
  branch.commit();

  const Installed& in = *installed;
  // Logged after the commit because the addresses are read through ctx, which does not see the
  // branch's writes before that.
  keeper.Logger(ctx).Info("tokenomics initialized", "total_supply", in.target, "minted", in.minted,
                          "pool_total", in.poolTotal, "storage_pool", in.split.storage,
                          "validator_pool", in.split.validator, "foundation_pool",
                          in.split.foundation, "retrieval_pool", in.split.retrieval, "airdrop_pool",
                          in.split.airdrop, "airdrop_paid", in.airdropPaid, "foundation",
                          tokenomicsAddress(keeper, ctx, kFoundationAddressKey), "retrieval",
                          tokenomicsAddress(keeper, ctx, kRetrievalAddressKey), "airdrop",
                          tokenomicsAddress(keeper, ctx, kAirdropAddressKey));
  if (in.poolTotal < in.target) {
    keeper.Logger(ctx).Info("tokenomics: genesis pre-funding reduced the emission pools",
                            "prefunded_wei", in.target - in.poolTotal);
  }
  return {};
}

}  // namespace korvel::storage
