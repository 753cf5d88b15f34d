/*
 * Divides a paid deal's fee and finds the account that burned fees go to. Beneficiary parts are
 * sent at once, and whatever cannot be sent is added to an unpaid sum instead of stopping the
 * other payments. The miners' part is only calculated here: receipts are counted per miner and
 * turned into shares, with no coins moved.
 */
#include "x/storage/keeper/payments/fee_split.h"

#include <map>
#include <string>

#include "chain/address.h"
#include "chain/errors.h"
#include "config/address.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/economy/tokenomics.h"
#include "x/storage/types/codec.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

namespace {

constexpr std::string_view kFeeCollectorModule = "fee_collector";
constexpr std::string_view kSinkHexAddress = "0x0000000000000000000000000000000000000000";

// Pays a positive part to the recipient stored under addressKey; false when it was not paid.
bool payRecipient(const Keeper& keeper, const chain::Context& ctx, uint8_t addressKey,
                  std::string_view pool, const math::Int& amount) {
  const std::string recipient = tokenomicsAddress(keeper, ctx, addressKey);
  if (recipient.empty()) return false;
  auto address = chain::accAddressFromBech32(recipient);
  if (!address) return false;
  if (!payOutInt(keeper, ctx, *address, amount)) return false;
  // Emitted only after the transfer succeeded, so a release event stands for coins that really
  // moved.
  emitRelease(ctx, pool, recipient, amount);
  return true;
}

}  // namespace

PaymentServices::BeneficiaryPayout payFeeBeneficiaries(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const math::Int& foundation,
                                                       const math::Int& validator,
                                                       const math::Int& retrieval) {
  // The total is fixed before any payment and includes parts that later fail, so the paid sum is
  // total minus unpaid. Parts of 5, 30 and 7 with no foundation address give a total of 42 and 5
  // unpaid.
  PaymentServices::BeneficiaryPayout out{foundation + validator + retrieval, math::Int()};
  if (foundation.isPositive() &&
      !payRecipient(keeper, ctx, kFoundationAddressKey, "user_fee_foundation", foundation)) {
    out.unpaid += foundation;
  }
  if (retrieval.isPositive() &&
      !payRecipient(keeper, ctx, kRetrievalAddressKey, "user_fee_retrieval", retrieval)) {
    out.unpaid += retrieval;
  }
  // Paid last, after foundation and retrieval, which decides who goes without when the module
  // account is short. With 8 wei held and parts of 1, 7 and 30, the first two are paid and the 30
  // is unpaid.
  if (validator.isPositive()) {
    auto sent = keeper.Bank().SendCoinsFromModuleToModule(ctx, kModuleName, kFeeCollectorModule,
                                                          keeper.escrowCoinsInt(validator));
    if (sent) {
      emitRelease(
          ctx, "user_fee_validator",
          chain::accAddressToBech32(keeper.accounts().GetModuleAddress(kFeeCollectorModule)),
          validator);
    } else {
      out.unpaid += validator;
    }
  }
  return out;
}

Result<PaymentServices::MinerShareSplit> minerShares(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     std::string_view intentId,
                                                     const math::Int& amount) {
  // Sorted by the address text's bytes, which std::string's order is.
  std::map<std::string, uint64_t> counts;
  uint64_t receipts = 0;
  auto walked = keeper.IterateIntentReceipts(ctx, intentId, [&](const v1::MinerReceipt& r) {
    ++counts[r.miner_address()];
    ++receipts;
    // Returning false keeps the walk going, so each receipt is counted.
    return false;
  });
  if (!walked) return fail(walked.error());
  PaymentServices::MinerShareSplit out;
  if (receipts == 0 || !amount.isPositive()) return out;
  math::Int assigned;
  size_t position = 0;
  for (const auto& [miner, count] : counts) {
    const bool last = ++position == counts.size();
    // Shares round down and the last miner takes the rest, so they add up to the amount exactly.
    // For 100 wei with two receipts against one, the first gets 100 * 2 / 3 = 66 and the last 34.
    const math::Int share =
        last ? amount - assigned : amount * math::Int(count) / math::Int(receipts);
    assigned += share;
    // Small amounts can round to nothing: 1 wei over three miners gives 0, 0 and 1, and only the
    // last is recorded.
    if (!share.isPositive()) continue;
    out.total += share;
    if (chain::accAddressFromBech32(miner)) {
      out.shares.emplace(miner, share);
    } else {
      // A share whose address does not parse still counts in the total but is kept out of the
      // payable shares, so total equals the shares plus invalid.
      out.invalid += share;
    }
  }
  out.shared = true;
  return out;
}

Result<Bytes> feeSinkAddress() {
  auto text = config::LegacyAddressToBech32(kSinkHexAddress);
  if (!text) {
    return fail(chain::wrapf(ErrInvalidRequest, "fee sink address: {}", text.error().text()));
  }
  auto address = chain::accAddressFromBech32(*text);
  if (!address) {
    return fail(chain::wrapf(ErrInvalidRequest, "fee sink address: {}", address.error().text()));
  }
  return *address;
}

}  // namespace korvel::storage
