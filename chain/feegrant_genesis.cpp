/*
 * Checks, imports and exports fee allowances as genesis JSON. parseGenesis decodes the whole
 * document and stops at the first bad entry; validateGenesis discards the result and initGenesis
 * writes it, so a document with an error stores nothing. Export goes the other way, taking each
 * pair from its store key and the allowance from the value.
 */
#include <set>
#include <utility>

#include "chain/address.h"
#include "chain/feegrant.h"
#include "chain/feegrant_keys.h"
#include "chain/store.h"
#include "cosmos/feegrant/v1beta1/genesis.pb.h"

namespace korvel::chain {

// One decoded entry. It owns its data, because the parsed document is gone once parseGenesis
// returns.
struct FeeGrantKeeper::GenesisGrant {
  Bytes granter;
  Bytes grantee;
  std::unique_ptr<Message> allowance;
};

Result<std::vector<FeeGrantKeeper::GenesisGrant>> FeeGrantKeeper::parseGenesis(
    std::string_view json) const {
  cosmos::feegrant::v1beta1::GenesisState doc;
  if (auto r = fromJson(json, doc); !r) return fail(wrap(r.error(), "fee-grant genesis"));
  std::vector<GenesisGrant> out;
  // Pairs are held as address bytes, granter first, so duplicates are found by address and not by
  // spelling. The same two addresses with their roles swapped make a different pair.
  std::set<std::pair<Bytes, Bytes>> seen;
  for (int i = 0; i < doc.allowances_size(); ++i) {
    const auto& g = doc.allowances(i);
    auto context = [i](const Error& e) { return wrapf(e, "fee-grant genesis: allowances[{}]", i); };
    auto granter = accAddressFromBech32(g.granter());
    if (!granter) return fail(context(wrap(granter.error(), "granter")));
    auto grantee = accAddressFromBech32(g.grantee());
    if (!grantee) return fail(context(wrap(grantee.error(), "grantee")));
    auto allowance = registry_.unpackAny(g.allowance(), kFeeAllowanceInterface);
    if (!allowance) return fail(context(allowance.error()));
    // Not check, which needs a block time: validateGenesis has no context to take one from.
    if (auto r = checkForm(**allowance); !r) return fail(context(r.error()));
    // Must come before the moves below, which empty granter and grantee; emplace copies them here.
    if (!seen.emplace(*granter, *grantee).second) {
      return fail(context(Error(fmt::format("duplicate allowance of {} to {}", g.granter(),
                                            g.grantee()))));
    }
    out.push_back(GenesisGrant{std::move(*granter), std::move(*grantee), std::move(*allowance)});
  }
  return out;
}

Result<void> FeeGrantKeeper::validateGenesis(std::string_view json) const {
  auto grants = parseGenesis(json);
  if (!grants) return fail(grants.error());
  return {};
}

Result<void> FeeGrantKeeper::initGenesis(const Context& ctx, std::string_view json) {
  auto grants = parseGenesis(json);
  if (!grants) return fail(grants.error());
  // Packed afresh, so the stored bytes are those a grant writes, whatever the JSON spelled out.
  for (const auto& g : *grants) write(ctx, g.granter, g.grantee, *g.allowance);
  return {};
}

Result<std::string> FeeGrantKeeper::exportGenesis(const Context& ctx) const {
  cosmos::feegrant::v1beta1::GenesisState doc;
  const Bytes prefix{feegrant_keys::kAllowancePrefix};
  // Keys start with the grantee after the prefix, so one grantee's allowances come out next to
  // each other.
  for (auto it = prefixIterator(ctx.store(key_), prefix); it->valid(); it->next()) {
    auto pair = feegrant_keys::parseAllowanceKey(it->key());
    // A key that does not split into two non-empty addresses is left out and does not fail the
    // export.
    if (!pair) continue;
    auto* g = doc.add_allowances();
    g->set_granter(accAddressToBech32(pair->granter));
    g->set_grantee(accAddressToBech32(pair->grantee));
    // The stored value is already an Any, the type of the document's field, so it is decoded
    // straight into place.
    if (auto r = unmarshal(it->value(), *g->mutable_allowance()); !r) {
      return fail(wrapf(r.error(), "fee-grant genesis: allowance of {} to {}", g->granter(),
                        g->grantee()));
    }
  }
  auto json = toJson(doc);
  if (!json) return fail(wrap(json.error(), "fee-grant genesis"));
  return json;
}

}  // namespace korvel::chain
