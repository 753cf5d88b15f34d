/*
 * Lets a test deliver messages and read the result back through the host's queries. The
 * constructor wires the keeper to the router, and a test may still add a gate until it calls
 * start(), which mounts a copy of the keeper. After that, the test's own keeper_ serves for
 * reading the same store.
 */
#pragma once
// Test fixture: a chain test host running the multisig module routed through the host's
// router, with helpers that build the module's messages and run them in blocks (the account
// and send helpers are the keeper fixture's).

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "korvel/multisig/v1/query.pb.h"
#include "korvel/multisig/v1/tx.pb.h"
#include "testing/chain_host/chain_host.h"
#include "x/multisig/keeper/keeper_fixture.h"
#include "x/multisig/module.h"
#include "x/multisig/types/wallet_rules.h"

namespace korvel::multisig::testing {

using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;

inline v1::MsgCreateWallet createWallet(const std::string& creator, const std::string& id,
                                        std::vector<std::string> members, uint32_t threshold) {
  v1::MsgCreateWallet m;
  m.set_creator(creator);
  m.set_wallet_id(id);
  for (auto& s : members) m.add_members(s);
  m.set_threshold(threshold);
  return m;
}

inline v1::MsgPropose proposeMsg(const std::string& proposer, const std::string& walletId,
                                 const std::vector<const google::protobuf::Message*>& msgs) {
  v1::MsgPropose m;
  m.set_proposer(proposer);
  m.set_wallet_id(walletId);
  // Each message is packed into an Any during this call, so callers may pass pointers to locals.
  for (const auto* inner : msgs) *m.add_messages() = chain::packAny(*inner);
  return m;
}

template <class M>
M onProposal(const std::string& signer, const std::string& proposalId) {
  M m;
  // MsgExecute calls its signer the executor, the other messages a member. A plain if would not
  // compile, since both setters would have to exist on each message type.
  if constexpr (std::is_same_v<M, v1::MsgExecute>) {
    m.set_executor(signer);
  } else {
    m.set_member(signer);
  }
  m.set_proposal_id(proposalId);
  return m;
}

class MultisigHostTest : public ::testing::Test {
 protected:
  explicit MultisigHostTest(std::string authority = bech(0xa0))
      : storeKey_(host_.storeKey("multisig")),
        keeper_(host_.codec(), storeKey_, std::move(authority), &host_.bank(), "akvl") {
    keeper_.SetRouter(host_.router());
  }

  // Mounts the module with the keeper as wired so far and starts the chain.
  void start(const std::string& multisigGenesis = {}) {
    host_.addModule(std::make_shared<AppModule>(keeper_));
    // Without an argument the app state stays empty and the module starts from its default
    // genesis.
    std::string app = multisigGenesis.empty() ? "" : "{\"multisig\":" + multisigGenesis + "}";
    auto r = host_.initChain(app);
    ASSERT_TRUE(r) << r.error().text();
  }

  // One transaction in a block of its own.
  template <class... M>
  TxResult deliver(const Bytes& signer, const M&... msgs) {
    auto block = host_.runBlock({Tx::of({signer}, msgs...)});
    EXPECT_TRUE(block) << block.error().text();
    // A refused transaction still comes back here with its code and log. Only a block that fails
    // as a whole marks the test as failed and yields an empty result.
    return block ? block->txs.at(0) : TxResult{};
  }

  std::optional<v1::Wallet> wallet(const std::string& idOrAddress) {
    v1::QueryWalletRequest q;
    q.set_wallet_id(idOrAddress);
    auto r = host_.query<v1::QueryWalletResponse>("/korvel.multisig.v1.Query/Wallet", q);
    // A query error of whatever kind becomes nullopt, so a test that checks codes or logs must
    // query the host itself.
    if (!r) return std::nullopt;
    return r->wallet();
  }
  std::optional<v1::Proposal> proposal(const std::string& id) {
    v1::QueryProposalRequest q;
    q.set_proposal_id(id);
    auto r = host_.query<v1::QueryProposalResponse>("/korvel.multisig.v1.Query/Proposal", q);
    if (!r) return std::nullopt;
    return r->proposal();
  }
  math::Int balance(const Bytes& address) {
    auto view = host_.queryView();
    return host_.bank().GetBalance(view.ctx, address, "akvl").amount;
  }

  ::korvel::testing::ChainHost host_;
  // Must stay declared after host_ and before keeper_: members are initialized in declaration
  // order, and each of these two uses the ones before it.
  const chain::StoreKey& storeKey_;
  Keeper keeper_;
};

}  // namespace korvel::multisig::testing
