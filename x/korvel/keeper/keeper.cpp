/*
 * Covers the keeper's construction, its parameters and two small helpers for list limits and
 * record ids. A parameter update passes the authority check, then validation against the multisig
 * module, and then replaces the stored message as a whole.
 */
#include "x/korvel/keeper/keeper.h"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "util/hex.h"
#include "util/quote.h"
#include "x/korvel/types/errors.h"
#include "x/korvel/types/keys.h"
#include "x/korvel/types/params.h"

namespace korvel::moderation {

int clampQueryLimit(int limit) {
  if (limit < 1) return 200;
  return std::min(limit, 1000);
}

std::string recordID(std::string_view action, std::string_view intentId, int64_t timeUnix,
                     int64_t height) {
  const std::string text = fmt::format("{}|{}|{}|{}", action, intentId, timeUnix, height);
  const auto digest = sha256(asBytes(text));
  // Eight bytes make 16 hex digits, so an id is 20 characters long.
  return "mod_" + hexEncode(BytesView(digest).first(8));
}

// The codec, the store key and the three services are kept as pointers, so they must outlive the
// keeper and its copies.
Keeper::Keeper(const chain::Codec& cdc, const chain::StoreKey& storeKey, std::string authority,
               const StorageKeeper* storage, const BankKeeper* bank,
               const MultisigKeeper* multisig, std::string denom)
    : cdc_(&cdc),
      storeKey_(&storeKey),
      authority_(std::move(authority)),
      storage_(storage),
      bank_(bank),
      multisig_(multisig),
      denom_(std::move(denom)) {}

v1::Params Keeper::GetParams(const chain::Context& ctx) const {
  auto raw = store(ctx).get(SingletonKey(kParamsKey));
  v1::Params params;
  if (!raw || !chain::unmarshal(*raw, params)) return DefaultParams();
  return params;
}

// Stores what it is given without validation; the two update methods validate first.
Result<void> Keeper::SetParams(const chain::Context& ctx, const v1::Params& params) const {
  store(ctx).set(SingletonKey(kParamsKey), cdc_->marshal(params));
  return {};
}

Result<void> Keeper::validateParams(const chain::Context& ctx, const v1::Params& params) const {
  if (auto r = Validate(params); !r) return r;
  const std::string& committee = params.committee();
  // Without a committee there is no wallet to look up and no operator overlap to test.
  if (committee.empty()) return {};
  auto wallet = multisig_->WalletMembers(ctx, committee);
  if (!wallet.found) return failf("committee {} is not a multisig wallet", quote(committee));
  if (auto problem = CommitteeWalletProblem(wallet.members, wallet.threshold); !problem.empty()) {
    return failf("committee {}: {}", quote(committee), problem);
  }
  for (const auto& op : params.operators()) {
    if (op.address() == committee) {
      return failf(
          "operator {} is the committee wallet {} itself; the freeze duty and the committee "
          "must be different keys",
          quote(op.address()), quote(committee));
    }
    // Comparing with the wallet's address alone would miss a signer who is also an operator and so
    // holds both duties.
    if (std::find(wallet.members.begin(), wallet.members.end(), op.address()) !=
        wallet.members.end()) {
      return failf(
          "operator {} is a signer of committee wallet {}; the freeze duty and the committee "
          "must be different keys",
          quote(op.address()), quote(committee));
    }
  }
  return {};
}

// Replaces the whole operator list and keeps the other stored parameters. The full set is
// validated, because whether an operator is acceptable depends on the committee.
Result<void> Keeper::UpdateOperators(
    const chain::Context& ctx, std::string_view authority,
    const google::protobuf::RepeatedPtrField<v1::Operator>& ops) const {
  if (authority != authority_) return fail(chain::wrap(ErrUnauthorized, "authority mismatch"));
  v1::Params params = GetParams(ctx);
  *params.mutable_operators() = ops;
  if (auto r = validateParams(ctx, params); !r) {
    return fail(chain::wrap(ErrInvalidRequest, r.error().text()));
  }
  return SetParams(ctx, params);
}

// Takes the given message as the complete new set: fields left out are not filled in from the
// stored parameters.
Result<void> Keeper::UpdateParams(const chain::Context& ctx, std::string_view authority,
                                  const v1::Params& given) const {
  if (authority != authority_) return fail(chain::wrap(ErrUnauthorized, "authority mismatch"));
  v1::Params params = given;
  // An empty authority is filled in before validation, so the stored message names the keeper's
  // own.
  if (params.authority().empty()) params.set_authority(authority_);
  if (auto r = validateParams(ctx, params); !r) {
    return fail(chain::wrap(ErrInvalidRequest, r.error().text()));
  }
  return SetParams(ctx, params);
}

}  // namespace korvel::moderation
