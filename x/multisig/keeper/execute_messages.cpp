// Running a proposal's messages as the wallet. Each message goes through the router's handler,
// so the router's nesting limit also bounds proposals that execute other proposals.

#include "chain/address.h"
#include "util/quote.h"
#include "x/multisig/keeper/keeper.h"
#include "x/multisig/types/errors.h"

namespace korvel::multisig {

namespace {

// The full protobuf name with its package, such as cosmos.bank.v1beta1.MsgSend, as the error texts
// below quote it.
std::string typeName(const google::protobuf::Message& m) { return m.GetDescriptor()->full_name(); }

}  // namespace

// Stops at the first failure and undoes nothing: if the third message fails, the first two have
// already written to ctx, and dropping those writes is left to the caller.
Result<void> Keeper::ExecuteMessages(chain::Context& ctx, const v1::Wallet& wallet,
                                     const PackedMessages& messages) const {
  if (router_ == nullptr) return fail("multisig router is not configured");
  auto walletAddress = chain::accAddressFromBech32(wallet.address());
  if (!walletAddress) {
    return fail(wrapf(walletAddress.error(), "wallet address {}", quote(wallet.address())));
  }
  const auto& registry = cdc_->registry();
  for (const auto& packed : messages) {
    auto msg = registry.unpackAny(packed, chain::kMsgInterface);
    if (!msg) return fail(wrap(msg.error(), "unpack inner message"));
    const auto& m = **msg;
    auto signers = registry.signers(m);
    if (!signers) return fail(wrapf(signers.error(), "signers of {}", typeName(m)));
    // The size is tested first, so front() is not reached on an empty list. Accounts are compared
    // in decoded form, not as text. A message that names the wallet twice has size 2 and is
    // refused as well.
    if (signers->size() != 1 || !equal(signers->front(), *walletAddress)) {
      return fail(chain::wrapf(ErrUnauthorized,
                               "inner message {} must be signed by the wallet address {}",
                               typeName(m), wallet.address()));
    }
    // Both gates run inside the loop, so they see the state that earlier messages of the same
    // proposal left on ctx.
    if (validatorGate_ != nullptr) {
      if (auto r = validatorGate_->CheckMsg(ctx, m); !r) {
        return fail(wrapf(r.error(), "wallet {} cannot execute {}", wallet.address(), typeName(m)));
      }
    }
    if (upgradeGate_ != nullptr) {
      if (auto r = upgradeGate_->CheckUpgradeMsg(ctx, m); !r) {
        return fail(wrapf(r.error(), "wallet {} cannot execute {}", wallet.address(), typeName(m)));
      }
    }
    // Looked up after the gates, so a message that a gate refuses is reported with the gate's
    // reason even when it has no handler.
    const chain::MsgHandler* handler = router_->Handler(m);
    if (handler == nullptr) return failf("no handler for {}", typeName(m));
    // The answer's data is not used; its events are already in ctx's.
    if (auto r = (*handler)(ctx, m); !r) {
      return fail(wrapf(r.error(), "execute {}", typeName(m)));
    }
  }
  return {};
}

}  // namespace korvel::multisig
