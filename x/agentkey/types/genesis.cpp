/*
 * Builds the starting state of the module and checks a given one, stopping at the first problem
 * found. Validate runs the key pass first because that pass fills the set of addresses in which
 * the allowance and token policy passes look up their agents. Token modes and encryption keys are
 * then checked in Validate itself. Nothing here changes the state, and each failure comes back as
 * text that names the offending entry.
 */
#include "x/agentkey/types/genesis.h"

#include <set>
#include <string>

#include "chain/address.h"
#include "util/quote.h"
#include "x/agentkey/types/params.h"
#include "x/agentkey/types/public_keys.h"
#include "x/agentkey/types/records.h"
#include "x/agentkey/types/token_text.h"

namespace korvel::agentkey {

namespace {

// A present amount that is not a valid integer counts as out of range too.
bool isNegative(std::string_view amount) {
  // An unset string field reads as empty in protobuf, so an absent amount passes.
  if (amount.empty()) return false;
  auto v = math::Int::fromString(amount);
  // The parse result is tested first, so the value is read only when there is one: "abc" and "-1"
  // give true, "0" gives false.
  return !v || v->isNegative();
}

// Fills addresses while it checks, so the set is complete only when this returns success. The
// caller must stop on an error and not use the partial set.
Result<void> validateKeys(const v1::GenesisState& state, std::set<std::string>& addresses) {
  for (int i = 0; i < state.keys_size(); ++i) {
    const v1::AgentKey& key = state.keys(i);
    const std::string& address = key.address();
    if (address.empty()) return failf("agent key {}: address is required", i);
    // The insert both records the address and detects a repeat, since its second result is false
    // when the address was already there.
    if (!addresses.insert(address).second) {
      return failf("agent key {}: duplicate address {}", i, address);
    }
    auto master = chain::accAddressFromBech32(key.master());
    if (!master) return fail(wrapf(master.error(), "agent key {}: invalid master", address));
    // Bech32 text can spell one account in more than one way, for example in all capitals.
    // Encoding the decoded bytes again and comparing the texts leaves one accepted spelling for
    // each master.
    const std::string canonical = chain::accAddressToBech32(*master);
    if (canonical != key.master()) {
      return failf("agent key {}: master {} is not canonical bech32 (want {})", address,
                   quote(key.master()), canonical);
    }
    if (auto r = ValidatePublicKey(key.public_key()); !r) {
      return fail(wrapf(r.error(), "agent key {}", address));
    }
    // The address is not a free label: it must equal the one computed from the public key. The key
    // is validated first, so a malformed key is reported as such and not as an address mismatch.
    auto derived = AddressFromPublicKey(key.public_key());
    if (!derived) return fail(wrapf(derived.error(), "agent key {}", address));
    if (*derived != address) {
      return failf("agent key {}: address does not derive from public key (want {})", address,
                   *derived);
    }
    // The encryption key is optional; when present it must pass the same check as the main public
    // key.
    if (!key.encryption_public_key().empty()) {
      if (auto r = ValidatePublicKey(key.encryption_public_key()); !r) {
        return fail(wrapf(r.error(), "agent key {}: encryption public key", address));
      }
    }
  }
  return {};
}

// Allows at most one allowance per agent, and only for an address that validateKeys collected. A
// key without an allowance passes.
Result<void> validateAllowances(const v1::GenesisState& state,
                                const std::set<std::string>& addresses) {
  std::set<std::string> seen;
  for (const v1::Allowance& a : state.allowances()) {
    if (a.agent_address().empty()) return fail("allowance: agent_address is required");
    if (!seen.insert(a.agent_address()).second) {
      return failf("allowance: duplicate agent_address {}", a.agent_address());
    }
    if (!addresses.contains(a.agent_address())) {
      return failf("allowance {}: key not present in genesis", a.agent_address());
    }
    // Limits and usage have different lower bounds: a limit of -1 passes and -2 fails, while a
    // usage of -1 already fails. Usage is not compared with its limit here.
    if (isBelowUnlimited(a.total_limit()) || isBelowUnlimited(a.daily_limit()) ||
        isNegative(a.total_used()) || isNegative(a.daily_used())) {
      return failf(
          "allowance {}: limits must be -1 (unlimited) or above, usage must not be negative",
          a.agent_address());
    }
  }
  return {};
}

// An agent may hold several policies, so uniqueness is tested on the agent and token together,
// unlike the allowances.
Result<void> validateTokenPolicies(const v1::GenesisState& state,
                                   const std::set<std::string>& addresses) {
  std::set<std::string> seen;
  for (const v1::TokenPolicy& p : state.token_policies()) {
    // An empty agent address fails here too, because validateKeys never lets one into the set.
    if (!addresses.contains(p.agent_address())) {
      return failf("token policy {}/{}: key not present in genesis", p.agent_address(), p.token());
    }
    if (auto r = NormalizeTokenAddress(p.token()); !r) {
      return fail(wrapf(r.error(), "token policy {}/{}", p.agent_address(), p.token()));
    }
    const std::string pair = p.agent_address() + "/" + p.token();
    if (!seen.insert(pair).second) return failf("token policy: duplicate {}", pair);
    if (isBelowUnlimited(p.per_action_limit()) || isBelowUnlimited(p.daily_limit()) ||
        isNegative(p.daily_used())) {
      return failf(
          "token policy {}: limits must be -1 (unlimited) or above, usage must not be negative",
          pair);
    }
  }
  return {};
}

}  // namespace

v1::GenesisState DefaultGenesis() {
  // The lists stay empty, so Validate accepts this state without entering the body of any loop.
  v1::GenesisState state;
  *state.mutable_params() = DefaultParams();
  return state;
}

bool isBelowUnlimited(std::string_view amount) {
  if (amount.empty()) return false;
  auto v = math::Int::fromString(amount);
  // Text that does not parse counts as below the bound: "-1" gives false, "-2" and "12x" give
  // true.
  return !v || *v < math::Int(-1);
}

Result<void> Validate(const v1::GenesisState& state) {
  std::set<std::string> addresses;
  if (auto r = validateKeys(state, addresses); !r) return r;
  if (auto r = validateAllowances(state, addresses); !r) return r;
  if (auto r = validateTokenPolicies(state, addresses); !r) return r;
  // Token modes have a pass of their own after the policies, so a bad allowance is reported before
  // an unknown mode, even one on the first key.
  for (int i = 0; i < state.keys_size(); ++i) {
    const int mode = state.keys(i).token_mode();
    if (mode != 0 && mode != 1) return failf("agent key {}: unknown token mode {}", i, mode);
  }
  // Owners are held apart from the agent addresses: an encryption key record does not need a
  // matching agent key.
  std::set<std::string> owners;
  for (const v1::EncryptionKeyRecord& e : state.encryption_keys()) {
    if (!owners.insert(e.owner()).second) {
      return failf("encryption key: duplicate owner {}", e.owner());
    }
    if (auto owner = chain::accAddressFromBech32(e.owner()); !owner) {
      return fail(wrapf(owner.error(), "encryption key {}: invalid owner", e.owner()));
    }
    if (auto r = ValidatePublicKey(e.encryption_public_key()); !r) {
      return fail(wrapf(r.error(), "encryption key {}", e.owner()));
    }
  }
  return {};
}

}  // namespace korvel::agentkey
