#include "x/storage/interim_services.h"

#include "chain/errors.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/supervision/challenge_gen.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/epoch_id.h"
#include "x/storage/types/genesis_address.h"

namespace korvel::storage {

namespace {

Error notImplemented(std::string_view what) {
  return chain::wrapf(chain::kErrNotImplemented, "{}", what);
}

// The genesis fields this build imports; anything else in a genesis state is refused.
Result<void> refuseUnimported(const v1::GenesisState& state) {
  v1::GenesisState rest = state;
  rest.clear_params();
  rest.clear_foundation_address();
  rest.clear_retrieval_address();
  rest.clear_airdrop_address();
  if (rest.ByteSizeLong() == 0) return {};
  const auto* d = rest.GetDescriptor();
  const auto* r = rest.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    bool set = f->is_repeated() ? r->FieldSize(rest, f) > 0 : r->HasField(rest, f);
    if (set) return fail(notImplemented(fmt::format("importing {}", f->name())));
  }
  return {};
}

}  // namespace

Result<void> InterimServices::payOutInt(const chain::Context& ctx, BytesView recipient,
                                        const math::Int& amount) {
  if (amount.sign() <= 0) return {};
  return keeper_.Bank().SendCoinsFromModuleToAccount(ctx, kStorageModuleAccount, recipient,
                                                     keeper_.escrowCoinsInt(amount));
}

Result<void> InterimServices::advanceEpochRoll(const chain::Context& ctx) {
  auto stored = getChallengeGen(keeper_, ctx);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("epoch roll: challenge generation state is missing");
  ChallengeGenState state = std::move(**stored);
  auto step = advanceChallengeGen(keeper_, ctx, state, keeper_.challengeBatch());
  if (step.error) return fail(*step.error);
  if (step.result.Done) return finishEpochRoll(ctx, state);
  return setChallengeGen(keeper_, ctx, state);
}

Result<void> InterimServices::finishEpochRoll(const chain::Context& ctx,
                                              const ChallengeGenState& state) {
  const uint64_t index = epochIndexFromID(state.epochId);
  v1::Epoch epoch = GetEpochState(keeper_, ctx);
  epoch.set_epoch_id(state.epochId);
  epoch.set_index(index);
  epoch.set_started_at_unix(ctx.blockTimeUnix());
  if (auto r = SetEpochState(keeper_, ctx, epoch); !r) return r;
  clearChallengeGen(keeper_, ctx);
  // The chain keeps the challenges of the last 1000 epochs.
  if (index > 1000) {
    if (auto r = PruneChallengeEpoch(keeper_, ctx, index - 1000); !r) return r;
  }
  ctx.events().emit(
      "korvel.storage.epoch",
      {{"epoch_id", state.epochId},
       {"challenges", std::to_string(state.created)},
       {"retrieval_probes", "0"},
       {"closed_epoch", state.roll.closedEpoch},
       {"closed_distributed_wei", state.roll.distributed.empty() ? "0" : state.roll.distributed}});
  return {};
}

Result<void> InterimServices::indexMinerRedeem(const chain::Context& ctx, int64_t redeemAt,
                                               std::string_view miner) {
  keeper_.store(ctx).set(minerRedeemKey(redeemAt, miner), Bytes{0x01});
  return {};
}

Result<v1::UploadSession> InterimServices::uploadSessionForCreate(const chain::Context&,
                                                                  std::string_view,
                                                                  std::string_view) {
  return fail(notImplemented("upload sessions"));
}

Result<v1::UploadSession> InterimServices::uploadSessionForSettle(const chain::Context&,
                                                                  std::string_view,
                                                                  std::string_view) {
  return fail(notImplemented("upload sessions"));
}

Result<v1::UploadSession> InterimServices::drawUploadSessionFee(const chain::Context&,
                                                                const v1::UploadSession&,
                                                                const math::Int&) {
  return fail(notImplemented("upload sessions"));
}

Result<void> InterimServices::SetUploadSession(const chain::Context&, const v1::UploadSession&) {
  return fail(notImplemented("upload sessions"));
}

Result<void> InterimServices::InitGenesis(const chain::Context& ctx,
                                          const v1::GenesisState& state) {
  if (auto r = refuseUnimported(state); !r) return r;
  if (state.has_params()) {
    if (auto r = keeper_.SetParams(ctx, state.params()); !r) return r;
  }
  const std::pair<uint8_t, const std::string*> recipients[] = {
      {kFoundationAddressKey, &state.foundation_address()},
      {kRetrievalAddressKey, &state.retrieval_address()},
      {kAirdropAddressKey, &state.airdrop_address()},
  };
  for (const auto& [key, text] : recipients) {
    auto address = NormalizeGenesisAddress(*text);
    if (!address) return fail(address.error());
    if (!address->empty()) keeper_.store(ctx).set(singletonKey(key), toBytes(*address));
  }
  return {};
}

Result<v1::GenesisState> InterimServices::ExportGenesis(const chain::Context& ctx) {
  v1::GenesisState state;
  auto params = keeper_.GetParams(ctx);
  if (!params) return fail(params.error());
  *state.mutable_params() = *params;
  auto text = [&](uint8_t key) {
    auto raw = keeper_.store(ctx).get(singletonKey(key));
    return raw ? std::string(raw->begin(), raw->end()) : std::string();
  };
  state.set_foundation_address(text(kFoundationAddressKey));
  state.set_retrieval_address(text(kRetrievalAddressKey));
  state.set_airdrop_address(text(kAirdropAddressKey));
  return state;
}

Result<void> InterimServices::validateGenesisState(const v1::GenesisState& state) {
  return refuseUnimported(state);
}

void InterimServices::emitRelease(const chain::Context& ctx, std::string_view pool,
                                  std::string_view recipient, const math::Int& amount) {
  if (amount.sign() <= 0) return;
  ctx.events().emit("korvel.storage.release", {{"pool", std::string(pool)},
                                               {"recipient", std::string(recipient)},
                                               {"amount_wei", amount.toString()}});
}

Result<math::Int> InterimServices::settleDeferredMinerFeesAtClose(const chain::Context&,
                                                                  v1::Intent& intent) {
  if (intent.release_tranches_size() > 0) {
    return fail(notImplemented("settling deferred miner fees"));
  }
  return math::Int();
}

Result<math::Int> InterimServices::forfeitDeferredMinerFee(const chain::Context&,
                                                           v1::Intent& intent) {
  if (intent.release_tranches_size() > 0) {
    return fail(notImplemented("forfeiting deferred miner fees"));
  }
  return math::Int();
}

Result<PaymentServices::EarlyTermination> InterimServices::refundEarlyTerminationFee(
    const chain::Context&, v1::Intent& intent, uint32_t) {
  if (intent.release_tranches_size() > 0) {
    return fail(notImplemented("refunding early termination fees"));
  }
  return EarlyTermination{};
}

Result<void> InterimServices::DeleteKeyEnvelope(const chain::Context&, const v1::KeyEnvelope&) {
  return fail(notImplemented("deleting key envelopes"));
}

Result<PaymentServices::BeneficiaryPayout> InterimServices::payFeeBeneficiaries(
    const chain::Context&, const math::Int&, const math::Int&, const math::Int&) {
  return fail(notImplemented("deal fee payments"));
}

Result<PaymentServices::MinerShareSplit> InterimServices::minerShares(const chain::Context&,
                                                                      std::string_view,
                                                                      const math::Int&) {
  return fail(notImplemented("deal fee payments"));
}

Result<math::Int> InterimServices::deferMinerFee(const chain::Context&, v1::Intent&, int64_t,
                                                 int64_t, const std::map<std::string, math::Int>&) {
  return fail(notImplemented("deal fee payments"));
}

Result<void> InterimServices::ArmPermanentSubsidy(const chain::Context&, int64_t,
                                                  const v1::Intent&) {
  return fail(notImplemented("permanent subsidies"));
}

}  // namespace korvel::storage
