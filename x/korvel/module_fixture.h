#pragma once
// Test fixture: a chain test host running the storage, multisig and moderation modules (in
// that order, so the multisig genesis precedes the moderation one), with helpers that run the
// committee's messages through its wallet's proposals.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/store.h"
#include "korvel/moderation/v1/query.pb.h"
#include "korvel/moderation/v1/tx.pb.h"
#include "korvel/multisig/v1/tx.pb.h"
#include "testing/chain_host/chain_host.h"
#include "x/korvel/keeper/adapters.h"
#include "x/korvel/keeper/keeper_fixture.h"
#include "x/korvel/module.h"
#include "x/multisig/module.h"
#include "x/multisig/types/params.h"
#include "x/multisig/types/wallet_rules.h"
#include "x/storage/module.h"
#include "x/storage/module_services.h"

namespace korvel::moderation::testing {

using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;

class ModerationHostTest : public ::testing::Test, public ModerationWiring {
 public:
  ModerationHostTest() {
    host_.addModule(std::make_shared<storage::AppModule>(storageKeeper_));
    host_.addModule(std::make_shared<multisig::AppModule>(multisigKeeper_));
    host_.addModule(std::make_shared<AppModule>(keeper_));
  }

  Result<void> start(const std::string& appState = {}) { return host_.initChain(appState); }

  // A committee wallet "committee" of three members with threshold 2, named in the moderation
  // parameters with one operator, all through genesis.
  std::string genesisWithCommittee() {
    multisig::v1::GenesisState ms;
    *ms.mutable_params() = multisig::DefaultParams();
    auto* w = ms.add_wallets();
    w->set_wallet_id("committee");
    w->set_address(committee_);
    w->set_creator(members_[0]);
    for (auto& m : members_) w->add_members(m);
    w->set_threshold(2);
    v1::GenesisState mod = DefaultGenesis();
    mod.mutable_params()->set_committee(committee_);
    *mod.mutable_params()->add_operators() = operatorOf(kOperator, {"freeze"});
    return "{\"multisig\":" + *host_.codec().toJson(ms) + ",\"korvel\":" +
           *host_.codec().toJson(mod) + "}";
  }

  Result<::korvel::testing::BlockResult> block(int64_t timeUnix, std::vector<Tx> txs = {}) {
    return host_.runBlock(std::move(txs), {.timeUnix = timeUnix});
  }
  template <class... M>
  TxResult deliver(int64_t timeUnix, const Bytes& signer, const M&... msgs) {
    auto b = block(timeUnix, {Tx::of({signer}, msgs...)});
    EXPECT_TRUE(b) << b.error().text();
    return b ? b->txs.at(0) : TxResult{};
  }
  // The message proposed by the first member, approved by the second and executed by the
  // third, in one transaction each; answers the execution's result.
  TxResult asCommittee(int64_t timeUnix, const google::protobuf::Message& msg) {
    multisig::v1::MsgPropose propose;
    propose.set_proposer(members_[0]);
    propose.set_wallet_id("committee");
    *propose.add_messages() = chain::packAny(msg);
    auto p = deliver(timeUnix, account(0x11), propose);
    EXPECT_TRUE(p.ok()) << p.log;
    const std::string id = p.response<multisig::v1::MsgProposeResponse>(0)->proposal_id();
    multisig::v1::MsgApprove approve;
    approve.set_member(members_[1]);
    approve.set_proposal_id(id);
    auto a = deliver(timeUnix + 1, account(0x12), approve);
    EXPECT_TRUE(a.ok()) << a.log;
    multisig::v1::MsgExecute execute;
    execute.set_executor(members_[2]);
    execute.set_proposal_id(id);
    return deliver(timeUnix + 2, account(0x13), execute);
  }

  std::optional<v1::ModerationRecord> record(const std::string& intentId) {
    v1::QueryRecordRequest q;
    q.set_intent_id(intentId);
    auto r = host_.query<v1::QueryRecordResponse>("/korvel.moderation.v1.Query/Record", q);
    if (!r) return std::nullopt;
    return r->record();
  }
  std::vector<v1::Report> reportsOf(const std::string& intentId) {
    v1::QueryReportsByIntentRequest q;
    q.set_intent_id(intentId);
    auto r = host_.query<v1::QueryReportsByIntentResponse>(
        "/korvel.moderation.v1.Query/ReportsByIntent", q);
    return r ? std::vector<v1::Report>(r->reports().begin(), r->reports().end())
             : std::vector<v1::Report>{};
  }
  template <class F>
  void write(F fn) {
    auto r = host_.write([&](chain::Context& ctx) -> Result<void> { return fn(ctx); });
    ASSERT_TRUE(r) << r.error().text();
  }
  storage::v1::Intent intent(const std::string& id) {
    auto view = host_.queryView();
    return storageKeeper_.GetIntent(view.ctx, id).value_or(storage::v1::Intent{});
  }

  static bool hasEvent(const std::vector<chain::Event>& events, std::string_view type) {
    return std::any_of(events.begin(), events.end(),
                       [&](const chain::Event& e) { return e.type == type; });
  }

  std::string committee_ = multisig::WalletAddressBech32("committee");
};

// The fixture outside a test of its own, e.g. a second chain.
struct StandaloneHost final : ModerationHostTest {
  void TestBody() override {}
};

}  // namespace korvel::moderation::testing
