/*
 * Tests how transaction admission rules behave between checking and delivery, using a host with
 * one toy module and a single host-wide rule. Writes made while checking act as reservations: they
 * block a signer's second free transaction until the first is included or dropped. Writes made
 * during delivery stay, even if a message then fails. The tests queue transactions with checkTx,
 * run blocks and read the delivered count back through a query view.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/errors.h"
#include "chain/tx_admission.h"
#include "testing/chain_host/chain_host.h"
#include "testing/chain_host/toy_module.h"

namespace korvel::testing {
namespace {

namespace pb = korvel::toy::v1;

// One fee-free transaction pending per signer (reserved on the check state only), and a count
// of fee-free transactions admitted for delivery that stays.
class OnePendingFreeTx final : public chain::TxAdmission {
 public:
  // Only a reference is kept, so the store key must outlive the rule.
  explicit OnePendingFreeTx(const chain::StoreKey& key) : key_(key) {}
  Result<void> admit(const chain::Context& ctx, const chain::AdmissionTx& tx) const override {
    if (!tx.feeFree) return {};
    chain::KVStore& kv = ctx.store(key_);
    if (tx.checkOnly) {
      // front() needs at least one signer. The host's stateless checks turn away a transaction
      // without signers before this rule runs.
      const Bytes key = tx.signers.front();
      if (kv.has(key)) return fail(chain::wrap(chain::kErrInsufficientFee, "one is pending"));
      kv.set(key, Bytes{1});
      return {};
    }
    // A one-byte key cannot collide with the 20-byte signer addresses used as reservation keys in
    // the same store.
    const Bytes delivered = {'d'};
    const auto n = kv.get(delivered);
    // The count is a single byte, starting at 1 when the key is absent; it is meant for a handful
    // of transactions and would wrap to 0 after 255.
    kv.set(delivered, Bytes{static_cast<uint8_t>(n ? (*n)[0] + 1 : 1)});
    return {};
  }

 private:
  const chain::StoreKey& key_;
};

// A transaction's own rule: refuses once the key "seen" is set, then sets it.
class OncePerKey final : public chain::TxAdmission {
 public:
  explicit OncePerKey(const chain::StoreKey& key) : key_(key) {}
  // Ignores checkOnly, so it applies to checking and delivery alike, each against its own state.
  // It shares a store with the host's rule, under a different key.
  Result<void> admit(const chain::Context& ctx, const chain::AdmissionTx&) const override {
    chain::KVStore& kv = ctx.store(key_);
    if (kv.has(Bytes{'s'})) return fail(chain::wrap(chain::kErrUnauthorized, "seen before"));
    kv.set(Bytes{'s'}, Bytes{1});
    return {};
  }

 private:
  const chain::StoreKey& key_;
};

// Modules, accounts and rules are all added before initChain. The constructor uses EXPECT because
// gtest's fatal assertions cannot be used in constructors.
class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionTest() : admissionKey_(host_.storeKey("admission")) {
    host_.accounts().addModuleAccount("toy");
    host_.addModule(std::make_shared<toy::ToyModule>(host_.storeKey("toy"), host_.bank(),
                                                     host_.router(), host_.registry(), "akvl"));
    host_.addAdmission(std::make_shared<OnePendingFreeTx>(admissionKey_));
    auto r = host_.initChain();
    EXPECT_TRUE(r) << r.error().text();
  }
  Tx freePut(const std::string& key) {
    pb::MsgPut m;
    m.set_signer(chain::accAddressToBech32(alice_));
    m.set_key(key);
    m.set_value("v");
    Tx tx = Tx::of({alice_}, m);
    tx.feeFree = true;
    return tx;
  }
  // An absent key reads as 0, so tests can ask before anything was delivered.
  int delivered() {
    auto view = host_.queryView();
    auto n = view.ctx.store(admissionKey_).get(Bytes{'d'});
    return n ? (*n)[0] : 0;
  }

  // Must stay declared above admissionKey_, which is initialized from it; members are built in
  // declaration order.
  ChainHost host_;
  const chain::StoreKey& admissionKey_;
  Bytes alice_ = Bytes(20, 1);
};

TEST_F(AdmissionTest, ReservationsLastUntilTheTransactionIsIncluded) {
  ASSERT_TRUE(host_.checkTx(freePut("a")).ok());
  TxResult second = host_.checkTx(freePut("b"));
  EXPECT_EQ(second.code, 13u);
  EXPECT_EQ(second.log, "one is pending: insufficient fee");
  Tx paid = freePut("c");
  // The host's rule returns at once for a paying transaction, so the same signer can queue it
  // beside the free one.
  paid.feeFree = false;
  EXPECT_TRUE(host_.checkTx(paid).ok());
  EXPECT_EQ(host_.pendingTxs(), 2u);

  auto block = host_.runPendingBlock();
  ASSERT_TRUE(block) << block.error().text();
  ASSERT_EQ(block->txs.size(), 2u);
  EXPECT_TRUE(block->txs[0].ok()) << block->txs[0].log;
  // Two transactions ran, but only "a" was free, so the count is 1.
  EXPECT_EQ(delivered(), 1);
  EXPECT_EQ(host_.pendingTxs(), 0u);
  // Included: the reservation went with the check state.
  EXPECT_TRUE(host_.checkTx(freePut("b")).ok());
}

TEST_F(AdmissionTest, PendingTransactionsKeepTheirReservationUntilDropped) {
  ASSERT_TRUE(host_.checkTx(freePut("a")).ok());
  ASSERT_TRUE(host_.runPendingBlock({}, 0));  // an empty block: still pending, re-admitted
  EXPECT_EQ(host_.pendingTxs(), 1u);
  // The refusal shows that the reservation was made again on the new check state after the empty
  // block.
  EXPECT_FALSE(host_.checkTx(freePut("b")).ok());

  host_.dropPending();
  EXPECT_TRUE(host_.checkTx(freePut("b")).ok());
  EXPECT_EQ(delivered(), 0);
}

TEST_F(AdmissionTest, CheckTxRunsTheStatelessChecksFirst) {
  Tx unsignedTx = freePut("a");
  unsignedTx.signers.clear();
  TxResult r = host_.checkTx(unsignedTx);
  EXPECT_EQ(r.code, 4u);
  EXPECT_EQ(host_.pendingTxs(), 0u);
  EXPECT_TRUE(host_.checkTx(freePut("a")).ok());  // nothing was reserved for it
}

TEST_F(AdmissionTest, DeliveryAdmissionStandsWhenAMessageFails) {
  pb::MsgFail m;
  m.set_signer(chain::accAddressToBech32(alice_));
  Tx failing = Tx::of({alice_}, m);
  failing.feeFree = true;
  auto block = host_.runBlock({failing});
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_FALSE(block->txs[0].ok());
  // The failing message undoes its own writes, not those made at admission.
  EXPECT_EQ(delivered(), 1);
}

TEST_F(AdmissionTest, ATransactionsOwnRulesRunFirstAndTheirRefusalStopsTheRest) {
  Tx first = freePut("a");
  first.ante.push_back(std::make_shared<OncePerKey>(admissionKey_));
  first.label = "first";
  ASSERT_TRUE(host_.checkTx(first).ok());
  // The same rule on the check state: refused before the host's rule reserves anything.
  Tx again = freePut("b");
  // Paying keeps the host's rule out of it, so the refusal can only come from the transaction's
  // own rule.
  again.feeFree = false;
  again.ante.push_back(std::make_shared<OncePerKey>(admissionKey_));
  TxResult refused = host_.checkTx(again);
  EXPECT_EQ(refused.code, 4u);
  EXPECT_EQ(refused.log, "seen before: unauthorized");

  auto block = host_.runPendingBlock();
  ASSERT_TRUE(block) << block.error().text();
  ASSERT_EQ(block->txs.size(), 1u);
  // Checking had already set the key, yet delivery passes, because that write was made on the
  // check state only.
  EXPECT_TRUE(block->txs[0].ok()) << block->txs[0].log;
  EXPECT_EQ(block->txs[0].label, "first");
  EXPECT_EQ(delivered(), 1);
  // The delivery run's write stands: the rule now refuses at the next admission.
  EXPECT_EQ(host_.checkTx(again).code, 4u);
}

}  // namespace
}  // namespace korvel::testing
