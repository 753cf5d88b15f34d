/*
 * Replaces the module's parameter set on the authority's order. UpdateParams checks the sender,
 * then normalises, validates and stores a copy of the message's set, and emits its event only once
 * the store succeeded.
 */
#include "x/storage/keeper/economy/update_params.h"

#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"
#include "x/storage/types/params_validate.h"

namespace korvel::storage {

Result<v1::MsgUpdateParamsResponse> UpdateParams(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgUpdateParams& msg) {
  // Byte for byte: no case folding or address conversion.
  if (msg.authority().empty() || msg.authority() != keeper.Authority()) {
    // An empty sender is refused even if the configured authority is empty too.
    return fail(Error::of(ErrInvalidSigner));
  }
  v1::Params params = msg.params();
  // Must precede Validate, so that the set checked is exactly the set stored.
  Normalize(params);
  if (auto r = Validate(params); !r) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid params: {}", r.error().text()));
  }
  if (auto r = keeper.SetParams(ctx, params); !r) return fail(r.error());
  ctx.events().emit("korvel.storage.update_params", {{"authority", msg.authority()}});
  return v1::MsgUpdateParamsResponse{};
}

Result<v1::MsgUpdateParamsResponse> UpdateParamsAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgUpdateParams& msg) {
  return UpdateParams(keeper, ctx, msg);
}

}  // namespace korvel::storage
