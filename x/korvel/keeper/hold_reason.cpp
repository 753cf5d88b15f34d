#include "x/korvel/keeper/hold_reason.h"

namespace korvel::moderation {

bool isGovernanceReason(std::string_view reason) {
  return reason == kReasonFreeze || reason == kReasonBlock || reason == kReasonDelete;
}

std::string normalizeBaseline(std::string_view reason) {
  return isGovernanceReason(reason) ? std::string() : std::string(reason);
}

std::string recordedBaseline(const Keeper& k, const chain::Context& ctx,
                             std::string_view intentId) {
  auto record = k.GetRecord(ctx, intentId);
  return record ? normalizeBaseline(record->pre_access_reason()) : std::string();
}

std::string baselineReason(const Keeper& k, const chain::Context& ctx, std::string_view intentId,
                           std::string_view current) {
  return isGovernanceReason(current) ? recordedBaseline(k, ctx, intentId) : std::string(current);
}

std::string_view holdReason(std::string_view action) {
  if (action == kActionBlock) return kReasonBlock;
  if (action == kActionFreeze) return kReasonFreeze;
  return {};
}

}  // namespace korvel::moderation
