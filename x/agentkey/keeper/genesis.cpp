/*
 * Loads the module's whole state from a genesis record, writes it back out, and rewrites stored
 * limits of 0 to -1. Import stores the parameters, keys, allowances, encryption keys and token
 * policies, filling in default parameters and missing allowances on the way and stopping at the
 * first error. Export walks the same collections, so its result can be fed to the import again.
 * The migration is a separate pass over the allowances alone.
 */
#include "x/agentkey/keeper/genesis.h"

#include <vector>

#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/token_policies.h"
#include "x/agentkey/types/params.h"
#include "x/agentkey/types/records.h"

namespace korvel::agentkey {

Result<void> InitGenesis(const Keeper& keeper, const chain::Context& ctx,
                         const v1::GenesisState& state) {
  v1::Params params = WithDefaults(state.params());
  // A state that names no authority takes the one the keeper was built with.
  if (params.authority().empty()) params.set_authority(keeper.Authority());
  if (auto r = keeper.SetParams(ctx, params); !r) return r;
  for (const v1::AgentKey& key : state.keys()) {
    if (auto r = keeper.SetKey(ctx, key); !r) return r;
  }
  for (const v1::Allowance& a : state.allowances()) {
    if (auto r = SetAllowance(keeper, ctx, a); !r) return r;
  }
  // Has to follow the loop above: only once the given allowances are stored does GetAllowance show
  // which keys came without one.
  for (const v1::AgentKey& key : state.keys()) {
    if (GetAllowance(keeper, ctx, key.address())) continue;
    if (auto a = CreateAllowance(keeper, ctx, key, 0, 0); !a) return fail(a.error());
  }
  for (const v1::EncryptionKeyRecord& e : state.encryption_keys()) {
    if (auto r = keeper.SetEncryptionKey(ctx, e.owner(), e.encryption_public_key(),
                                         e.updated_at_unix());
        !r) {
      return r;
    }
  }
  for (const v1::TokenPolicy& p : state.token_policies()) {
    if (auto r = SetTokenPolicy(keeper, ctx, p); !r) return r;
  }
  return {};
}

v1::GenesisState ExportGenesis(const Keeper& keeper, const chain::Context& ctx) {
  v1::GenesisState state;
  *state.mutable_params() = keeper.GetParams(ctx);
  keeper.IterateKeys(ctx, [&](const v1::AgentKey& key) {
    *state.add_keys() = key;
    // Returning false goes on to the next record, so the walk covers the whole store.
    return false;
  });
  IterateAllowances(keeper, ctx, [&](const v1::Allowance& a) {
    *state.add_allowances() = a;
    return false;
  });
  keeper.IterateEncryptionKeys(
      ctx, [&](std::string_view owner, std::string_view key, int64_t updatedAt) {
        v1::EncryptionKeyRecord* e = state.add_encryption_keys();
        e->set_owner(std::string(owner));
        e->set_encryption_public_key(std::string(key));
        e->set_updated_at_unix(updatedAt);
        return false;
      });
  // Policies are looked up key by key, so the keys must already be in state, and a policy whose
  // address has no key is not exported.
  for (const v1::AgentKey& key : state.keys()) {
    IterateTokenPolicies(keeper, ctx, key.address(), [&](const v1::TokenPolicy& p) {
      *state.add_token_policies() = p;
      return false;
    });
  }
  return state;
}

namespace {

// Absent or 0: once meant unlimited.
bool isZeroLimit(const std::string& limit) {
  // A limit that cannot be read is not taken for 0, so the migration leaves it as stored.
  auto v = readAmount(limit);
  return v && v->isZero();
}

}  // namespace

// Every stored 0 is changed, including one meant as a frozen limit. The pass therefore belongs
// before any record that uses 0 in that newer sense is written.
MigrationCount MigrateUnlimitedLimits(const Keeper& keeper, const chain::Context& ctx) {
  // Collected first: the scan stays closed while the allowances are written back.
  std::vector<v1::Allowance> changed;
  IterateAllowances(keeper, ctx, [&](const v1::Allowance& a) {
    v1::Allowance next = a;
    bool touched = false;
    // The two limits are judged separately: a total of 0 with a daily limit of 5000 becomes -1 and
    // 5000.
    if (isZeroLimit(next.total_limit())) {
      next.set_total_limit("-1");
      touched = true;
    }
    if (isZeroLimit(next.daily_limit())) {
      next.set_daily_limit("-1");
      touched = true;
    }
    if (touched) changed.push_back(std::move(next));
    return false;
  });
  MigrationCount count;
  for (const v1::Allowance& a : changed) {
    // Records written before the error stay in ctx and are included in the count.
    if (auto r = SetAllowance(keeper, ctx, a); !r) {
      count.error = wrapf(r.error(), "allowance {}", a.agent_address());
      return count;
    }
    ++count.written;
  }
  return count;
}

}  // namespace korvel::agentkey
