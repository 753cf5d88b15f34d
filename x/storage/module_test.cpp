#include "x/storage/module.h"

#include <google/protobuf/descriptor.h>
#include <nlohmann/json.hpp>

#include "chain/errors.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage::testing {
namespace {

namespace pb = google::protobuf;
using ::korvel::testing::Tx;

class ModuleTest : public StorageModuleTest {};

TEST_F(ModuleTest, DefaultGenesisHoldsOnlyTheDefaultParameters) {
  AppModule module(keeper_);
  auto doc = nlohmann::json::parse(module.defaultGenesis(host_.codec()));
  v1::GenesisState want;
  *want.mutable_params() = DefaultParams();
  EXPECT_EQ(doc, nlohmann::json::parse(*host_.codec().toJson(want)));
  for (const char* field : {"foundation_address", "retrieval_address", "airdrop_address"}) {
    EXPECT_EQ(doc[field], "") << field;
  }
  EXPECT_EQ(doc["intents"], nlohmann::json::array());
  EXPECT_TRUE(module.validateGenesis(host_.codec(), module.defaultGenesis(host_.codec())));
}

TEST_F(ModuleTest, ValidateGenesisReportsTheFirstFailureInItsOrder) {
  AppModule module(keeper_);
  const std::string good = chain::accAddressToBech32(Bytes(20, 7));
  const std::string shortAddr = chain::accAddressToBech32(Bytes(19, 7));
  auto genesis = [&](const std::string& foundation, const std::string& airdrop, uint32_t suspend,
                     uint32_t degrade) {
    v1::GenesisState g;
    *g.mutable_params() = DefaultParams();
    g.mutable_params()->set_retrieval_bad_windows_to_suspend(suspend);
    g.mutable_params()->set_retrieval_bad_windows_to_degrade(degrade);
    g.set_foundation_address(foundation);
    g.set_retrieval_address(good);
    g.set_airdrop_address(airdrop);
    return *host_.codec().toJson(g);
  };
  auto errorOf = [&](const std::string& json) {
    auto r = module.validateGenesis(host_.codec(), json);
    return r ? std::string("ok") : r.error().text();
  };
  const std::string shortText =
      fmt::format("account address \"{}\" must be 20 bytes, got 19", shortAddr);
  EXPECT_EQ(errorOf(genesis(good, good, 3, 6)), "ok");
  EXPECT_EQ(errorOf(genesis(shortAddr, good, 3, 6)),
            "storage genesis foundation_address: " + shortText);
  EXPECT_EQ(errorOf(genesis(good, shortAddr, 3, 6)),
            "storage genesis airdrop_address: " + shortText);
  // The foundation address is looked at first.
  EXPECT_EQ(errorOf(genesis(shortAddr, shortAddr, 3, 6)),
            "storage genesis foundation_address: " + shortText);
  // Parameters come before the addresses, and their error is not wrapped.
  auto params = Validate([] {
    v1::Params p = DefaultParams();
    p.set_retrieval_bad_windows_to_suspend(6);
    p.set_retrieval_bad_windows_to_degrade(6);
    return p;
  }());
  ASSERT_FALSE(params);
  EXPECT_EQ(errorOf(genesis(shortAddr, good, 6, 6)), params.error().text());
  EXPECT_TRUE(errorOf("{not json").starts_with("failed to unmarshal storage genesis state: "));
  services_.script["validateGenesisState"] = nullptr;
  EXPECT_EQ(errorOf(genesis(shortAddr, good, 3, 6)),
            "storage genesis: scripted genesis cross-check failure");
}

TEST_F(ModuleTest, GenesisImportAndExportGoThroughTheGenesisServices) {
  start(genesisWith([](v1::Params& p) { p.set_epoch_interval_seconds(77); }));
  auto exported = host_.exportGenesis();
  ASSERT_TRUE(exported) << exported.error().text();
  auto doc = nlohmann::json::parse(*exported);
  EXPECT_EQ(doc["storage"]["params"]["epoch_interval_seconds"], "77");
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"ExportGenesis()"}));
}

TEST_F(ModuleTest, EnvelopeMessagesReachTheirHandlers) {
  start();
  ASSERT_TRUE(host_.beginBlock());
  v1::MsgPutKeyEnvelope envelope;
  envelope.set_signer(bech(0x31));
  auto r = host_.deliverTx(Tx::of({account(0x31)}, envelope));
  EXPECT_EQ(r.codespace, "storage");
  EXPECT_EQ(r.code, 1101u);
  EXPECT_EQ(r.log, "legacy_request is required: invalid request");
}

TEST_F(ModuleTest, DealEndMessagesReachTheirHandlers) {
  start();
  ASSERT_TRUE(host_.beginBlock());
  v1::MsgRenewDeal renew;
  renew.set_signer(bech(0x31));
  renew.set_intent_id("intent_missing");
  v1::MsgTerminateDeal terminate;
  terminate.set_signer(bech(0x31));
  terminate.set_intent_id("intent_missing");
  v1::MsgSettleIntent settle;
  settle.set_signer(bech(0x31));
  settle.set_intent_id("intent_missing");
  v1::MsgReassignShards reassign;
  reassign.set_signer(bech(0x31));
  reassign.set_intent_id("intent_missing");
  for (const Tx& tx : {Tx::of({account(0x31)}, renew), Tx::of({account(0x31)}, terminate),
                       Tx::of({account(0x31)}, settle), Tx::of({account(0x31)}, reassign)}) {
    auto r = host_.deliverTx(tx);
    EXPECT_EQ(r.codespace, "storage");
    EXPECT_EQ(r.code, 1102u);
    EXPECT_EQ(r.log, "intent not found");
  }
}

TEST_F(ModuleTest, BatchCommitReachesItsHandler) {
  start();
  ASSERT_TRUE(host_.beginBlock());
  v1::MsgBatchCommit commit;
  commit.set_signer(bech(0x31));
  commit.set_intent_id("intent_missing");
  auto r = host_.deliverTx(Tx::of({account(0x31)}, commit));
  EXPECT_EQ(r.codespace, "storage");
  EXPECT_EQ(r.code, 1102u);
  EXPECT_EQ(r.log, "intent not found");
}

TEST_F(ModuleTest, ProofAnnouncementAndExpiryReachTheirHandlers) {
  start();
  ASSERT_TRUE(host_.beginBlock());
  v1::MsgSubmitProof proof;
  proof.set_signer(bech(0x31));
  v1::MsgAnnounceProvider announce;
  announce.set_signer(bech(0x31));
  v1::MsgExpireChallenge expire;
  expire.set_authority(bech(0x31));
  expire.set_challenge_id("ch_missing");
  struct Case {
    Tx tx;
    uint32_t code;
    std::string log;
  };
  const std::vector<Case> cases = {
      {Tx::of({account(0x31)}, proof), 1101, "proof is required: invalid request"},
      {Tx::of({account(0x31)}, announce), 1106, "miner not found"},
      {Tx::of({account(0x31)}, expire), 1100,
       "expected gov account as only signer for proposal message"},
  };
  for (const Case& c : cases) {
    auto r = host_.deliverTx(c.tx);
    EXPECT_EQ(r.codespace, "storage") << c.log;
    EXPECT_EQ(r.code, c.code) << c.log;
    EXPECT_EQ(r.log, c.log);
  }
}

TEST_F(ModuleTest, TheServicesAreMountedInTheirOrder) {
  const auto& services = host_.registry().msgServices();
  std::vector<std::string> storage;
  for (const auto& s : services) {
    if (s.starts_with("korvel.storage.")) storage.push_back(s);
  }
  EXPECT_EQ(storage,
            (std::vector<std::string>{"korvel.storage.v1.Msg", "korvel.storage.v1.Collections"}));
  for (const char* path :
       {"/korvel.storage.v1.Query/MiningRewards", "/korvel.storage.v1.CollectionsQuery/Record",
        "/korvel.storage.v1.Query/DeleteTasks"}) {
    EXPECT_NE(host_.queryRouter().route(path), nullptr) << path;
  }
}

TEST_F(ModuleTest, TheDeliveryReportChecksRunBeforeItsSignerIsRead) {
  start();
  ASSERT_TRUE(host_.beginBlock());
  v1::MsgReportDeliveryFailure report;
  report.set_signer("not-bech32");
  auto r = host_.deliverTx(Tx::of({}, report));
  EXPECT_EQ(r.codespace, "storage");
  EXPECT_EQ(r.code, 1100u);
  EXPECT_EQ(r.log,
            "signer must be a bech32 address: expected gov account as only signer for proposal "
            "message");
}

// Fills every nested record of m (one element for repeated ones) except those the codec must
// add itself, down to a few levels.
void fillTree(pb::Message& m, int depth) {
  if (depth == 0) return;
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  auto always = alwaysPresentFieldNumbers(d);
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->message_type()->full_name().starts_with("google.protobuf.")) continue;
    if (std::find(always.begin(), always.end(), f->number()) != always.end()) continue;
    fillTree(f->is_repeated() ? *r.AddMessage(&m, f) : *r.MutableMessage(&m, f), depth - 1);
  }
}

// Every amount written, every never-absent record present, throughout the tree.
void expectWrittenWhole(const pb::Message& m, const std::string& path) {
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  for (int number : amountFieldNumbers(d)) {
    const auto* f = d.FindFieldByNumber(number);
    ASSERT_NE(f, nullptr) << path << " #" << number;
    EXPECT_EQ(r.GetString(m, f), "0") << path << "." << f->name();
  }
  for (int number : alwaysPresentFieldNumbers(d)) {
    const auto* f = d.FindFieldByNumber(number);
    ASSERT_NE(f, nullptr) << path << " #" << number;
    EXPECT_TRUE(r.HasField(m, f)) << path << "." << f->name();
  }
  for (int i = 0; i < d.field_count(); ++i) {
    const auto* f = d.field(i);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < r.FieldSize(m, f); ++k) {
        expectWrittenWhole(r.GetRepeatedMessage(m, f, k), path + "." + f->name());
      }
    } else if (r.HasField(m, f)) {
      expectWrittenWhole(r.GetMessage(m, f), path + "." + f->name());
    }
  }
}

TEST_F(ModuleTest, EveryResponseIsWrittenByTheRecordCodec) {
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const char* name : {"korvel.storage.v1.Msg", "korvel.storage.v1.Query",
                           "korvel.storage.v1.Collections", "korvel.storage.v1.CollectionsQuery"}) {
    const auto* service = pool->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::Descriptor* type = service->method(i)->output_type();
      std::unique_ptr<pb::Message> resp(
          pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
      fillTree(*resp, 4);
      Bytes wire = host_.registry().encode(*resp);
      std::unique_ptr<pb::Message> back(resp->New());
      ASSERT_TRUE(back->ParseFromArray(wire.data(), static_cast<int>(wire.size())));
      expectWrittenWhole(*back, type->full_name());
    }
  }
}

}  // namespace
}  // namespace korvel::storage::testing
