#pragma once
// A paid deal's fee among its parties: the foundation, validator and retrieval parts paid at once
// out of the module account "storage", and the miners' part divided by the receipts each miner
// holds for the deal. Also the burn sink that forfeited and early-termination fees go to.

#include <string_view>

#include "chain/context.h"
#include "math/int.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/services.h"

namespace korvel::storage {

// Pays the three parts; a part whose recipient is unset or whose transfer fails is unpaid (the
// caller books it), never an error.
PaymentServices::BeneficiaryPayout payFeeBeneficiaries(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const math::Int& foundation,
                                                       const math::Int& validator,
                                                       const math::Int& retrieval);

// The amount by the intent's receipts per miner, addresses in byte order, the last taking the
// rounding; only the receipt walk fails.
Result<PaymentServices::MinerShareSplit> minerShares(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     std::string_view intentId,
                                                     const math::Int& amount);

// The account of the all-zero address.
Result<Bytes> feeSinkAddress();

}  // namespace korvel::storage
