// MsgCreateWallet: every check in its order, then the record with its sorted members.

#include <algorithm>
#include <set>

#include "chain/address.h"
#include "util/quote.h"
#include "x/multisig/keeper/msg_server.h"
#include "x/multisig/types/errors.h"
#include "x/multisig/types/limits.h"
#include "x/multisig/types/wallet_rules.h"

namespace korvel::multisig {

// Rejects the message at the first failed check; the record and the event follow only after all
// have passed. The wallet starts with nonce 0, and its address is derived from wallet_id alone, so
// the creator, members and threshold have no influence on it. The creator need not be one of the
// members.
Result<v1::MsgCreateWalletResponse> MsgServer::CreateWallet(chain::Context& ctx,
                                                            const v1::MsgCreateWallet& msg) const {
  if (!chain::accAddressFromBech32(msg.creator())) {
    return fail(chain::wrap(ErrInvalidRequest, "invalid creator"));
  }
  if (msg.wallet_id().empty() || msg.members().empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "wallet_id and members are required"));
  }
  if (isLegacyAddressID(msg.wallet_id())) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "wallet_id {} is a 0x address, which is the legacy namespace; pick a "
                             "label",
                             quote(msg.wallet_id())));
  }
  if (keeper_.GetWallet(ctx, msg.wallet_id())) {
    return fail(chain::wrap(ErrInvalidRequest, "wallet_id already exists"));
  }
  // Comes before the member loop, so an oversized list is refused without decoding its addresses.
  if (static_cast<uint64_t>(msg.members_size()) > keeper_.GetParams(ctx).max_members()) {
    return fail(chain::wrap(ErrInvalidRequest, "too many members"));
  }
  // One pass: whichever fault comes first in the message's order is the one reported. Members
  // are compared, indexed and counted as text, so only the canonical spelling of an account is
  // taken: its upper-case form would be a second member held by the same key.
  std::set<std::string_view> seen;
  for (const auto& member : msg.members()) {
    if (!chain::canonicalAccAddressFromBech32(member)) {
      return fail(chain::wrapf(ErrInvalidRequest, "invalid member {}", member));
    }
    // insert reports false in second when the text is already present. The set holds views into
    // msg, which outlives it.
    if (!seen.insert(member).second) {
      return fail(chain::wrapf(ErrInvalidRequest, "duplicate member {}", member));
    }
  }
  // Members are known to be non-empty here, so the range is never empty. A threshold of 1 is
  // accepted, unlike in the moderation module's CommitteeWalletProblem, which asks for at least 2.
  if (msg.threshold() < 1 || msg.threshold() > static_cast<uint32_t>(msg.members_size())) {
    return fail(chain::wrap(ErrInvalidRequest, "threshold must be within [1, len(members)]"));
  }
  // A copy, since msg is const. Sorting makes the stored list independent of the order in which
  // the sender wrote the members.
  std::vector<std::string> members(msg.members().begin(), msg.members().end());
  std::sort(members.begin(), members.end());
  const std::string address = WalletAddressBech32(msg.wallet_id());
  // A separate lookup from the one by wallet_id above: this one guards the derived address.
  if (keeper_.walletByAddress(ctx, address)) {
    return fail(chain::wrapf(ErrInvalidRequest, "wallet address {} already exists", address));
  }
  // Tested with >= because this wallet would be one more: with one place left it still passes and
  // fills the registry.
  if (keeper_.CountWallets(ctx) >= kMaxWallets) {
    return fail(
        chain::wrapf(ErrTooManyWallets, "registry holds the maximum of {} wallets", kMaxWallets));
  }
  // Runs over the sorted copy, so when several members are full, the first in text order is named,
  // not the first in the message.
  for (const auto& member : members) {
    if (keeper_.CountWalletsByMember(ctx, member) >= kMaxWalletsPerMember) {
      return fail(chain::wrapf(ErrTooManyWallets, "member {} already belongs to {} wallets", member,
                               kMaxWalletsPerMember));
    }
  }

  v1::Wallet wallet;
  wallet.set_wallet_id(msg.wallet_id());
  wallet.set_address(address);
  wallet.set_creator(msg.creator());
  // Moves the strings out, so members must not be read after this loop.
  for (auto& m : members) wallet.add_members(std::move(m));
  wallet.set_threshold(msg.threshold());
  wallet.set_nonce(0);
  // Block time rather than the local clock, so every node stores the same value.
  wallet.set_created_at_unix(ctx.blockTimeUnix());
  wallet.set_salt(0);
  // Returns before the event, so a wallet that could not be stored is not announced.
  if (auto r = keeper_.SetWallet(ctx, wallet); !r) return fail(r.error());
  ctx.events().emit("korvel.multisig.create_wallet",
                    {{"wallet_id", wallet.wallet_id()},
                     {"address", address},
                     {"threshold", std::to_string(wallet.threshold())}});
  v1::MsgCreateWalletResponse resp;
  resp.set_wallet_id(wallet.wallet_id());
  resp.set_address(address);
  return resp;
}

}  // namespace korvel::multisig
