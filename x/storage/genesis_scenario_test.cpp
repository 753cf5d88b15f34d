// Storage genesis through the chain test host: a populated chain exported and restarted from its
// export, the upload-session counter after an import, and a start refused because open sessions
// are not covered by the module account.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/keeper/envelopes/put_key_envelope.h"
#include "x/storage/keeper/envelopes/share_revocation.h"
#include "x/storage/keeper/migrations/emission_migrations.h"
#include "x/storage/keeper/migrations/record_migrations.h"
#include "x/storage/module_fixture.h"
#include "x/storage/module_services.h"
#include "x/storage/types/genesis_address.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {
namespace genesis_scenario_test {

using ::korvel::testing::ChainHost;
using ::korvel::testing::Tx;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Time of the first block in these tests. Records are dated around it: a deadline of kT0 + 86'400
// is a day ahead, a payment at kT0 - 50 already past.
constexpr int64_t kT0 = kGenesisTime + 100;

// One chain running the storage module with this build's services.
using Chain = StorageChain<ModuleServices>;

// Gives each address one coin of kDenom, with the amount as a string. The nesting of braces
// matters: in the coins value the outermost pair makes an array of one element and the next an
// object, since nlohmann::json reads a list of pairs that start with strings as an object. No
// balances give an empty array.
std::string balancesJson(const std::vector<std::pair<Bytes, int64_t>>& balances) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [address, amount] : balances) {
    list.push_back({{"address", chain::accAddressToBech32(address)},
                    {"coins", {{{"denom", kDenom}, {"amount", std::to_string(amount)}}}}});
  }
  return list.dump();
}

// Doubled braces are fmt's escape for literal ones. The storage text is inserted as it stands, so
// it must already be valid JSON.
std::string appState(const std::string& storage,
                     const std::vector<std::pair<Bytes, int64_t>>& balances) {
  return fmt::format(R"({{"bank":{{"balances":{},"supply":[]}},"storage":{}}})",
                     balancesJson(balances), storage);
}

// The same fee goes in as remaining and as locked, so the session has spent nothing. The returned
// reference points into g and lives only as long as that document.
v1::UploadSession& addSession(v1::GenesisState& g, std::string id, std::string user,
                              std::string status, std::string fee) {
  auto* s = g.add_upload_sessions();
  s->set_session_id(std::move(id));
  s->set_user(std::move(user));
  s->set_status(std::move(status));
  s->set_fee_remaining(fee);
  s->set_total_locked(fee);
  s->set_expires_unix(kT0 + 86'400);
  return *s;
}

class GenesisScenario : public ::testing::Test {
 protected:
  // Starts from the default parameters, so a test sets only the values it is about.
  GenesisScenario() { *doc_.mutable_params() = DefaultParams(); }

  // Serialises doc_ as it is at the moment of the call, so a test must finish its changes before
  // it builds the state. The codec's result is dereferenced unchecked.
  std::string storageJson(const ChainHost& host) { return *host.codec().toJson(doc_); }

  // A document that fills every list the export carries.
  void populate() {
    *doc_.add_intents() = paidIntent("intent_a", owner_);
    *doc_.add_miners() = activeMiner(m1_);
    *doc_.add_miners() = activeMiner(m2_);
    auto* provider = doc_.add_providers();
    provider->set_miner_address(m1_);
    provider->set_endpoint("https://m1.example.net");
    *doc_.add_receipts() = receiptOf("intent_a", 0, 0, m1_, "aa", 100);
    *doc_.add_receipts() = receiptOf("intent_a", 0, 1, m2_, "bb", 100);
    auto* challenge = doc_.add_challenges();
    challenge->set_challenge_id("ch_1");
    challenge->set_intent_id("intent_a");
    challenge->set_miner_address(m1_);
    challenge->set_shard_hash("AA");
    challenge->set_epoch_id("epoch_1");
    challenge->set_deadline_unix(kT0 + 86'400);
    auto* proof = doc_.add_proofs();
    proof->set_challenge_id("ch_1");
    proof->set_success(true);
    auto* bucket = doc_.add_mining_reward_buckets();
    bucket->set_miner_address(m1_);
    bucket->set_day(5);
    bucket->set_total("10");
    // Partly released, 4 of 10, so total and released must both survive the trip; equal values
    // could hide a mix-up.
    bucket->set_released("4");
    doc_.mutable_epoch()->set_epoch_id("epoch_1");
    doc_.mutable_epoch()->set_index(1);
    // The only session here that owes anything. The export test funds the module account with
    // exactly these 1000.
    addSession(doc_, "session_2", owner_, "active", "1000");
    addSession(doc_, "session_1", owner_, "closed", "0");
    auto* collection = doc_.add_collections();
    collection->set_collection_id("collection_1");
    collection->set_user(owner_);
    collection->set_name("photos");
    auto* record = doc_.add_records();
    record->set_record_id("record_1");
    record->set_collection_id("collection_1");
    record->set_user(owner_);
    record->set_intent_id("intent_a");
    // The first element spells out std::tuple and the second is built to the same type. The ids
    // also form the share ids, so the buyer's envelope belongs to share_env_1, the share revoked
    // later.
    for (const auto& [id, type, recipient] :
         {std::tuple{"env_1", "address", buyer_}, {"env_2", "owner", owner_}}) {
      auto* e = doc_.add_key_envelopes();
      e->set_envelope_id(id);
      e->set_intent_id("intent_a");
      e->set_share_id(std::string("share_") + id);
      e->set_owner(owner_);
      e->set_recipient_type(type);
      e->set_recipient(recipient);
      e->set_encrypted_data_key("k");
    }
    auto* repair = doc_.add_repair_tasks();
    repair->set_task_id("intent_a:0:1");
    repair->set_intent_id("intent_a");
    repair->set_status("completed");
    auto* compensation = doc_.add_data_loss_compensations();
    compensation->set_intent_id("intent_a");
    compensation->set_recipient(owner_);
    compensation->set_amount_wei("3");
    compensation->set_paid_at_unix(kT0 - 50);
    auto* del = doc_.add_delete_tasks();
    del->set_task_id("delete_1");
    del->set_intent_id("intent_a");
    del->set_miner_address(m2_);
    // Describes the second receipt above: same intent, miner m2_, shard 1 of segment 0, hash "bb".
    del->set_shard_index(1);
    del->set_shard_hash("bb");
    del->set_status("pending");
    del->set_created_at_unix(kT0 - 10);
    del->set_deadline_unix(kT0 + 86'400);
    auto* year = doc_.mutable_emission_year_state();
    year->set_year_index(2);
    year->set_storage_budget("700");
    year->set_validator_budget("60");
    year->set_foundation_budget("50");
    year->set_retrieval_budget("40");
    doc_.set_foundation_address(bech(0x51));
    doc_.set_retrieval_address("0x" + hexEncode(account(0x52)));  // stored in bech32
    doc_.set_airdrop_address(bech(0x53));
  }

  // The request is made for a given chain id, so each caller passes the id of the chain that will
  // check it.
  static CreateKeyEnvelopeRequest delegatedFor(const std::string& chainId, std::string owner) {
    return delegatedEnvelopeRequest(chainId, "intent_a", std::move(owner), "kh", kT0 + 3600);
  }

  v1::GenesisState doc_;
  const Bytes ownerBytes_ = account(0x11);
  const std::string owner_ = chain::accAddressToBech32(ownerBytes_);
  const std::string buyer_ = bech(0x22);
  const std::string m1_ = bech(0x31);
  const std::string m2_ = bech(0x32);
};

// The first chain imports the document, runs a block, revokes a share, runs another block and
// exports. The second imports that export and exports again at once, with no block in between, so
// a difference can only come from import or export.
TEST_F(GenesisScenario, AnExportRestartsIntoTheSameStateAndKeepsARevokedBuyerBarred) {
  populate();
  Chain first;
  // The module account holds exactly what the active session owes, 1000, which is enough for the
  // solvency check at the start.
  const std::vector<std::pair<Bytes, int64_t>> balances = {{chain::moduleAddress("storage"), 1000},
                                                           {ownerBytes_, 5000}};
  ASSERT_TRUE(first.host.initChain(appState(storageJson(first.host), balances)));
  ASSERT_TRUE(first.host.runBlock({}, {.timeUnix = kT0}));
  // The owner revokes the buyer's share; the mark it leaves is not part of any export.
  auto revoked = first.host.write([&](chain::Context& ctx) -> Result<void> {
    v1::MsgRevokeShare msg;
    msg.set_signer(owner_);
    msg.set_share_id("share_env_1");
    auto r = RevokeShareAs(first.keeper, ctx, msg);
    // The callback returns Result<void>, so only the error of the revocation is passed on and its
    // response is dropped.
    if (!r) return fail(r.error());
    return {};
  });
  ASSERT_TRUE(revoked) << revoked.error().text();
  ASSERT_TRUE(first.host.runBlock({}, {.timeUnix = kT0 + 5}));
  auto exported = first.host.exportGenesis();
  ASSERT_TRUE(exported) << exported.error().text();

  Chain second;
  auto started = second.host.initChain(*exported);
  ASSERT_TRUE(started) << started.error().text();
  auto again = second.host.exportGenesis();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *exported);

  auto doc = nlohmann::json::parse(*exported)["storage"];
  // Two exports that both left out a list would still be equal, so each list is also required to
  // hold something.
  for (const char* list : {"intents", "miners", "providers", "receipts", "challenges", "proofs",
                           "mining_reward_buckets", "upload_sessions", "collections", "records",
                           "key_envelopes", "repair_tasks", "delete_tasks",
                           "data_loss_compensations"}) {
    EXPECT_FALSE(doc[list].empty()) << list;
  }

  auto view = second.host.queryView();
  // What the restarted chain holds, read as the source holds it.
  auto source = first.host.queryView();
  // Compared as raw stored bytes, which also catches an address kept in a different text form.
  for (uint8_t key : {kFoundationAddressKey, kRetrievalAddressKey, kAirdropAddressKey}) {
    const auto held = first.keeper.store(source.ctx).get(Bytes{key});
    ASSERT_TRUE(held) << int(key);
    EXPECT_EQ(second.keeper.store(view.ctx).get(Bytes{key}), held) << int(key);
  }
  // The document gave this address as 0x hex, and the source chain must hold it as bech32.
  EXPECT_EQ(toString(*first.keeper.store(source.ctx).get(Bytes{kRetrievalAddressKey})), bech(0x52));
  const auto year = getEmissionYearState(first.keeper, source.ctx);
  const auto importedYear = getEmissionYearState(second.keeper, view.ctx);
  // Each read can fail, and can also succeed with no value, so both levels are checked before the
  // records are dereferenced.
  ASSERT_TRUE(year && *year && importedYear && *importedYear);
  // Comparing the serialised form covers the whole record, not only fields named here. The year
  // index check that follows shows that the two are not equal merely by being default.
  EXPECT_EQ((*importedYear)->SerializeAsString(), (*year)->SerializeAsString());
  EXPECT_EQ((*year)->year_index(), 2u);
  const auto task = GetDeleteTask(first.keeper, source.ctx, "delete_1");
  const auto importedTask = GetDeleteTask(second.keeper, view.ctx, "delete_1");
  ASSERT_TRUE(task && importedTask);
  EXPECT_EQ(importedTask->SerializeAsString(), task->SerializeAsString());
  // The mark itself does not travel, so the second chain has to rebuild it from what the export
  // does carry. Without that, the put below would be accepted.
  EXPECT_TRUE(isDelegatedRevoked(second.keeper, view.ctx, "intent_a", buyer_));
  auto put = PutDelegatedKeyEnvelopeVerified(second.keeper, view.ctx, buyer_, bech(0x44),
                                             delegatedFor(second.host.chainId(), owner_));
  ASSERT_FALSE(put);
  EXPECT_THAT(put.error().text(),
              StartsWith("delegated authorization for this recipient was revoked"));
}

// The largest number wins whatever the order in the list: 7, 12 and 3 give 12 + 1 = 13. The
// comparison has to be numeric, since as text session_7 would rank highest and the next id would
// be session_8.
TEST_F(GenesisScenario, TheNextSessionFollowsTheLargestImportedNumber) {
  for (const char* id : {"session_7", "session_12", "session_3"}) {
    // An empty fee counts as nothing owed, so the start succeeds although the module account is
    // given no balance.
    addSession(doc_, id, owner_, "active", "");
  }
  Chain chain;
  ASSERT_TRUE(chain.host.initChain(appState(storageJson(chain.host), {{ownerBytes_, 5000}})));
  v1::MsgCreateUploadSession create;
  create.set_user(owner_);
  create.set_fee_budget("100");
  create.set_gas_budget("0");
  create.set_expires_unix(kT0 + 3600);
  create.set_planned_intents(1);
  Tx tx;
  // Signers are raw address bytes while the message names its user in bech32; both stand for the
  // same account.
  tx.signers = {ownerBytes_};
  tx.msgs.push_back(std::make_shared<v1::MsgCreateUploadSession>(create));
  auto b = chain.host.runBlock({tx}, {.timeUnix = kT0});
  ASSERT_TRUE(b) << b.error().text();
  // Checked before the response is read, so a refused transaction shows its log here.
  ASSERT_TRUE(b->txs.at(0).ok()) << b->txs.at(0).log;
  EXPECT_EQ(b->txs.at(0).response<v1::MsgCreateUploadSessionResponse>(0)->session_id(),
            "session_13");
}

// The same state goes to the standalone validation and to the start, and both must refuse it. The
// reason names the position in the list as well as the id, so an operator can find the entry.
TEST_F(GenesisScenario, ASessionNumberOfZeroFailsValidationAndTheStart) {
  addSession(doc_, "session_0", owner_, "active", "");
  Chain chain;
  const std::string state = appState(storageJson(chain.host), {});
  const std::string reason =
      R"(upload_sessions[0] ("session_0"): session_id must be session_<positive integer>)";
  auto checked = chain.host.validateGenesis(state);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "storage genesis: " + reason);
  auto started = chain.host.initChain(state);
  ASSERT_FALSE(started);
  // The start puts more text around the reason, so only a substring is compared, whereas
  // validation is matched in full.
  EXPECT_THAT(started.error().text(), HasSubstr("invalid storage genesis: " + reason));
}

// The sessions owe 3 + 2 = 5 whole coins and the module account holds 4. The expired session
// counts too: without it only 3 would be owed and the chain would start.
TEST_F(GenesisScenario, OpenSessionsOwingMoreThanTheModuleHoldsStopTheStart) {
  // Eighteen zeros appended as text turn a whole number of coins into the base unit, so "3"
  // becomes 3000000000000000000.
  const std::string kvl = "000000000000000000";
  addSession(doc_, "session_1", owner_, "active", "3" + kvl);
  addSession(doc_, "session_2", owner_, "expired", "2" + kvl);
  Chain chain;
  const math::Int four = *math::Int::fromString("4" + kvl);
  nlohmann::json bank = {{"balances",
                          {{{"address", chain::accAddressToBech32(chain::moduleAddress("storage"))},
                            {"coins", {{{"denom", kDenom}, {"amount", four.toString()}}}}}}},
                         {"supply", nlohmann::json::array()}};
  const std::string state =
      fmt::format(R"({{"bank":{},"storage":{}}})", bank.dump(), storageJson(chain.host));
  auto started = chain.host.initChain(state);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(),
              HasSubstr("storage genesis: upload session solvency: upload sessions owe "
                        "5000000000000000000 akvl (unspent fees plus legacy gas) but the module "
                        "account holds 4000000000000000000"));
}

// Both values are changed by one rewrite, from 3 to 720 epochs and from 1000 to 10000 basis
// points.
TEST_F(GenesisScenario, AnImportedOldSlashPolicyIsRewrittenInTheFirstBlock) {
  // No migration marker travels with a document, so imported values get the per-block rewrite.
  doc_.mutable_params()->set_degrade_after_failed_epochs(3);
  doc_.mutable_params()->set_proof_failure_slash_cap_bps(1000);
  Chain chain;
  ASSERT_TRUE(chain.host.initChain(appState(storageJson(chain.host), {})));
  auto b = chain.host.runBlock({}, {.timeUnix = kT0});
  ASSERT_TRUE(b) << b.error().text();
  int migrated = 0;
  // Adds 1 for each matching event. The test wants exactly one, so a rewrite that announced each
  // parameter separately would fail.
  for (const auto& e : b->endEvents) migrated += e.type == "korvel.storage.slash_policy_v1";
  EXPECT_EQ(migrated, 1);
  auto view = chain.host.queryView();
  auto params = chain.keeper.GetParams(view.ctx);
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(params->degrade_after_failed_epochs(), 720u);
  EXPECT_EQ(params->proof_failure_slash_cap_bps(), 10000u);
}

// The document sets a storage pool and a foundation address but no retrieval address, so the
// emission state is incomplete until the upgrade supplies the rest.
TEST_F(GenesisScenario, AnUpgradeRestoresTheTokenomicsKeysAnExportLeavesOut) {
  // A restarted chain has its pools and foundation address but not the tokenomics marker.
  doc_.mutable_reward_pools()->set_storage_pool_remaining("100");
  doc_.set_foundation_address(bech(0x51));
  const std::string retrievalHex = "0x" + hexEncode(account(0x52));
  Chain chain;
  // The host hands the migration canonical bech32, which the emission readers expect.
  chain.host.addUpgrade("tokenomics-marker", 2, [&](chain::Context& ctx) -> Result<void> {
    // Runs when the upgrade height is reached, not when it is registered. The lambda holds
    // references to the chain, the document and the hex text, so they must outlive the blocks
    // below. An address that cannot be normalised fails the upgrade.
    auto retrieval = NormalizeGenesisAddress(retrievalHex);
    if (!retrieval) return fail(retrieval.error());
    return MigrateTokenomicsInitMarkerV1(chain.keeper, ctx, doc_.foundation_address(), *retrieval);
  });
  ASSERT_TRUE(chain.host.initChain(appState(storageJson(chain.host), {})));
  ASSERT_TRUE(chain.host.runBlock({}, {.timeUnix = kT0}));
  // The upgrade is set for height 2, so after the first block the state must still be incomplete.
  // Without this check the test could pass with an upgrade that does nothing.
  EXPECT_FALSE(EmissionStateIntact(chain.keeper, chain.host.queryView().ctx));
  auto upgraded = chain.host.runBlock({}, {.timeUnix = kT0 + 5});
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  auto view = chain.host.queryView();
  EXPECT_TRUE(EmissionStateIntact(chain.keeper, view.ctx));
  // Read from the store directly, so the check is on the text the migration wrote: bech32, not the
  // hex it came from.
  auto stored = view.ctx.store(chain.key).get(Bytes{kRetrievalAddressKey});
  ASSERT_TRUE(stored);
  EXPECT_EQ(toString(*stored), bech(0x52));
}

TEST_F(GenesisScenario, TheReceiptCommitmentMigrationRunsOnceAsAnUpgrade) {
  *doc_.add_intents() = paidIntent("intent_a", owner_);
  *doc_.add_miners() = activeMiner(m1_);
  // Each hash is the segment number in four hex digits, so the commitment expected for any receipt
  // can be worked out from its segment.
  for (int32_t segment = 0; segment < 2500; ++segment) {
    *doc_.add_receipts() =
        receiptOf("intent_a", segment, 0, m1_, fmt::format("{:04x}", segment), 10);
  }
  Chain chain;
  // The same migration is registered under two names at consecutive heights. The second run finds
  // its work already done, which shows that repeating it is harmless.
  for (const auto& [name, height] : {std::pair{"receipt-commitment-v1", 2}, {"again", 3}}) {
    chain.host.addUpgrade(name, height, [&chain](chain::Context& ctx) -> Result<void> {
      return MigrateReceiptCommitmentsV1(chain.keeper, ctx);
    });
  }
  ASSERT_TRUE(chain.host.initChain(appState(storageJson(chain.host), {})));
  // Looks among the begin events, since upgrades run at the start of a block. An empty result
  // means that no receipts were reported as patched. A matching event must carry the attribute, as
  // the lookup is dereferenced unchecked.
  auto patchedIn = [](const ::korvel::testing::BlockResult& b) {
    std::vector<std::string> out;
    for (const auto& e : b.beginEvents) {
      if (e.type == "korvel.storage.receipt_commitment_v1")
        out.push_back(*e.find("receipts_patched"));
    }
    return out;
  };
  auto first = chain.host.runBlock({}, {.timeUnix = kT0});  // height 1
  ASSERT_TRUE(first) << first.error().text();
  // No upgrade is due at height 1, so importing the receipts does not patch them by itself.
  EXPECT_TRUE(patchedIn(*first).empty());
  auto upgraded = chain.host.runBlock({}, {.timeUnix = kT0 + 5});
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  // One event with the full count: all 2500 receipts are handled within a single block.
  EXPECT_EQ(patchedIn(*upgraded), (std::vector<std::string>{"2500"}));
  auto again = chain.host.runBlock({}, {.timeUnix = kT0 + 10});
  ASSERT_TRUE(again) << again.error().text();
  // The upgrade named "again" is due in this block and succeeds, but reports nothing.
  EXPECT_TRUE(patchedIn(*again).empty());
  auto view = chain.host.queryView();
  auto receipt = chain.keeper.GetReceipt(view.ctx, "intent_a", 2499, 0);
  ASSERT_TRUE(receipt);
  // The last segment, 2499, is 9 * 256 + 195, or 09c3 in hex. The commitment equals the shard
  // hash, and reading the last receipt shows that the migration reached the end of the list.
  EXPECT_EQ(receipt->sector_commitment(), "09c3");
}

}  // namespace
}  // namespace korvel::storage::testing
