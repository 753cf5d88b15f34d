// The moderation module on the test host: genesis, the begin-block expiry and payload sweep,
// and the committee's messages arriving through its wallet's proposals.

#include <nlohmann/json.hpp>

#include "x/korvel/module_fixture.h"

namespace korvel::moderation::testing {
namespace {

using ::testing::HasSubstr;

// Unix seconds, 1,700,001,000. Tests give block times as offsets from it and keep them rising from
// one block to the next.
constexpr int64_t kT = kGenesisTime + 1000;

// Starts each test from a chain with a two-of-three committee wallet, one operator holding the
// "freeze" permission, and three live intents, intent_0 to intent_2. Tests then send signed
// messages in blocks and read the outcome back through queries, events or the keepers.
class ModuleTest : public ModerationHostTest {
 protected:
  void SetUp() override {
    auto r = start(genesisWithCommittee());
    ASSERT_TRUE(r) << r.error().text();
    // The intents are written straight through the storage keeper, because the genesis text has
    // only multisig and korvel sections.
    write([&](chain::Context& ctx) -> Result<void> {
      for (int i = 0; i < 3; ++i) {
        if (auto s = storageKeeper_.SetIntent(ctx, liveIntent(fmt::format("intent_{}", i))); !s) {
          return s;
        }
      }
      return {};
    });
  }
  // An expiry of 0 leaves the choice to the module, which sets seven days after the block time, as
  // the expiry test checks.
  v1::MsgFreeze freezeMsg(const std::string& intentId, int64_t expiry = 0) {
    v1::MsgFreeze m;
    m.set_operator_(kOperator);
    m.set_intent_id(intentId);
    m.set_reason_hash("sha256:abc");
    m.set_expires_at_unix(expiry);
    return m;
  }
  // A reporter with 10000 KVL deposited files one report on the intent.
  std::string report(uint8_t who, const std::string& intentId, int64_t timeUnix) {
    // 10000 KVL equals the default report_stake parameter. One report locks 1000 of it, which
    // leaves 9000 available.
    EXPECT_TRUE(host_.fund(account(who), chain::Coins::of("akvl", kvl(10000))));
    v1::MsgDepositReportStake dep;
    dep.set_reporter(bech(who));
    dep.set_amount(kvl(10000).toString());
    v1::MsgReport rep;
    rep.set_reporter(bech(who));
    rep.set_intent_id(intentId);
    rep.set_encrypted_reason(std::string(64, 'x'));
    // Envelopes go to the first two of the three members, as many as the wallet's threshold.
    for (int i = 0; i < 2; ++i) {
      *rep.add_envelopes() = envelopeFor(members_[static_cast<size_t>(i)]);
    }
    // The deposit must come before the report in the transaction, as the report locks its stake
    // from it. Responses follow message order, hence index 1 for the report.
    auto r = deliver(timeUnix, account(who), dep, rep);
    EXPECT_TRUE(r.ok()) << r.log;
    return r.ok() ? r.response<v1::MsgReportResponse>(1)->report().report_id() : "";
  }
};

TEST_F(ModuleTest, FreshChainParamsAndDefaultGenesis) {
  auto p = host_.query<v1::QueryParamsResponse>("/korvel.moderation.v1.Query/Params",
                                                v1::QueryParamsRequest{});
  ASSERT_TRUE(p) << p.error().text();
  // 10^22 wei, which is 10000 KVL at 10^18 wei each.
  EXPECT_EQ(p->params().report_stake(), "10000000000000000000000");
  EXPECT_EQ(p->params().authority(), kAuthority);  // filled at import
  AppModule module(keeper_);
  const std::string def = module.defaultGenesis(host_.codec());
  EXPECT_TRUE(module.validateGenesis(host_.codec(), def));
  EXPECT_THAT(def, HasSubstr("\"report_stake\":\"10000000000000000000000\""));
  // JSON cut off after the colon, so decoding fails before any parameter is checked.
  auto bad = module.validateGenesis(host_.codec(), "{\"params\":");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("failed to unmarshal korvel genesis state: "));
}

// Follows one freeze through its default term, its expiry and the wait before the same intent can
// be frozen again, probing both limits one second early and on the exact second.
TEST_F(ModuleTest, ExpiryAtTheBlockOfTheExpiry) {
  auto f = deliver(kT, account(0x0f), freezeMsg("intent_0"));
  ASSERT_TRUE(f.ok()) << f.log;
  const auto rec = f.response<v1::MsgFreezeResponse>(0)->record();
  // The default term is 7 * 86400 = 604800 seconds, and the review deadline falls after 3 * 86400
  // = 259200.
  EXPECT_EQ(rec.expires_at_unix(), kT + 604800);
  EXPECT_EQ(rec.review_deadline_unix(), kT + 259200);
  EXPECT_TRUE(hasEvent(f.events, "korvel.moderation.freeze"));
  EXPECT_EQ(intent("intent_0").access_reason(), "governance_freeze");
  // Filed while the freeze is active, so that the expiry has a pending report to settle.
  report(0x31, "intent_0", kT + 10);

  // One second short of the term the record is still active. The next block, at exactly kT +
  // 604800, ends it, so the limit is inclusive.
  auto before = block(kT + 604799);
  ASSERT_TRUE(before);
  EXPECT_EQ(record("intent_0")->status(), "active");
  auto at = block(kT + 604800);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->beginEvents.size(), 2u);  // the settlement, then the expiry
  EXPECT_EQ(at->beginEvents[0].type, "korvel.moderation.reports_resolved");
  EXPECT_EQ(at->beginEvents[1].type, "korvel.moderation.expire");
  EXPECT_EQ(at->beginEvents[1].attributes,
            (std::vector<chain::Attribute>{{"record_id", rec.record_id()}, {"intent_id", "intent_0"}}));
  EXPECT_EQ(record("intent_0")->status(), "expired");
  auto bl = host_.query<v1::QueryBlacklistResponse>("/korvel.moderation.v1.Query/Blacklist",
                                                    v1::QueryBlacklistRequest{});
  EXPECT_EQ(bl->entries_size(), 0);
  auto reports = reportsOf("intent_0");
  ASSERT_EQ(reports.size(), 1u);
  // A freeze that lapses without a block rejects the report but still returns the stake, so
  // rejected does not imply forfeited.
  EXPECT_EQ(reports[0].status(), "rejected");
  EXPECT_EQ(reports[0].stake_status(), "refunded");
  EXPECT_EQ(intent("intent_0").access_reason(), "");

  // The wait runs seven days from the expiry, not from the freeze. The freeze ended at kT +
  // 604800, so one second before kT + 1209600 is refused with 1415, and that second itself is
  // accepted.
  auto cool = deliver(kT + 604800 + 604799, account(0x0f), freezeMsg("intent_0"));
  EXPECT_EQ(cool.code, 1415u);
  EXPECT_EQ(cool.codespace, "korvel");
  auto ok = deliver(kT + 2 * 604800, account(0x0f), freezeMsg("intent_0"));
  EXPECT_TRUE(ok.ok()) << ok.log;
}

// Checks the cap on freezes ended in one block: of 250 that fall due together, 200 end in the
// first block and the other 50 wait for the next, although they are already overdue.
TEST_F(ModuleTest, TwoHundredFreezesEndPerBlock) {
  write([&](chain::Context& ctx) -> Result<void> {
    for (int i = 0; i < 250; ++i) {
      const std::string id = fmt::format("bulk_{:03}", i);
      if (auto s = storageKeeper_.SetIntent(ctx, liveIntent(id)); !s) return s;
      // Calls the keeper directly with an explicit expiry, which gives all 250 freezes the same
      // due time without 250 transactions.
      if (auto f = keeper_.Freeze(ctx, kOperator, id, "r", ctx.blockTimeUnix() + 100); !f) {
        return fail(f.error());
      }
    }
    return {};
  });
  const int64_t due = host_.timeUnix() + 100;
  auto first = block(due + 5);
  ASSERT_TRUE(first);
  // These intents have no reports, so no settlement events are mixed in and the event count equals
  // the number of freezes ended.
  EXPECT_EQ(first->beginEvents.size(), 200u);
  auto second = block(due + 10);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->beginEvents.size(), 50u);
  v1::QueryRecordsRequest q;
  q.set_status("active");
  EXPECT_EQ(host_.query<v1::QueryRecordsResponse>("/korvel.moderation.v1.Query/Records", q)
                ->records_size(),
            0);
}

// A committee block must settle the intent's open reports in the same transaction. The report
// filed first gives it one to uphold, and its stake is refunded.
TEST_F(ModuleTest, CommitteeBlockThroughItsWalletsProposal) {
  report(0x31, "intent_1", kT);
  v1::MsgBlock msg;
  msg.set_committee(committee_);
  msg.set_intent_id("intent_1");
  msg.set_reason_hash("sha256:def");
  auto r = asCommittee(kT + 10, msg);
  ASSERT_TRUE(r.ok()) << r.log;
  EXPECT_TRUE(hasEvent(r.events, "korvel.moderation.block"));
  EXPECT_TRUE(hasEvent(r.events, "korvel.moderation.reports_resolved"));
  auto rec = record("intent_1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->action(), "block");
  EXPECT_EQ(rec->status(), "blocked");
  // The actor is the wallet's address, not the member who executed the proposal.
  EXPECT_EQ(rec->actor(), committee_);
  auto bl = host_.query<v1::QueryBlacklistResponse>("/korvel.moderation.v1.Query/Blacklist",
                                                    v1::QueryBlacklistRequest{});
  ASSERT_EQ(bl->entries_size(), 1);
  EXPECT_EQ(bl->entries(0).action(), "block");
  auto reports = reportsOf("intent_1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status(), "upheld");
  EXPECT_EQ(reports[0].stake_status(), "refunded");

  // The same message from any other account.
  v1::MsgBlock other = msg;
  other.set_intent_id("intent_2");
  // The signer matches the committee field, so the signature is not the obstacle. Membership of
  // the wallet gives no authority by itself: the address has to be the one in the parameters.
  other.set_committee(members_[0]);
  auto refused = deliver(kT + 20, account(0x11), other);
  EXPECT_EQ(refused.code, 1402u);
  EXPECT_EQ(refused.log, "committee address mismatch: not authorized");
}

TEST_F(ModuleTest, CommitteeDeleteThenRestoreIsRefused) {
  v1::MsgDeleteIntent del;
  del.set_committee(committee_);
  del.set_intent_id("intent_2");
  del.set_reason_hash("sha256:x");
  // asCommittee uses three blocks, here kT to kT + 2, so the restore proposal at kT + 10 and the
  // direct message at kT + 20 keep block times rising.
  auto r = asCommittee(kT, del);
  ASSERT_TRUE(r.ok()) << r.log;
  EXPECT_TRUE(hasEvent(r.events, "korvel.moderation.delete"));
  // The intent stays readable after the delete. Only its status fields and access reason change.
  auto i = intent("intent_2");
  EXPECT_EQ(i.status(), "terminated");
  EXPECT_EQ(i.storage_status(), "deleted");
  EXPECT_EQ(i.access_reason(), "governance_delete");
  v1::MsgRestore restore;
  restore.set_committee(committee_);
  restore.set_intent_id("intent_2");
  auto back = asCommittee(kT + 10, restore);
  // Proposing and approving succeed, and the refusal comes at execution. Only the log text is
  // checked here, because the module's own code is tested with the direct message below.
  EXPECT_FALSE(back.ok());
  EXPECT_THAT(back.log, HasSubstr("a governance delete is not reversible"));
  // Signed by the wallet address itself, the module's own code shows.
  auto direct = deliver(kT + 20, *chain::accAddressFromBech32(committee_), restore);
  EXPECT_EQ(direct.code, 1410u);
  EXPECT_EQ(direct.codespace, "korvel");
  EXPECT_EQ(direct.log, "a governance delete is not reversible: intent is already deleted");
}

TEST_F(ModuleTest, PayloadsClearInTheBeginBlock) {
  const std::string id = report(0x31, "intent_0", kT);
  // 30 * 86400 = 2592000 seconds after filing, the first second at which the payload is due.
  auto b = block(kT + 2592000);
  ASSERT_TRUE(b);
  EXPECT_TRUE(hasEvent(b->beginEvents, "korvel.moderation.payload_cleared"));
  auto rep = reportsOf("intent_0").at(0);
  EXPECT_EQ(rep.report_id(), id);
  // Clearing removes the encrypted reason and resets its expiry to 0 but decides nothing: the
  // report keeps its id and stays pending for the committee.
  EXPECT_EQ(rep.status(), "pending");
  EXPECT_TRUE(rep.encrypted_reason().empty());
  EXPECT_EQ(rep.payload_expires_at_unix(), 0);
}

// Exports a chain that holds a freeze, a report and a deposit, imports it into a second chain, and
// compares both the exported text and what the two keepers read.
TEST_F(ModuleTest, ExportAndImportRoundTrip) {
  ASSERT_TRUE(deliver(kT, account(0x0f), freezeMsg("intent_0")).ok());
  const std::string reportId = report(0x31, "intent_1", kT + 5);
  auto exported = host_.exportGenesis();
  ASSERT_TRUE(exported) << exported.error().text();

  StandaloneHost other;
  auto json = nlohmann::json::parse(*exported);
  // Storage state is left behind, so the imported record and report name intents that the new
  // chain does not hold. The import must accept that.
  nlohmann::json app = {{"multisig", json["multisig"]}, {"korvel", json["korvel"]}};
  auto r = other.start(app.dump());
  ASSERT_TRUE(r) << r.error().text();
  auto again = other.host_.exportGenesis();
  ASSERT_TRUE(again) << again.error().text();
  // Parsing and dumping again sorts object keys, so key order and spacing cannot cause a
  // difference. The order of list entries still counts.
  EXPECT_EQ(nlohmann::json::parse(*again)["korvel"].dump(), json["korvel"].dump());
  auto view = other.host_.queryView();
  // These lists and the ready flag show that the lookups by status and by reporter work right
  // after the import, before this test runs a block on the new chain.
  EXPECT_EQ(other.keeper_.ListRecords(view.ctx, "active", 0).size(), 1u);
  EXPECT_EQ(other.keeper_.ReportsByReporter(view.ctx, bech(0x31), 0).size(), 1u);
  EXPECT_TRUE(other.keeper_.ModerationIndexesReady(view.ctx));

  // The imported state read as the source reads it, not only exported alike.
  auto source = host_.queryView();
  // Comparing serialized messages covers their fields at once, including ones added later.
  auto bytes = [](const google::protobuf::Message& m) { return m.SerializeAsString(); };
  const auto blacklist = keeper_.ListBlacklist(source.ctx, 0);
  ASSERT_EQ(blacklist.size(), 1u);
  const auto imported = other.keeper_.ListBlacklist(view.ctx, 0);
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(bytes(imported[0]), bytes(blacklist[0]));
  const auto deposit = keeper_.GetDeposit(source.ctx, bech(0x31));
  ASSERT_TRUE(deposit.found);
  // 10000 KVL deposited less the 1000 locked by the pending report.
  EXPECT_EQ(deposit.deposit.available(), kvl(9000).toString());
  const auto importedDeposit = other.keeper_.GetDeposit(view.ctx, bech(0x31));
  EXPECT_TRUE(importedDeposit.found);
  EXPECT_EQ(bytes(importedDeposit.deposit), bytes(deposit.deposit));
  const auto record = keeper_.GetRecord(source.ctx, "intent_0");
  const auto importedRecord = other.keeper_.GetRecord(view.ctx, "intent_0");
  ASSERT_TRUE(record && importedRecord);
  EXPECT_EQ(bytes(*importedRecord), bytes(*record));
  const auto filed = keeper_.GetReport(source.ctx, reportId);
  const auto importedReport = other.keeper_.GetReport(view.ctx, reportId);
  ASSERT_TRUE(filed && importedReport);
  EXPECT_EQ(bytes(*importedReport), bytes(*filed));
}

// The codespace and code 1400 show that the message got as far as the module, and was not turned
// away earlier for a reporter text that is no address.
TEST_F(ModuleTest, AMalformedReporterGetsTheModulesOwnRefusal) {
  v1::MsgDepositReportStake dep;
  dep.set_reporter("not-an-address");
  dep.set_amount(kvl(10000).toString());
  auto r = deliver(kT, account(0x31), dep);
  EXPECT_EQ(r.codespace, "korvel");
  EXPECT_EQ(r.code, 1400u);
  EXPECT_EQ(r.log, "invalid reporter: invalid request");
}

TEST(ModuleGenesis, CommitteeThatIsNoWalletAbortsTheImport) {
  StandaloneHost t;
  v1::GenesisState mod = DefaultGenesis();
  // A well-formed address with no wallet behind it. It passes the context-free check below, and
  // only the import, which can look wallets up, refuses it.
  mod.mutable_params()->set_committee(bech(0x77));
  const std::string json = *t.host_.codec().toJson(mod);
  AppModule module(t.keeper_);
  EXPECT_TRUE(module.validateGenesis(t.host_.codec(), json));
  auto r = t.start("{\"korvel\":" + json + "}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("committee \"" + bech(0x77) + "\" is not a multisig wallet"));
}

// An empty stake status is filled in from the report's status: pending gives locked, rejected
// gives forfeited and upheld gives refunded. rep_d shows that a status already present is kept,
// even where the rule would give forfeited.
TEST(ModuleGenesis, ImportFillsStakeStatusAndQueuesPayloads) {
  StandaloneHost t;
  v1::GenesisState mod = DefaultGenesis();
  auto add = [&](const std::string& id, std::string_view status, std::string_view stakeStatus,
                 int64_t payload) {
    auto r = reportOf(id, bech(0x31), "intent_0", 10, status);
    r.set_stake_status(std::string(stakeStatus));
    r.set_payload_expires_at_unix(payload);
    *mod.add_reports() = r;
  };
  add("rep_a", "pending", "", 5000);
  add("rep_b", "rejected", "", 0);
  add("rep_c", "upheld", "", 0);
  add("rep_d", "rejected", "refunded", 0);
  auto r = t.start("{\"korvel\":" + *t.host_.codec().toJson(mod) + "}");
  ASSERT_TRUE(r) << r.error().text();
  auto view = t.host_.queryView();
  auto status = [&](const std::string& id) { return t.keeper_.GetReport(view.ctx, id)->stake_status(); };
  EXPECT_EQ(status("rep_a"), "locked");
  EXPECT_EQ(status("rep_b"), "forfeited");
  EXPECT_EQ(status("rep_c"), "refunded");
  EXPECT_EQ(status("rep_d"), "refunded");
  size_t queued = 0;
  const uint8_t p[] = {kPayloadExpiryPrefix};
  // Counts the raw keys under the payload expiry prefix, since the queue is derived on import and
  // is not a list in the genesis. Only rep_a has a nonzero payload expiry, so one key is expected.
  for (auto it = chain::prefixIterator(t.keeper_.store(view.ctx), p); it->valid(); it->next()) {
    ++queued;
  }
  EXPECT_EQ(queued, 1u);
  // No ledger entry: the pending stake reads as locked.
  EXPECT_EQ(t.keeper_.GetDeposit(view.ctx, bech(0x31)).deposit.locked(), kvl(1000).toString());
}

}  // namespace
}  // namespace korvel::moderation::testing
