#pragma once
// Moderation parameters: defaults, the context-free checks, the operator rule and the demands
// on the committee wallet.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/moderation/v1/params.pb.h"
#include "math/int.h"
#include "util/error.h"

namespace korvel::moderation {

inline constexpr size_t kMaxOperators = 32;
inline constexpr std::string_view kPermissionFreeze = "freeze";
inline constexpr std::string_view kPermissionAll = "all";

math::Int DefaultReportStakeWei();  // 10000 KVL
v1::Params DefaultParams();

// The first failing check as a plain error text; callers wrap it.
Result<void> Validate(const v1::Params& params);

// An enabled operator at exactly this address holding the permission or "all".
bool OperatorAllowed(const v1::Params& params, std::string_view address,
                     std::string_view permission);

// Empty when the wallet may serve as committee, else what is wrong with it.
std::string CommitteeWalletProblem(const std::vector<std::string>& members, uint32_t threshold);

}  // namespace korvel::moderation
