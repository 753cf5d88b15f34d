#pragma once
// Governance pays an intent's owner back the storage fee of a lost deal out of the slashed
// compensation pool, once per intent; the payment records travel with the genesis state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

struct DataLossCompensationRecord {
  std::string intentId;
  std::string recipient;
  Amount amount;
  int64_t paidAtUnix = 0;
};

// Absent, or a value that does not decode: nothing.
std::optional<DataLossCompensationRecord> GetDataLossCompensation(const Keeper& keeper,
                                                                  const chain::Context& ctx,
                                                                  std::string_view intentId);
Result<void> SetDataLossCompensation(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view intentId, std::string_view recipient,
                                     const Amount& amount, int64_t paidAtUnix);
// Key order; values that do not decode are skipped; the visitor returns true to stop.
void IterateDataLossCompensations(
    const Keeper& keeper, const chain::Context& ctx,
    const std::function<bool(const DataLossCompensationRecord&)>& visit);

Result<v1::MsgCompensateDataLossResponse> CompensateDataLoss(const Keeper& keeper,
                                                             const chain::Context& ctx,
                                                             const v1::MsgCompensateDataLoss& msg);

}  // namespace korvel::storage
