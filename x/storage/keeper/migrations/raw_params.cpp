#include "x/storage/keeper/migrations/raw_params.h"

#include "chain/codec.h"
#include "x/storage/keeper/core/keys.h"

namespace korvel::storage {

// The framework's codec, not the record codec, which would write absent amounts as "0".
Result<std::optional<v1::Params>> readRawParams(const Keeper& keeper, const chain::Context& ctx) {
  auto raw = keeper.store(ctx).get(Bytes{kParamsKey});
  if (!raw) return std::optional<v1::Params>();
  v1::Params params;
  if (auto r = chain::unmarshal(*raw, params); !r) return fail(r.error());
  return std::optional<v1::Params>(std::move(params));
}

void writeRawParams(const Keeper& keeper, const chain::Context& ctx, const v1::Params& params) {
  keeper.store(ctx).set(Bytes{kParamsKey}, chain::marshal(params));
}

}  // namespace korvel::storage
