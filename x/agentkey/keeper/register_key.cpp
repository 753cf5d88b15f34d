// Registration of agent keys and of a master's encryption key.

#include <set>
#include <string>
#include <vector>

#include "chain/address.h"
#include "chain/errors.h"
#include "config/address.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/data_grant.h"
#include "x/agentkey/keeper/grants.h"
#include "x/agentkey/keeper/ledger_math.h"
#include "x/agentkey/keeper/msg_server.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/permissions.h"
#include "x/agentkey/types/public_keys.h"
#include "x/agentkey/types/records.h"

namespace korvel::agentkey {

namespace {

// Removes only a lower-case "0x", so "0x02ab" and "02ab" are stored alike. "0X" stays in place and
// is refused as non-hex by key validation.
std::string_view withoutHexPrefix(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

Error invalid(std::string_view detail) { return chain::wrap(ErrInvalidRequest, detail); }

// Puts the field name before the parse error, so the sender can tell which of the two limits was
// bad. The text "-1" is accepted as unlimited, while "-2" is an error.
Result<math::Int> limitOf(std::string_view name, std::string_view text) {
  auto v = readAmount(text);
  if (!v) return fail(chain::wrapf(ErrInvalidRequest, "{}: {}", name, v.error().text()));
  return v;
}

// Steps that look at the message alone, then the parameter and count checks.
Result<void> checkRequest(const Keeper& keeper, const chain::Context& ctx,
                          const v1::MsgRegisterAgentKey& msg, const std::string& master) {
  if (!msg.encryption_public_key().empty()) {
    if (auto r = ValidatePublicKey(msg.encryption_public_key()); !r) {
      return fail(chain::wrapf(ErrInvalidRequest, "invalid encryption public key: {}",
                               r.error().text()));
    }
  }
  // Comparing the two empty() results refuses exactly the half-filled pairs; both empty means that
  // no escrow is given.
  if (msg.escrowed_agent_enc_key().empty() != msg.escrow_nonce().empty()) {
    return fail(invalid("escrow ciphertext and nonce must be provided together"));
  }
  if (msg.wrapped_data_key().empty() != msg.wrapped_data_key_nonce().empty()) {
    return fail(invalid("wrapped data key and nonce must be provided together"));
  }
  // The grant validation below is skipped when there is no wrapped key, so a scope sent alone must
  // be caught here.
  if (msg.data_scope_size() > 0 && msg.wrapped_data_key().empty()) {
    return fail(invalid("data_scope requires a wrapped data key"));
  }
  if (!msg.wrapped_data_key().empty()) {
    // The real key record is not built yet, so a temporary one carries the single field the grant
    // rule needs. If the message has no encryption key, the rule refuses the grant because nobody
    // could open it.
    v1::AgentKey opener;
    opener.set_encryption_public_key(std::string(withoutHexPrefix(msg.encryption_public_key())));
    // A protobuf repeated string field stores pointers, so the texts are copied into a contiguous
    // vector, which must outlive the call below.
    const std::vector<std::string> scope(msg.data_scope().begin(), msg.data_scope().end());
    if (auto r = validateDataGrantUpdate(
            {msg.wrapped_data_key(), msg.wrapped_data_key_nonce(), scope}, opener);
        !r) {
      return fail(r.error());
    }
  }

  const v1::Params params = keeper.GetParams(ctx);
  // The count is checked before the names: with a maximum of 1, two permissions are refused as too
  // many even if one of them is unknown.
  if (static_cast<uint64_t>(msg.permissions_size()) > params.max_permissions()) {
    return fail(invalid("too many permissions"));
  }
  // The new key is not stored yet, hence >=: with a maximum of 1 and one key present, 1 >= 1
  // refuses. Revoked keys still count, so revoking does not make room.
  if (keeper.CountKeysFor(ctx, master) >= params.max_keys_per_master()) {
    return fail(chain::wrapf(ErrTooManyKeys, "at most {} agent keys per account",
                             params.max_keys_per_master()));
  }
  // Holds views into msg, which outlives the set. Duplicates are found by exact text, so
  // "write_data" and "write_data:intent-1" can stand together.
  std::set<std::string_view> seen;
  for (const std::string& permission : msg.permissions()) {
    if (!SplitPermission(permission).valid) {
      return fail(chain::wrapf(ErrInvalidRequest, "unknown permission {}", permission));
    }
    if (!seen.insert(permission).second) {
      return fail(chain::wrapf(ErrInvalidRequest, "duplicate permission {}", permission));
    }
  }
  // Zero means no expiry. An expiry equal to the block time is already too late, and a negative
  // one fails the same comparison.
  if (msg.expires_at_unix() != 0 && ctx.blockTimeUnix() >= msg.expires_at_unix()) {
    return fail(invalid("expiry must be in the future"));
  }
  return {};
}

}  // namespace

Result<math::Int> serviceFeeAmount(std::string_view text) {
  auto fee = readAmount(text);
  if (!fee) return fail(chain::wrapf(ErrInvalidRequest, "service fee: {}", fee.error().text()));
  return fee;
}

Result<v1::MsgRegisterAgentKeyResponse> MsgServer::RegisterAgentKey(
    chain::Context& ctx, const v1::MsgRegisterAgentKey& msg) const {
  auto masterBytes = chain::accAddressFromBech32(msg.master());
  if (!masterBytes) return fail(invalid("invalid master address"));
  // Encoded again from the bytes, so that one account's keys are filed and counted under a single
  // spelling.
  const std::string master = chain::accAddressToBech32(*masterBytes);

  if (auto r = ValidatePublicKey(msg.public_key()); !r) return fail(invalid(r.error().text()));
  const std::string publicKey(withoutHexPrefix(msg.public_key()));
  auto hex = AgentKeyAddress(publicKey);
  if (!hex) return fail(chain::wrapf(ErrInvalidRequest, "public key: {}", hex.error().text()));
  auto address = config::LegacyAddressToBech32(*hex);
  if (!address) {
    return fail(chain::wrapf(ErrInvalidRequest, "agent address: {}", address.error().text()));
  }
  // The address is derived from the public key without its prefix, so sending the same key with
  // "0x" is caught here. A revoked key keeps its record and therefore cannot be registered again.
  if (keeper_.GetKey(ctx, *address)) return fail(invalid("this agent key is already registered"));
  if (auto r = checkRequest(keeper_, ctx, msg, master); !r) return fail(r.error());

  // Both limits are parsed before the fee and the first write, so a bad limit costs the master
  // nothing.
  auto totalLimit = limitOf("total_limit", msg.total_limit());
  if (!totalLimit) return fail(totalLimit.error());
  auto dailyLimit = limitOf("daily_limit", msg.daily_limit());
  if (!dailyLimit) return fail(dailyLimit.error());

  v1::AgentKey key;
  key.set_master(master);
  key.set_public_key(publicKey);
  *key.mutable_permissions() = msg.permissions();
  key.set_expires_at_unix(msg.expires_at_unix());
  key.set_status(std::string(kStatusActive));
  key.set_created_at_unix(ctx.blockTimeUnix());
  key.set_last_used_at_unix(0);
  // Only a positive daily limit opens a window: at block time 1700000000 the reset is 1700006400,
  // while limits of 0 and -1 store 0.
  key.set_day_reset_at(dailyLimit->isPositive() ? nextUTCMidnight(ctx.blockTimeUnix()) : 0);
  key.set_escrowed_agent_enc_key(msg.escrowed_agent_enc_key());
  key.set_escrow_nonce(msg.escrow_nonce());
  key.set_escrow_algorithm(msg.escrow_algorithm());
  key.set_encryption_public_key(std::string(withoutHexPrefix(msg.encryption_public_key())));
  key.set_wrapped_data_key(msg.wrapped_data_key());
  key.set_wrapped_data_key_nonce(msg.wrapped_data_key_nonce());
  key.set_wrapped_data_key_algorithm(msg.wrapped_data_key_algorithm());
  *key.mutable_data_scope() = msg.data_scope();
  key.set_address(*address);
  key.set_ordinal(keeper_.NextKeyOrdinal(ctx, master));
  key.set_token_mode(v1::TOKEN_MODE_WHITELIST);

  // The trailing underscore comes from protobuf, which appends it because register is a C++
  // keyword.
  auto fee = serviceFeeAmount(keeper_.GetParams(ctx).service_fees().register_());
  if (!fee) return fail(fee.error());
  // From here on nothing is undone locally: if a later step fails, the charge and earlier writes
  // disappear only because the host drops them.
  if (auto r = keeper_.chargeServiceFee(ctx, *masterBytes, *fee); !r) return fail(r.error());
  if (auto r = keeper_.SetKey(ctx, key); !r) return fail(r.error());
  if (auto a = CreateAllowance(keeper_, ctx, key, *totalLimit, *dailyLimit); !a) {
    return fail(a.error());
  }
  // Gets the key but not the limits, so it runs after CreateAllowance, which received them.
  if (auto r = installAgentGrants(keeper_, ctx, *masterBytes, key); !r) return fail(r.error());

  std::string permissions;
  for (const std::string& p : msg.permissions()) {
    // The comma goes in only between entries, so an empty permission list yields an empty text.
    if (!permissions.empty()) permissions += ",";
    permissions += p;
  }
  ctx.events().emit("korvel.agentkey.register",
                    {{"key_id", key.address()}, {"master", master}, {"permissions", permissions}});
  v1::MsgRegisterAgentKeyResponse resp;
  resp.set_agent_address(key.address());
  resp.set_status(std::string(kStatusActive));
  return resp;
}

Result<v1::MsgRegisterEncryptionKeyResponse> MsgServer::RegisterEncryptionKey(
    chain::Context& ctx, const v1::MsgRegisterEncryptionKey& msg) const {
  auto masterBytes = chain::accAddressFromBech32(msg.master());
  if (!masterBytes) return fail(invalid("invalid master address"));
  const std::string owner = chain::accAddressToBech32(*masterBytes);
  // The encryption key is optional when an agent key is registered but is the whole content of
  // this message, so empty is refused here with its own text.
  if (msg.encryption_public_key().empty()) {
    return fail(invalid("encryption_public_key is required"));
  }
  if (auto r = ValidatePublicKey(msg.encryption_public_key()); !r) {
    return fail(invalid(r.error().text()));
  }
  // Replaces the owner's earlier key and records the block time as the update time. Unlike agent
  // key registration, this charges no service fee.
  if (auto r = keeper_.SetEncryptionKey(ctx, owner, withoutHexPrefix(msg.encryption_public_key()),
                                        ctx.blockTimeUnix());
      !r) {
    return fail(r.error());
  }
  ctx.events().emit("korvel.agentkey.encryption_key", {{"owner", owner}});
  v1::MsgRegisterEncryptionKeyResponse resp;
  resp.set_owner(owner);
  return resp;
}

}  // namespace korvel::agentkey
