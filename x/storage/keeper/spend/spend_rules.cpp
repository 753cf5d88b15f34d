/*
 * Works out what a storage message may cost an agent's allowance and registers that calculation by
 * message type. The table pairs each type URL with a rule built by one of the small factories
 * below, and registration hands the rows over in table order. Rules that need prices read the
 * parameters or a session's snapshot when they run, so a changed fee counts from the next charge
 * without registering again. The rules only compute an amount or an error; they move no funds.
 */
#include "x/storage/keeper/spend/spend_rules.h"

#include <functional>
#include <stdexcept>
#include <vector>

#include "chain/codec.h"
#include "chain/errors.h"
#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/spend_registry.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {
namespace {

using google::protobuf::Message;
using Rule = agentkey::SpendExtractor;
using Fees = v1::ServiceFees;
using FeeField = const std::string& (Fees::*)() const;

// The rule's own view of the message: the registry matched it by full name.
template <class M>
const M& typed(const Message& msg, M& scratch) {
  // The cast succeeds when the message is of the generated class. Another implementation of the
  // same type, such as a dynamic message, is copied into scratch through its bytes. The result
  // refers to msg or scratch, so both must outlive it.
  if (const auto* m = dynamic_cast<const M*>(&msg)) return *m;
  scratch.ParseFromString(msg.SerializeAsString());
  return scratch;
}

// The field name goes into the error so the sender can tell which amount was malformed. An empty
// text is no error and counts as zero.
Result<math::Int> messageAmount(std::string_view text, std::string_view field) {
  auto amount = decodeAmount(text);
  if (!amount) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid {}: {}", field, amount.error().text()));
  }
  return amount->value();
}

// The field is a pointer to a getter of ServiceFees, so one function serves every fee:
// &Fees::renew picks the renewal fee.
Result<math::Int> serviceFee(const Keeper& keeper, const chain::Context& ctx, FeeField field) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  return amountOf((params->service_fees().*field)()).value();
}

// The rule outlives this call inside the registry, so it captures the keeper by value; a reference
// could dangle.
Rule serviceFeeRule(const Keeper& keeper, FeeField field) {
  return [keeper, field](const chain::Context& ctx, const Message&) {
    return serviceFee(keeper, ctx, field);
  };
}

// A rule of zero is not the same as no rule: a listed message costs nothing, while an unlisted one
// is refused with ErrNoSpendRule.
Rule zeroRule() {
  return [](const chain::Context&, const Message&) -> Result<math::Int> { return math::Int(); };
}

// Quotes a new intent in one of two ways: from the fees frozen in its upload session, or from the
// current parameters when no session is named.
Rule dealQuoteRule(const Keeper& keeper) {
  return [keeper](const chain::Context& ctx, const Message& raw) -> Result<math::Int> {
    v1::MsgCreateIntent scratch;
    const auto& msg = typed(raw, scratch);
    auto params = keeper.GetParams(ctx);
    if (!params) return fail(params.error());
    const int64_t duration = msg.has_policy() ? msg.policy().duration_seconds() : 0;
    const int64_t size = msg.file_size();
    if (!msg.session_id().empty()) {
      auto session = GetUploadSession(keeper, ctx, msg.session_id());
      if (!session) {
        return fail(chain::wrapf(ErrInvalidRequest, "upload session {} not found",
                                 msg.session_id()));
      }
      // The session's quote also reserves the later commit and finalize fees, and ignores
      // locked_fee. For 5000 bytes over one day at 2 per byte, with 11 fixed, a creation floor of
      // 13 and reserves of 17 and 19, it is 10011 + 13 + 36 = 10060.
      const v1::UploadSessionFeeSnapshot& snapshot = session->fee_snapshot();
      return RequiredFee(snapshot, size, duration) + CreateIntentFee(snapshot, size) +
             amountOf(snapshot.batch_commit_fee()).value() +
             amountOf(snapshot.finalize_fee()).value();
    }
    // A locked fee above zero is taken as offered, even if it differs from the computed price. An
    // empty or zero one falls back to RequiredFee. The creation fee is added in both cases.
    auto locked = messageAmount(msg.locked_fee(), "locked_fee");
    if (!locked) return fail(locked.error());
    const math::Int price = locked->isZero() ? RequiredFee(*params, size, duration) : *locked;
    return price + CreateIntentFee(*params, size);
  };
}

// The message carries only an id and a duration, so the size comes from the stored intent. The
// price uses the current parameters, not those in force when the intent was made.
Rule renewalRule(const Keeper& keeper) {
  return [keeper](const chain::Context& ctx, const Message& raw) -> Result<math::Int> {
    v1::MsgRenewDeal scratch;
    const auto& msg = typed(raw, scratch);
    auto fee = serviceFee(keeper, ctx, &Fees::renew);
    if (!fee) return fail(fee.error());
    auto intent = keeper.GetIntent(ctx, msg.intent_id());
    if (!intent) return fail(ErrIntentNotFound);
    auto params = keeper.GetParams(ctx);
    if (!params) return fail(params.error());
    return RequiredFee(*params, intent->file_size(), msg.duration()) + *fee;
  };
}

// The deposit and the service fee both leave the allowance: an amount of 5 costs 5 plus the fee.
Rule topUpRule(const Keeper& keeper) {
  return [keeper](const chain::Context& ctx, const Message& raw) -> Result<math::Int> {
    v1::MsgPermanentFundTopUp scratch;
    const auto& msg = typed(raw, scratch);
    auto fee = serviceFee(keeper, ctx, &Fees::permanent_fund);
    if (!fee) return fail(fee.error());
    auto amount = messageAmount(msg.amount(), "amount");
    if (!amount) return fail(amount.error());
    return *amount + *fee;
  };
}

Rule delegationRule() {
  return [](const chain::Context&, const Message& raw) -> Result<math::Int> {
    v1::MsgLegacyDelegateStake scratch;
    return messageAmount(typed(raw, scratch).amount(), "amount");
  };
}

// Taking the URL from the generated descriptor keeps the table in step with the message's full
// name.
template <class M>
std::string urlOf() {
  return chain::typeUrlOf(*M::descriptor());
}

struct Row {
  std::string typeUrl;
  Rule rule;
};

// Order matters when a row is refused: the rows before it stay registered and those after it are
// not tried. Leaving a message out means that agents cannot run it, so free messages are listed
// with a zero rule.
std::vector<Row> spendTable(const Keeper& k) {
  return {
      {urlOf<v1::MsgCreateIntent>(), dealQuoteRule(k)},
      {urlOf<v1::MsgBatchCommit>(), serviceFeeRule(k, &Fees::batch_commit)},
      {urlOf<v1::MsgFinalizeDeal>(), serviceFeeRule(k, &Fees::finalize)},
      {urlOf<v1::MsgRenewDeal>(), renewalRule(k)},
      {urlOf<v1::MsgTerminateDeal>(), serviceFeeRule(k, &Fees::terminate)},
      {urlOf<v1::MsgSettleIntent>(), serviceFeeRule(k, &Fees::settle)},
      {urlOf<v1::MsgPermanentFundTopUp>(), topUpRule(k)},
      {urlOf<v1::MsgRegisterMiner>(), serviceFeeRule(k, &Fees::miner_register)},
      {urlOf<v1::MsgDeregisterMiner>(), serviceFeeRule(k, &Fees::miner_deregister)},
      {urlOf<v1::MsgAdjustCapacity>(), serviceFeeRule(k, &Fees::miner_adjust)},
      {urlOf<v1::MsgCreateCollection>(), serviceFeeRule(k, &Fees::collection_create)},
      {urlOf<v1::MsgAppendRecord>(), serviceFeeRule(k, &Fees::append_record)},
      {urlOf<v1::MsgLegacyDelegateStake>(), delegationRule()},
      {urlOf<v1::MsgTransferIntent>(), zeroRule()},
      {urlOf<v1::MsgLegacyUndelegateStake>(), zeroRule()},
      {urlOf<v1::MsgRemoveRecord>(), zeroRule()},
      {urlOf<v1::MsgPutKeyEnvelope>(), zeroRule()},
      {urlOf<v1::MsgCloseUploadSession>(), zeroRule()},
      {urlOf<v1::MsgRevokeShare>(), zeroRule()},
      {urlOf<v1::MsgRequestRepair>(), zeroRule()},
      {urlOf<v1::MsgReassignShards>(), zeroRule()},
      {urlOf<v1::MsgClaimRepair>(), zeroRule()},
      {urlOf<v1::MsgCompleteRepair>(), zeroRule()},
      {urlOf<v1::MsgSubmitProof>(), zeroRule()},
      {urlOf<v1::MsgAnnounceProvider>(), zeroRule()},
  };
}

}  // namespace

Result<void> registerSpendExtractors(const Keeper& keeper) {
  for (auto& row : spendTable(keeper)) {
    auto r = agentkey::RegisterSpendExtractor(kSpendRuleOwner, row.typeUrl, std::move(row.rule));
    // On a sealed registry the call succeeds but changes nothing, so rules bound earlier keep
    // their own copy of the keeper.
    if (!r && !r.error().is(agentkey::ErrSpendRegistrySealed)) return fail(r.error());
  }
  return {};
}

// Calling this again is fine, because the same owner may replace its rows. Rows registered before
// a failure are not taken back when it throws.
void RebindSpendExtractors(const Keeper& keeper) {
  if (auto r = registerSpendExtractors(keeper); !r) {
    throw std::logic_error("register storage spend rules: " + r.error().text());
  }
}

}  // namespace korvel::storage
