#include "x/storage/keeper/sessions/upload_session_store.h"

#include <algorithm>

#include "chain/address.h"
#include "chain/store.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

void zeroWhenAbsent(std::string* amount) {
  if (amount->empty()) *amount = "0";
}

Bytes allowanceFromKey() { return Bytes{kAllowanceFromKey}; }

std::optional<v1::UploadSession> decodeSession(BytesView raw) {
  v1::UploadSession session;
  if (!decodeRecord(raw, session)) return std::nullopt;
  zeroWhenAbsent(session.mutable_total_locked());
  zeroWhenAbsent(session.mutable_fee_remaining());
  zeroWhenAbsent(session.mutable_gas_budget());
  zeroWhenAbsent(session.mutable_refunded_fee());
  zeroWhenAbsent(session.mutable_refunded_gas());
  return session;
}

}  // namespace

std::optional<v1::UploadSession> GetUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                                  std::string_view sessionId) {
  if (sessionId.empty()) return std::nullopt;
  auto raw = keeper.store(ctx).get(UploadSessionKey(sessionId));
  if (!raw) return std::nullopt;
  return decodeSession(*raw);
}

void IterateUploadSessions(const Keeper& keeper, const chain::Context& ctx,
                           const Keeper::Visit<v1::UploadSession>& fn) {
  const uint8_t prefix[] = {kUploadSessionPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    auto session = decodeSession(it->value());
    if (session && fn(*session)) return;
  }
}

int64_t UploadSessionAllowanceFrom(const Keeper& keeper, const chain::Context& ctx) {
  auto raw = keeper.store(ctx).get(allowanceFromKey());
  if (!raw || raw->size() < 8) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | (*raw)[i];
  return static_cast<int64_t>(v);
}

void SetUploadSessionAllowanceFrom(const Keeper& keeper, const chain::Context& ctx,
                                   int64_t unixSeconds) {
  Bytes value(8);
  auto v = static_cast<uint64_t>(unixSeconds);
  for (size_t i = 0; i < 8; ++i) value[7 - i] = static_cast<uint8_t>(v >> (8 * i));
  keeper.store(ctx).set(allowanceFromKey(), value);
}

math::Int sessionGasRemaining(const Keeper& keeper, const chain::Context& ctx,
                              const v1::UploadSession& session) {
  if (!session.gas_account().empty()) {
    auto account = chain::accAddressFromBech32(session.gas_account());
    if (!account) return 0;
    return keeper.Bank().GetBalance(ctx, *account, keeper.FeeDenom()).amount;
  }
  const math::Int budget = amountOf(session.gas_budget()).value();
  if (session.agent().empty() || !budget.isPositive()) return 0;
  if (keeper.feeGrant() == nullptr) return budget;
  auto agent = chain::accAddressFromBech32(session.agent());
  if (!agent) return 0;
  auto allowance = keeper.feeGrant()->GetAllowance(
      ctx, chain::moduleAddress(kStorageModuleAccount), *agent);
  if (!allowance || *allowance == nullptr) return 0;
  const auto* basic = dynamic_cast<const cosmos::feegrant::v1beta1::BasicAllowance*>(allowance->get());
  if (basic == nullptr) return 0;
  for (const auto& coin : basic->spend_limit()) {
    if (coin.denom() != keeper.FeeDenom()) continue;
    auto amount = math::Int::fromString(coin.amount());
    if (!amount) return 0;
    return std::min(*amount, budget);
  }
  return 0;
}

}  // namespace korvel::storage
