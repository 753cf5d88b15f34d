// The devnet as the daemon's own clients meet it: the transaction client registers a miner
// through the gateway's broadcast route and the module stores it; the gateway and the node
// read back what the module holds, collections and key envelopes included; a wrong sequence,
// a bad signature and a fee-free paid message are refused with a node's codes and texts. The
// host's wiring: the storage spend rules and the agent-key hooks for the process, the solvency
// audit against its baseline, and agent keys registered and revoked through the gateway and
// read back through the node; an upload session opened by the same client is listed by the
// module's query. The genesis tokenomics: minted and booked once on a fresh chain, restored
// without a mint on a chain started from its file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "chain/codec.h"
#include "cmd/korvel-miner/chain_access/chain_query_client.h"
#include "cmd/korvel-miner/chain_access/http_client.h"
#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "cosmos/bank/v1beta1/tx.pb.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/genesis.pb.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/devnet/devnet.h"
#include "util/files.h"
#include "util/hex.h"
#include "x/agentkey/types/spend_registry.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/tokenomics.h"

namespace korvel::testing {
namespace {

using nlohmann::json;
namespace v1 = ::korvel::storage::v1;

// Hashing a fixed text gives the same key in each run. The result is dereferenced unchecked, which
// holds as long as the hash is a valid secp256k1 scalar.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}
// The account bytes are the 20-byte Ethereum address of the public key, so the hex and bech32
// forms used in these tests name the same account.
Bytes accountOf(const Secp256k1PrivateKey& key) {
  const EthAddress a = ethAddress(key.publicKey());
  return Bytes(a.begin(), a.end());
}

// Each test gets its own devnet with a funded miner account and a transaction client. The client
// broadcasts through the gateway and reads the chain through the node's RPC, so a test exercises
// both services over HTTP.
class DevnetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevnetOptions o;
    // Blocks come by themselves every 100 ms, which lets the client's submit wait for inclusion
    // without the test producing blocks.
    o.blockInterval = std::chrono::milliseconds(100);
    auto net = Devnet::start(o);
    ASSERT_TRUE(net) << net.error().text();
    net_ = std::move(*net);
    // 10,000 KVL, at 10^18 wei each. Funding also makes the account, so it has to come before the
    // first transaction, which needs an account to sign for and coins for the fee.
    ASSERT_TRUE(net_->fund(account_, math::Int(10'000) * math::Int(10).pow(18)));
    auto tx = miner::TxClient::create(net_->gatewayUrl(), hexEncode(key_.secretBytes()),
                                      net_->chainId(), "wei", 2'000'000);
    ASSERT_TRUE(tx) << tx.error().text();
    tx_ = std::move(*tx);
    tx_->setChain(std::make_shared<miner::ChainQueryClient>(net_->chainRpcUrl()));
    // The fees built in broadcastWith are computed from this price, so it has to be read before a
    // test sends anything.
    tx_->refreshGasPrice(ctx_);
  }

  miner::TxMsgs registration() const {
    auto m = std::make_shared<v1::MsgRegisterMiner>();
    m->set_signer(address_);
    m->set_endpoint("https://miner.example.net:8443");
    m->set_capacity_bytes(2'000'000'000);
    // 10^21 wei, which is 1,000 KVL out of the 10,000 the account was given.
    m->set_stake("1000000000000000000000");
    m->set_public_key("0x" + hexEncode(key_.publicKey().compressed()));
    return {m};
  }

  json gatewayGet(const std::string& path, long* status = nullptr) {
    miner::HttpClient http(std::chrono::seconds(5));
    auto r = http.get(ctx_, net_->gatewayUrl() + path, 1 << 20);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    if (status) *status = r->status;
    // Parsing does not throw: a body that is not JSON gives a discarded value, so a test that
    // cares about the status alone can still read it.
    return json::parse(r->body, nullptr, false);
  }

  // Broadcasts a transaction signed for the given account state; the gateway's code and the
  // chain's log of it.
  std::pair<uint32_t, std::string> broadcastWith(const miner::TxMsgs& msgs,
                                                 miner::AccountState state,
                                                 bool corruptSignature = false,
                                                 bool feeFree = false) {
    // An empty fee list makes the transaction fee-free. Otherwise the fee is the gas limit times
    // the price: 2,000,000 x 1,000,000,000 = 2 x 10^15 wei, or 0.002 KVL.
    std::vector<cosmos::base::v1beta1::Coin> fee;
    if (!feeFree) {
      fee.emplace_back();
      fee.back().set_denom("wei");
      fee.back().set_amount(std::to_string(2'000'000ull * tx_->gasPrice()));
    }
    auto signedTx = tx_->buildSigned(msgs, 2'000'000, fee, state);
    EXPECT_TRUE(signedTx) << signedTx.error().text();
    // One bit is flipped after signing, so the message, fee and sequence stay as they were and the
    // signature check is what fails.
    if (corruptSignature) signedTx->signature[5] ^= 0x40;
    miner::HttpClient http(std::chrono::seconds(5));
    auto r = http.postJson(ctx_, net_->gatewayUrl() + "/tx/broadcast",
                           miner::TxClient::broadcastDocument(*signedTx), 1 << 20);
    EXPECT_TRUE(r) << r.error().text();
    const json answer = json::parse(r->body);
    const std::string hash = answer.at("txhash");
    // The code is taken from the broadcast answer itself, while the log is fetched afterwards by
    // the transaction's hash.
    return {answer.value("code", 0u), tx_->broadcastResultLog(ctx_, hash)};
  }

  // The audit's events of one type.
  static std::vector<chain::Event> ofType(const std::vector<chain::Event>& events,
                                          std::string_view type) {
    std::vector<chain::Event> out;
    for (const auto& e : events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  // Members are initialized in the order they are declared: the account is derived from the key
  // and the address from the account, so these three must keep their order.
  const Secp256k1PrivateKey key_ = keyOf("devnet miner");
  const Bytes account_ = accountOf(key_);
  const std::string address_ = chain::accAddressToBech32(account_);
  Context ctx_;
  // Declared before the client, so the client is destroyed first, while the devnet it talks to
  // still stands.
  std::unique_ptr<Devnet> net_;
  std::unique_ptr<miner::TxClient> tx_;
};

TEST_F(DevnetTest, TheDaemonsTransactionClientRegistersAMinerThatTheModuleStores) {
  EXPECT_EQ(tx_->gasPrice(), 1'000'000'000u);  // the node's fee market minimum
  auto hash = tx_->submit(ctx_, registration());
  ASSERT_TRUE(hash) << hash.error().text();
  ASSERT_FALSE(hash->empty());

  // The inclusion wait returned once the sequence moved on: the block has run.
  auto state = tx_->accountState(ctx_);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->sequence, 1u);
  auto outcome = net_->txOutcome(*hash);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0u) << outcome->log;
  // A height of 0 would mean the transaction is still waiting in the mempool.
  EXPECT_GE(outcome->height, 1);

  v1::QueryMinerRequest req;
  req.set_miner_address(address_);
  auto m = net_->query<v1::QueryMinerResponse>("/korvel.storage.v1.Query/Miner", req);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->miner().status(), "active");
  EXPECT_EQ(m->miner().capacity_bytes(), 2'000'000'000u);

  // The miner registered under its bech32 address; asking with the hex form checks that the route
  // converts it.
  const std::string hex = "0x" + hexEncode(account_);
  long status = 0;
  json rec = gatewayGet("/miners/" + hex, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(rec.value("stake_wei", ""), "1000000000000000000000");
  EXPECT_EQ(rec.value("endpoint", ""), "https://miner.example.net:8443");
  EXPECT_TRUE(rec.at("capacity_bytes").is_number());

  json acct = gatewayGet("/accounts/" + address_);
  // The fallback of 99 makes a missing nonce fail the check instead of passing for a real value.
  EXPECT_EQ(acct.value("nonce", 99), 1);
  EXPECT_EQ(acct.value("account_number", ""), "0");
  // The stake is escrowed and the fee taken.
  const auto balance = math::Int::fromString(acct.value("balance_wei", ""));
  ASSERT_TRUE(balance);
  // 10,000 KVL less the stake of 1,000 leaves 9,000; the fee takes the balance strictly below
  // that.
  EXPECT_LT(*balance, math::Int(9'000) * math::Int(10).pow(18));

  // A well-formed address of 20 bytes that nobody registered, so the 404 comes from the missing
  // miner and not from a bad path.
  gatewayGet("/miners/0x" + std::string(40, '1'), &status);
  EXPECT_EQ(status, 404);
  json st = gatewayGet("/status");
  EXPECT_EQ(st.value("chain_id", ""), "korvel-testnet");
}

TEST_F(DevnetTest, TheStorageModuleServesCollectionsAndKeyEnvelopes) {
  auto create = std::make_shared<v1::MsgCreateCollection>();
  create->set_signer(address_);
  create->set_name("devnet shelf");
  auto hash = tx_->submit(ctx_, {create});
  ASSERT_TRUE(hash) << hash.error().text();
  auto outcome = net_->txOutcome(*hash);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 0u) << outcome->log;

  v1::QueryUserCollectionsRequest mine;
  mine.set_user(address_);
  auto listed = net_->query<v1::QueryUserCollectionsResponse>(
      "/korvel.storage.v1.CollectionsQuery/UserCollections", mine);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->collections_size(), 1);
  EXPECT_EQ(listed->collections(0).name(), "devnet shelf");

  v1::QueryKeyEnvelopesRequest byOwner;
  byOwner.set_owner(address_);
  auto none =
      net_->query<v1::QueryKeyEnvelopesResponse>("/korvel.storage.v1.Query/KeyEnvelopes", byOwner);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->returned(), 0u);
  // The raw form of the query is used because the test needs the module's code and the gRPC status
  // of the refusal. Status 3 is InvalidArgument: a request that names no owner is refused, unlike
  // an owner with no envelopes, which gets an empty list.
  auto unscoped = net_->query("/korvel.storage.v1.Query/KeyEnvelopes",
                              chain::marshal(v1::QueryKeyEnvelopesRequest{}));
  EXPECT_EQ(unscoped.code, 1120u);
  EXPECT_EQ(unscoped.grpcCode, 3u);
}

TEST_F(DevnetTest, RefusalsCarryTheCodeAndTextOfANode) {
  struct Case {
    const char* name;
    uint64_t sequence;
    bool corrupt;
    bool feeFree;
    uint32_t code;
    std::string log;
  };
  // Codes 32, 4 and 13 are the Cosmos SDK's wrong sequence, unauthorized and insufficient fee. An
  // empty log means that the code alone is compared.
  const std::vector<Case> cases = {
      {"sequence ahead", 5, false, false, 32,
       "account sequence mismatch, expected 0, got 5: incorrect account sequence"},
      {"bad signature", 0, true, false, 4,
       "signature verification failed; please verify account number (0), sequence (0) and "
       "chain-id (korvel-testnet): unauthorized"},
      {"paid message without fee", 0, false, true, 13, ""},
  };
  for (const auto& c : cases) {
    // The cases share one devnet and one account. That works because a refused transaction leaves
    // the sequence at 0, so each case starts from the same state.
    auto [code, log] = broadcastWith(registration(), {0, c.sequence}, c.corrupt, c.feeFree);
    EXPECT_EQ(code, c.code) << c.name << ": " << log;
    if (!c.log.empty()) {
      EXPECT_EQ(log, c.log) << c.name;
    }
  }
  // Nothing refused moved the account on.
  auto state = tx_->accountState(ctx_);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->sequence, 0u);
}

TEST_F(DevnetTest, TheTransactionClientRecoversFromASequenceMismatch) {
  // A transaction of the account admitted behind the client's back: the client's first attempt
  // meets the mempool's next sequence, retries after the block, and goes in.
  auto [code, log] = broadcastWith(registration(), {0, 0});
  ASSERT_EQ(code, 0u) << log;
  auto m = std::make_shared<v1::MsgAdjustCapacity>();
  m->set_signer(address_);
  // Adjusting capacity needs a registered miner, so this message can succeed only after the
  // registration admitted before it has run.
  m->set_new_capacity_bytes(3'000'000'000);
  auto hash = tx_->submit(ctx_, {m});
  ASSERT_TRUE(hash) << hash.error().text();
  auto state = tx_->accountState(ctx_);
  ASSERT_TRUE(state);
  // The registration used sequence 0 and the adjustment 1, so the account now stands at 2; a lost
  // or doubled transaction would show here.
  EXPECT_EQ(state->sequence, 2u);
  v1::QueryMinerRequest req;
  req.set_miner_address(address_);
  auto rec = net_->query<v1::QueryMinerResponse>("/korvel.storage.v1.Query/Miner", req);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->miner().capacity_bytes(), 3'000'000'000u);
}

TEST_F(DevnetTest, TheHostWiresTheStorageSpendRulesAndTheAgentKeyHooksForItsLifetime) {
  // The wiring belongs to the process and not to the devnet, so this reference can still be used
  // after the devnet is destroyed below.
  auto& wiring = agentkey::AgentKeyWiring::Process();
  struct Row {
    const char* typeUrl;
    std::string owner;
  };
  const std::vector<Row> rows = {
      {"/korvel.storage.v1.MsgCreateIntent", "storage"},      // first of the table
      {"/korvel.storage.v1.MsgAnnounceProvider", "storage"},  // last of the table
      {"/korvel.storage.v1.MsgClaimMiningRewards", ""},       // no rule
  };
  // An empty owner means that no module has a spend rule registered for the message type.
  for (const auto& r : rows) EXPECT_EQ(wiring.registry().OwnerOf(r.typeUrl), r.owner) << r.typeUrl;
  EXPECT_NE(wiring.hooks().allowanceLedger, nullptr);
  EXPECT_NE(wiring.hooks().dataScope, nullptr);
  EXPECT_NE(wiring.hooks().uploadSessions, nullptr);
  EXPECT_NE(wiring.hooks().sessionGas, nullptr);

  // Nothing of a devnet that is gone stays behind in the process.
  net_.reset();
  EXPECT_EQ(wiring.registry().OwnerOf(rows[0].typeUrl), "");
  EXPECT_EQ(wiring.hooks().allowanceLedger, nullptr);
  EXPECT_EQ(wiring.hooks().dataScope, nullptr);
  EXPECT_EQ(wiring.hooks().uploadSessions, nullptr);
  EXPECT_EQ(wiring.hooks().sessionGas, nullptr);
}

TEST_F(DevnetTest, TheSolvencyAuditKeepsItsBaselineThroughBookedMovesAndReportsAnUnbookedWei) {
  ASSERT_TRUE(net_->produceBlock());
  // The first audit has nothing to compare with and takes the baseline. It needs a block height,
  // hence the block produced just before.
  auto first = net_->auditSolvency();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(ofType(*first, "korvel.storage.solvency_baseline_set").size(), 1u);

  // A stake moves into "storage" and is booked: the books agree.
  ASSERT_TRUE(tx_->submit(ctx_, registration()));
  // The registration moved the stake into the module account and also wrote it into the module's
  // books. Both sides grew alike, so the audit reports no event at all.
  auto booked = net_->auditSolvency();
  ASSERT_TRUE(booked) << booked.error().text();
  EXPECT_TRUE(booked->empty());
  auto report = net_->query<v1::QuerySolvencyResponse>("/korvel.storage.v1.Query/Solvency",
                                                       v1::QuerySolvencyRequest{});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->balanced());

  // One wei sent to the module account books nothing.
  auto send = std::make_shared<cosmos::bank::v1beta1::MsgSend>();
  send->set_from_address(address_);
  send->set_to_address(chain::accAddressToBech32(chain::moduleAddress("storage")));
  // A bank transfer changes the module account's balance without passing through the storage
  // module, so its books stay 1 wei behind the coins.
  auto* coin = send->add_amount();
  coin->set_denom("wei");
  coin->set_amount("1");
  ASSERT_TRUE(tx_->submit(ctx_, {send}));
  auto drifted = net_->auditSolvency();
  ASSERT_TRUE(drifted) << drifted.error().text();
  const auto mismatch = ofType(*drifted, "korvel.storage.solvency_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  ASSERT_NE(mismatch[0].find("drift_wei"), nullptr);
  // The drift is measured against the baseline: the booked stake does not count in it, the single
  // unbooked wei does.
  EXPECT_EQ(*mismatch[0].find("drift_wei"), "1");
}

TEST_F(DevnetTest, AMasterRegistersAndRevokesAnAgentKeyThatTheNodeAnswersFor) {
  // The agent signs nothing and holds no coins here; both transactions are signed and paid for by
  // the master.
  const auto agent = keyOf("devnet agent");
  auto reg = std::make_shared<agentkey::v1::MsgRegisterAgentKey>();
  reg->set_master(address_);
  reg->set_public_key(hexEncode(agent.publicKey().compressed()));
  reg->add_permissions("write_data");
  reg->set_total_limit("-1");
  reg->set_daily_limit("-1");
  auto hash = tx_->submit(ctx_, {reg});
  ASSERT_TRUE(hash) << hash.error().text();
  auto outcome = net_->txOutcome(*hash);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->code, 0u) << outcome->log;

  // The message carried the public key alone. The address worked out here from the same key must
  // be the one under which the module filed the record.
  const std::string agentAddress = chain::accAddressToBech32(accountOf(agent));
  // A separate client on the node's RPC, so the key is read the way the daemon reads it and not by
  // a direct call into the module.
  const miner::ChainQueryClient node(net_->chainRpcUrl());
  auto key = node.queryAgentKey(ctx_, agentAddress);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->master(), address_);
  EXPECT_EQ(key->status(), "active");
  EXPECT_EQ(key->ordinal(), 1u);

  auto revoke = std::make_shared<agentkey::v1::MsgRevokeAgentKey>();
  revoke->set_master(address_);
  revoke->set_agent_address(agentAddress);
  hash = tx_->submit(ctx_, {revoke});
  ASSERT_TRUE(hash) << hash.error().text();
  outcome = net_->txOutcome(*hash);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->code, 0u) << outcome->log;
  key = node.queryAgentKey(ctx_, agentAddress);
  ASSERT_TRUE(key) << key.error().text();
  // Revoking changes the status and keeps the record, so the query still finds the key.
  EXPECT_EQ(key->status(), "revoked");
}

TEST_F(DevnetTest, TheModuleOpensAndListsUploadSessions) {
  auto m = std::make_shared<v1::MsgCreateUploadSession>();
  m->set_user(address_);
  m->set_fee_budget("1000000");
  m->set_gas_budget("0");
  // The expiry is counted from the chain's time, the clock a block runs on, and not from the
  // machine's.
  m->set_expires_unix(net_->timeUnix() + 3600);
  m->set_planned_intents(2);
  auto hash = tx_->submit(ctx_, {m});
  ASSERT_TRUE(hash) << hash.error().text();
  auto outcome = net_->txOutcome(*hash);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->code, 0u) << outcome->log;

  v1::QueryUserUploadSessionsRequest req;
  req.set_user(address_);
  auto listed = net_->query<v1::QueryUserUploadSessionsResponse>(
      "/korvel.storage.v1.Query/UserUploadSessions", req);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->sessions_size(), 1);
  EXPECT_EQ(listed->sessions(0).session_id(), "session_1");
  EXPECT_EQ(listed->sessions(0).status(), "active");
  // No intent has used the session yet, so the whole fee budget of 1,000,000 remains.
  EXPECT_EQ(listed->sessions(0).fee_remaining(), "1000000");
}

TEST_F(DevnetTest, AChainRestartedFromItsGenesisFileGoesOnWhereItStopped) {
  auto hash = tx_->submit(ctx_, registration());
  ASSERT_TRUE(hash) << hash.error().text();
  const auto before = net_->exportGenesisFile();
  ASSERT_TRUE(before) << before.error().text();
  const auto file = parseGenesisFile(*before);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->chainId, "korvel-testnet");
  // The registration ran in block 1 or later, and the file names the height after the last block,
  // so its first height is at least 2.
  EXPECT_GE(file->initialHeight, 2);
  // The process id in the name keeps test processes that run at the same time from writing to one
  // file.
  const std::string path = ::testing::TempDir() + fmt::format("devnet-genesis-{}.json", getpid());
  ASSERT_TRUE(durableReplace(path, std::string_view(*before)));
  net_.reset();

  DevnetOptions o;
  // Without a block loop the restarted chain stands still after the import, so its export can be
  // compared with the file it came from.
  o.blockInterval = std::chrono::milliseconds(0);
  o.genesisFile = path;
  auto restarted = Devnet::start(o);
  // Removed before the result is checked, so a failed start leaves no file behind; the devnet has
  // read it by then.
  std::filesystem::remove(path);
  ASSERT_TRUE(restarted) << restarted.error().text();
  net_ = std::move(*restarted);
  auto again = net_->exportGenesisFile();
  ASSERT_TRUE(again) << again.error().text();
  // Compared byte for byte: the import must lose nothing, and the export must write the same state
  // in the same order.
  EXPECT_EQ(*again, *before);
  ASSERT_TRUE(file->lastBlockTimeUnix);
  EXPECT_EQ(net_->timeUnix(), *file->lastBlockTimeUnix);

  auto block = net_->produceBlock();
  ASSERT_TRUE(block) << block.error().text();
  // Heights go on from the file's first height instead of starting again at 1.
  EXPECT_EQ(block->height, file->initialHeight);
  v1::QueryMinerRequest req;
  req.set_miner_address(address_);
  auto m = net_->query<v1::QueryMinerResponse>("/korvel.storage.v1.Query/Miner", req);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->miner().status(), "active");
  json acct = gatewayGet("/accounts/" + address_);
  EXPECT_EQ(acct.value("nonce", 99), 1);  // the account's sequence came along
  EXPECT_EQ(acct.value("account_number", ""), "0");
}

// A permanent deal whose subsidy grid began 50 s before the genesis, on a chain exported 1000 s
// after it: the old chain paid every window up to then, so the restart files the next subsidy
// at the first grid point after the last block, not after the genesis.
TEST(DevnetRestart, TheImportRunsAtTheLastBlockTimeOfTheFile) {
  constexpr int64_t kGenesis = 1'700'000'000;
  constexpr int64_t kLastBlock = kGenesis + 1000;
  constexpr int64_t kWindow = 100;
  v1::GenesisState storage;
  *storage.mutable_params() = devnetParams();
  // A short window of 100 s puts ten grid points between the genesis and the last block, so the
  // two possible import times give clearly different due times.
  storage.mutable_params()->set_permanent_subsidy_window_seconds(kWindow);
  auto* intent = storage.add_intents();
  intent->set_intent_id("intent_a");
  intent->set_user(chain::accAddressToBech32(Bytes(20, 0x11)));
  intent->set_status("finalized");
  intent->set_storage_status("active");
  // The grid starts 946,080,000 s after the deal was finalized, which is 30 years of 365 days.
  // Subtracting that and 50 more puts its start at 50 s before the genesis.
  intent->set_finalized_at_unix(kGenesis - 50 - 946'080'000);
  auto storageJson = chain::toJson(storage);
  ASSERT_TRUE(storageJson) << storageJson.error().text();
  // The state holds the storage module alone. The two times lie 1000 s apart on purpose: an import
  // run at the genesis time would file the subsidy at genesis + 50.
  const GenesisFile file{.genesisTimeUnix = kGenesis,
                         .chainId = "korvel-testnet",
                         .initialHeight = 300,
                         .appState = "{\"storage\":" + *storageJson + "}",
                         .lastBlockTimeUnix = kLastBlock};
  const std::string path =
      ::testing::TempDir() + fmt::format("devnet-last-block-{}.json", getpid());
  ASSERT_TRUE(durableReplace(path, std::string_view(renderGenesisFile(file))));
  DevnetOptions o;
  o.blockInterval = std::chrono::milliseconds(0);
  o.genesisFile = path;
  auto net = Devnet::start(o);
  std::filesystem::remove(path);
  ASSERT_TRUE(net) << net.error().text();
  EXPECT_EQ((*net)->timeUnix(), kLastBlock);

  auto view = (*net)->queryView();
  std::vector<int64_t> due;
  const uint8_t prefix[] = {::korvel::storage::kPermanentSubsidyPrefix};
  for (auto it = chain::prefixIterator((*net)->storageKeeper().store(view.ctx), prefix);
       it->valid(); it->next()) {
    // The due time is part of the index key, so the key is parsed and the entry's value is not
    // needed.
    auto entry = ::korvel::storage::parseTimeIndexKey(prefix[0], it->key());
    ASSERT_TRUE(entry);
    due.push_back(entry->dueUnix);
  }
  // Grid points fall at -50, 50, 150 and so on from the genesis. The last block is at 1000, so the
  // next point is -50 + 11 x 100 = 1050, and no earlier one may be left in the index.
  EXPECT_EQ(due, (std::vector<int64_t>{kGenesis - 50 + 11 * kWindow}));

  // The chain keeps its genesis time; the next export carries the same last block time.
  auto again = (*net)->exportGenesisFile();
  ASSERT_TRUE(again) << again.error().text();
  auto back = parseGenesisFile(*again);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->genesisTimeUnix, kGenesis);
  EXPECT_EQ(back->lastBlockTimeUnix, kLastBlock);
}

const math::Int kKvl = math::Int(10).pow(18);

math::Int supplyOf(Devnet& net) {
  auto view = net.queryView();
  return net.bank().GetSupply(view.ctx, "wei").amount;
}
// The address must be valid bech32, as the decoded result is used without a check.
math::Int balanceOf(Devnet& net, const std::string& bech32) {
  auto view = net.queryView();
  return net.bank().GetBalance(view.ctx, *chain::accAddressFromBech32(bech32), "wei").amount;
}

TEST(DevnetTokenomics, AFreshChainMintsTheSupplyOnceAndARestartFromItsFileMintsNothing) {
  const Bytes foundation(20, 0x11);
  DevnetOptions o;
  o.blockInterval = std::chrono::milliseconds(0);
  // Given as hex on purpose: the exported genesis below must hold the same account in bech32.
  o.foundationAddress = "0x" + hexEncode(foundation);
  auto net = Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  // The test network's target; the pools are booked from at most the 5,000,000,000 KVL cap.
  EXPECT_EQ(supplyOf(**net), kKvl * math::Int(7'000'000'000));
  auto storage = json::parse(*(*net)->exportGenesis())["storage"];
  // 3,000,000,000 KVL for storage and 250,000,000 for the airdrop, which are 60 and 5 percent of
  // the 5,000,000,000 the pools are booked from.
  EXPECT_EQ(storage["reward_pools"]["storage_pool_remaining"], "3000000000000000000000000000");
  EXPECT_EQ(storage["reward_pools"]["airdrop_pool_remaining"], "250000000000000000000000000");
  EXPECT_EQ(storage["foundation_address"], chain::accAddressToBech32(foundation));
  EXPECT_EQ(storage["retrieval_address"], devnetRetrievalAddress());

  // The release pays the foundation from the first block on; a funded account mints its own.
  ASSERT_TRUE((*net)->produceBlock());
  const math::Int paid = balanceOf(**net, chain::accAddressToBech32(foundation));
  EXPECT_TRUE(paid.isPositive());
  ASSERT_TRUE((*net)->fund(Bytes(20, 0x22), kKvl));
  const math::Int supply = supplyOf(**net);
  // The supply grew by the 1 KVL of the funding and nothing else, so the foundation was paid out
  // of coins minted at genesis, not new ones.
  EXPECT_EQ(supply, kKvl * math::Int(7'000'000'001));
  auto exported = (*net)->exportGenesisFile();
  ASSERT_TRUE(exported) << exported.error().text();
  // Destroys the first devnet before the second starts, since the agent-key hooks are shared by
  // the whole process and serve one devnet at a time.
  net->reset();
  const std::string path = ::testing::TempDir() + fmt::format("devnet-supply-{}.json", getpid());
  ASSERT_TRUE(durableReplace(path, std::string_view(*exported)));

  // No foundation address is set this time; the one in the file has to carry over, which the
  // balance check after the next block shows.
  DevnetOptions again;
  again.blockInterval = std::chrono::milliseconds(0);
  again.genesisFile = path;
  auto restarted = Devnet::start(again);
  std::filesystem::remove(path);
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_EQ(supplyOf(**restarted), supply);
  {
    auto view = (*restarted)->queryView();
    // The marker must be back after the import although nothing was minted, or the chain would
    // count as one whose tokenomics have yet to run.
    EXPECT_TRUE(::korvel::storage::TokenomicsInitialized((*restarted)->storageKeeper(), view.ctx));
  }
  ASSERT_TRUE((*restarted)->produceBlock());
  EXPECT_GT(balanceOf(**restarted, chain::accAddressToBech32(foundation)), paid);
  // The release went on paying the foundation while the supply stayed put, so the restarted chain
  // draws on the pools from its file.
  EXPECT_EQ(supplyOf(**restarted), supply);
}

TEST(DevnetTokenomics, AFixtureMayLeaveThePoolsToItself) {
  DevnetOptions o;
  o.blockInterval = std::chrono::milliseconds(0);
  o.tokenomics = false;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net) << net.error().text();
  // With the tokenomics off nothing is minted at genesis, so a fixture that books its own pools
  // starts from a supply of zero and an unset marker.
  EXPECT_EQ(supplyOf(**net), math::Int(0));
  auto view = (*net)->queryView();
  EXPECT_FALSE(::korvel::storage::TokenomicsInitialized((*net)->storageKeeper(), view.ctx));
}

}  // namespace
}  // namespace korvel::testing
