/*
 * Admits one signed transaction against the stored account of its sender. The checks of account,
 * key, sequence and signature come first and write nothing; then the fee is taken, and last the
 * account is written back with its sequence advanced. A refused fee therefore returns before the
 * sequence moves. The transaction judged is the one given at construction, not the argument of
 * admit.
 */
#include "testing/devnet/node_ante.h"

#include "chain/address.h"
#include "chain/coins.h"
#include "math/int.h"

namespace korvel::testing {

Result<void> NodeAnte::admit(const chain::Context& ctx, const chain::AdmissionTx&) const {
  const SignedTx& tx = *tx_;
  auto account = accounts_.get(ctx, tx.sender);
  if (!account) {
    return fail(chain::wrapf(chain::kErrUnknownAddress, "account {} not found",
                             chain::accAddressToBech32(tx.sender)));
  }
  // An account may have no key yet. The comparison is then skipped, and the transaction's key is
  // recorded below, once the signature has passed.
  const Bytes known = NodeAccounts::publicKeyOf(*account);
  if (!known.empty() && known != tx.publicKey) {
    return fail(chain::wrapf(kErrInvalidPubKey,
                             "pubKey does not match signer address {} with signer index: 0",
                             account->address()));
  }
  if (tx.sequence != account->sequence()) {
    return fail(chain::wrapf(kErrWrongSequence, "account sequence mismatch, expected {}, got {}",
                             account->sequence(), tx.sequence));
  }
  if (!verifyDirectSignature(tx, chainId_, account->account_number())) {
    return fail(chain::wrapf(chain::kErrUnauthorized,
                             "signature verification failed; please verify account number ({}), "
                             "sequence ({}) and chain-id ({})",
                             account->account_number(), account->sequence(), chainId_));
  }
  if (auto r = takeFee(ctx); !r) return r;
  account->set_sequence(account->sequence() + 1);
  if (known.empty()) NodeAccounts::setPublicKey(*account, tx.publicKey);
  accounts_.set(ctx, tx.sender, *account);
  return {};
}

Result<void> NodeAnte::takeFee(const chain::Context& ctx) const {
  const auto& fee = tx_->authInfo.fee();
  if (fee.amount_size() == 0) return {};  // fee-free: the storage module's exemption decides
  math::Int paid(0);
  for (const auto& c : fee.amount()) {
    auto v = math::Int::fromString(c.amount());
    if (c.denom() != denom_ || !v || v->isNegative()) {
      return fail(chain::wrapf(chain::kErrInsufficientFee, "invalid fee coin {}{}; want {}",
                               c.amount(), c.denom(), denom_));
    }
    paid = paid + *v;
  }
  // The fee's coins are summed before this test. A gas limit of 400000 at a minimum price of 5
  // requires 2000000: two coins of 1000000 pass, a single 1999999 does not.
  const math::Int required = math::Int(fee.gas_limit()) * math::Int(accounts_.minGasPriceWei());
  if (paid < required) {
    return fail(chain::wrapf(chain::kErrInsufficientFee, "insufficient fees; got: {}{} required: {}{}",
                             paid.toString(), denom_, required.toString(), denom_));
  }
  // Zero gets this far only when the required fee is zero too, and then there is nothing to send.
  if (!paid.isPositive()) return {};
  return bank_.SendCoinsFromAccountToModule(ctx, tx_->sender, kFeeCollector,
                                            chain::Coins::of(denom_, paid));
}

}  // namespace korvel::testing
