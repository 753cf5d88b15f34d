// The codec registrations and the query client find every type by its full name and every
// method by its path, so the generated descriptors must hold exactly what the modules register.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::ServiceDescriptor;

// The generated pool knows the schemas linked into this binary, so a lookup returns null when the
// library defining that name is not linked, even if the name is spelled correctly. The pool owns
// the descriptors and outlives the tests, so callers keep raw pointers and free nothing.
const DescriptorPool& pool() { return *DescriptorPool::generated_pool(); }

// Expected shape of one service. The views point at string literals, which live as long as the
// program, so the namespace-level tables below can hold them without copying; a view of a
// temporary string would dangle here.
struct ServiceCase {
  std::string_view service;  // full name
  // Bare method names in declaration order: entry i is compared with method i of the descriptor,
  // so swapping two entries fails even though the set of names is the same.
  std::vector<std::string_view> methods;
};

// Request and response of a method: MsgX / MsgXResponse for Msg-like services,
// QueryXRequest / QueryXResponse for query services, in the service's package.
std::string packageOf(const ServiceDescriptor& s) { return s.file()->package(); }

// Compares one service with its table entry and derives the request and response names from each
// method name instead of listing them; query selects the naming scheme. The fatal assertions
// return from this helper only, so after a missing service or a wrong count the calling loop still
// goes on to the next service.
void expectMethods(const ServiceCase& c, bool query) {
  // Every failure is reported from the same few lines, so the trace is what tells which service it
  // belongs to.
  SCOPED_TRACE(std::string(c.service));
  const ServiceDescriptor* s = pool().FindServiceByName(std::string(c.service));
  ASSERT_NE(s, nullptr);
  // This has to be fatal: the loop below indexes c.methods by the descriptor's method index, and a
  // service with more methods than the table would read past the end of the vector. The cast
  // avoids comparing signed with unsigned.
  ASSERT_EQ(s->method_count(), static_cast<int>(c.methods.size()));
  // Message names hang off the package, not the service. For korvel.storage.v1.Collections the
  // package is korvel.storage.v1, so AppendRecord expects korvel.storage.v1.MsgAppendRecord, with
  // no trace of "Collections" in the name.
  const std::string pkg = packageOf(*s);
  for (int i = 0; i < s->method_count(); ++i) {
    const std::string name(c.methods[i]);
    EXPECT_EQ(s->method(i)->name(), name) << "method " << i;
    // For example, Intent in korvel.storage.v1.Query gives korvel.storage.v1.QueryIntentRequest,
    // while Propose in korvel.multisig.v1.Msg gives korvel.multisig.v1.MsgPropose: the message
    // side has no "Request" suffix.
    const std::string in = query ? pkg + ".Query" + name + "Request" : pkg + ".Msg" + name;
    std::string out = query ? pkg + ".Query" + name + "Response" : pkg + ".Msg" + name + "Response";
    // The one exception to the naming rule: this method answers with the response type of
    // Receipts. Its request still follows the rule, so only the output name is replaced.
    if (c.service == "korvel.storage.v1.Query" && name == "ReceiptsByShard") {
      out = "korvel.storage.v1.QueryReceiptsResponse";
    }
    EXPECT_EQ(s->method(i)->input_type()->full_name(), in);
    EXPECT_EQ(s->method(i)->output_type()->full_name(), out);
  }
}

// Adding, removing or moving a method in one of these services needs the same edit here. The table
// also drives the signer coverage test, so a service left out of it escapes both checks.
const std::vector<ServiceCase> kMsgServices = {
    {"korvel.storage.v1.Msg",
     {"CreateIntent",         "BatchCommit",         "ReassignShards",        "FinalizeDeal",
      "RegisterMiner",        "DeregisterMiner",     "AdjustCapacity",        "RenewDeal",
      "TerminateDeal",        "SettleIntent",        "PermanentFundTopUp",    "TransferIntent",
      "SubmitProof",          "AnnounceProvider",    "ExpireChallenge",       "ReimburseRelayer",
      "CompensateDataLoss",   "LegacyDelegateStake", "LegacyUndelegateStake", "PutKeyEnvelope",
      "RevokeShare",          "RequestRepair",       "ClaimRepair",           "CompleteRepair",
      "CompleteDelete",       "ClaimMiningRewards",  "UpdateParams",          "CreateUploadSession",
      "CloseUploadSession",   "StartMinerDrain",     "CancelMinerDrain",      "FundMinerDrain",
      "ReportDeliveryFailure"}},
    {"korvel.storage.v1.Collections", {"CreateCollection", "AppendRecord", "RemoveRecord"}},
    {"korvel.agentkey.v1.Msg",
     {"RegisterAgentKey", "RevokeAgentKey", "UpdateAgentKey", "RegisterEncryptionKey",
      "SetTokenPolicy", "RemoveTokenPolicy", "SetTokenMode", "TransferToken"}},
    {"korvel.multisig.v1.Msg", {"CreateWallet", "Propose", "Approve", "Execute", "Cancel"}},
    {"korvel.moderation.v1.Msg",
     {"Freeze", "Block", "DeleteIntent", "Restore", "DepositReportStake", "WithdrawReportStake",
      "Report", "WithdrawReport", "ResolveReports", "UpdateOperators", "UpdateParams"}},
    {"korvel.retrieval.v1.Msg",
     {"RegisterRetrievalNode", "TopUpRetrievalStake", "UpdateRetrievalNode",
      "UnregisterRetrievalNode", "WithdrawRetrievalStake", "SlashRetrievalNode", "UpdateParams",
      "SubmitRetrievalProbe", "SetProbeAnswerer"}},
};

// CollectionsQuery shares its package with the storage Query service, so the request names of the
// two must not collide. The derived names start with "Query" whatever the service is called, for
// example QueryRecordRequest for Record.
const std::vector<ServiceCase> kQueryServices = {
    {"korvel.storage.v1.Query",
     {"Params",          "Intent",      "UserIntents", "IntentsByRoot",   "Receipts",
      "ReceiptsByShard", "Miner",       "Miners",      "RewardPools",     "Challenges",
      "Epoch",           "Solvency",    "ChainStats",  "UploadSession",   "UserUploadSessions",
      "KeyEnvelopes",    "RepairTasks", "RepairTask",  "MinerExitStatus", "DeleteTasks",
      "MiningRewards"}},
    {"korvel.storage.v1.CollectionsQuery",
     {"Collection", "UserCollections", "CollectionRecords", "Record"}},
    {"korvel.agentkey.v1.Query",
     {"Params", "AgentKey", "AgentKeys", "Allowance", "EncryptionKey", "TokenPolicies"}},
    {"korvel.multisig.v1.Query", {"Params", "Wallet", "Proposal", "WalletsByMember"}},
    {"korvel.moderation.v1.Query",
     {"Params", "Record", "Records", "Blacklist", "Report", "ReportsByIntent", "ReportsByReporter",
      "Reports", "ReportStake"}},
    {"korvel.retrieval.v1.Query",
     {"Params", "Node", "Nodes", "OpenProbes", "Probes", "RewardState", "ProbeAnswererGrants"}},
};

// The false flag picks the MsgX and MsgXResponse naming, which the Collections service follows too
// although it is not called Msg.
TEST(Registration, MsgServicesListTheirMethodsInOrder) {
  for (const auto& c : kMsgServices) expectMethods(c, false);
}

// The true flag picks the QueryXRequest and QueryXResponse naming for both the Query services and
// CollectionsQuery.
TEST(Registration, QueryServicesListTheirMethodsInOrder) {
  for (const auto& c : kQueryServices) expectMethods(c, true);
}

// The storage registration: 32 types registered one by one, then the request types that only
// the two message services bring in; together they must be exactly the services' requests.
TEST(Registration, StorageRequestTypesAreTheServicesRequests) {
  // Short names without the package, which is added when the expected set is built. The order
  // carries no meaning here, because the names end up in a set.
  const std::vector<std::string_view> registered = {
      "MsgCreateIntent",        "MsgBatchCommit",
      "MsgReassignShards",      "MsgFinalizeDeal",
      "MsgRegisterMiner",       "MsgDeregisterMiner",
      "MsgAdjustCapacity",      "MsgRenewDeal",
      "MsgTerminateDeal",       "MsgTransferIntent",
      "MsgSettleIntent",        "MsgPermanentFundTopUp",
      "MsgLegacyDelegateStake", "MsgLegacyUndelegateStake",
      "MsgSubmitProof",         "MsgAnnounceProvider",
      "MsgExpireChallenge",     "MsgCreateCollection",
      "MsgAppendRecord",        "MsgRemoveRecord",
      "MsgPutKeyEnvelope",      "MsgRevokeShare",
      "MsgRequestRepair",       "MsgClaimRepair",
      "MsgCompleteRepair",      "MsgClaimMiningRewards",
      "MsgUpdateParams",        "MsgCompensateDataLoss",
      "MsgStartMinerDrain",     "MsgCancelMinerDrain",
      "MsgFundMinerDrain",      "MsgReportDeliveryFailure"};
  // Kept apart from the list above so that each group has its own count; a type that moves from
  // one group to the other has to move between these lists as well.
  const std::vector<std::string_view> serviceOnly = {"MsgReimburseRelayer", "MsgCompleteDelete",
                                                     "MsgCreateUploadSession",
                                                     "MsgCloseUploadSession"};
  // Counts vector entries, so a name listed twice still counts twice here; the set size below is
  // what exposes duplicates.
  ASSERT_EQ(registered.size(), 32u);

  // A set drops repeats and sorts, which allows a direct comparison with the names gathered from
  // the services.
  std::set<std::string> expected;
  for (auto n : registered) expected.insert("korvel.storage.v1." + std::string(n));
  for (auto n : serviceOnly) expected.insert("korvel.storage.v1." + std::string(n));
  // 32 registered plus 4 brought in by the services gives 36 only if no name occurs twice, within
  // a list or across both.
  ASSERT_EQ(expected.size(), 36u);
  // Looked up one by one before the set comparison, so a misspelled or removed type is reported by
  // its own name.
  for (const auto& n : expected) EXPECT_NE(pool().FindMessageTypeByName(n), nullptr) << n;

  // Gathered from the descriptors rather than from kMsgServices, so this side reflects the schema
  // itself. With 33 methods in Msg and 3 in Collections, all with distinct requests, it holds 36
  // names.
  std::set<std::string> requests;
  for (const char* svc : {"korvel.storage.v1.Msg", "korvel.storage.v1.Collections"}) {
    const ServiceDescriptor* s = pool().FindServiceByName(svc);
    // Fatal in the test body, so a missing service ends the whole test instead of being
    // dereferenced in the loop.
    ASSERT_NE(s, nullptr) << svc;
    for (int i = 0; i < s->method_count(); ++i) {
      requests.insert(s->method(i)->input_type()->full_name());
    }
  }
  // Equality checks both directions: a new method whose request is in neither list fails, and so
  // does a listed type that no method takes.
  EXPECT_EQ(requests, expected);
}

// Pairs a message with the field that names its signer. The field name is not uniform across
// messages ("signer", "authority", "master", "from" and others), so it has to be spelled out for
// each one.
struct SignerCase {
  std::string_view message;  // full name
  std::string_view field;
};

// The signer field of every message the modules register; the chain layer's registry names
// them, so each must be a singular text field of its message.
const std::vector<SignerCase> kSigners = {
    {"korvel.storage.v1.MsgCreateIntent", "signer"},
    {"korvel.storage.v1.MsgBatchCommit", "signer"},
    {"korvel.storage.v1.MsgReassignShards", "signer"},
    {"korvel.storage.v1.MsgFinalizeDeal", "signer"},
    {"korvel.storage.v1.MsgRegisterMiner", "signer"},
    {"korvel.storage.v1.MsgDeregisterMiner", "signer"},
    {"korvel.storage.v1.MsgAdjustCapacity", "signer"},
    {"korvel.storage.v1.MsgRenewDeal", "signer"},
    {"korvel.storage.v1.MsgTerminateDeal", "signer"},
    {"korvel.storage.v1.MsgSettleIntent", "signer"},
    {"korvel.storage.v1.MsgPermanentFundTopUp", "signer"},
    {"korvel.storage.v1.MsgTransferIntent", "signer"},
    {"korvel.storage.v1.MsgSubmitProof", "signer"},
    {"korvel.storage.v1.MsgAnnounceProvider", "signer"},
    {"korvel.storage.v1.MsgExpireChallenge", "authority"},
    {"korvel.storage.v1.MsgReimburseRelayer", "authority"},
    {"korvel.storage.v1.MsgCompensateDataLoss", "authority"},
    {"korvel.storage.v1.MsgLegacyDelegateStake", "delegator"},
    {"korvel.storage.v1.MsgLegacyUndelegateStake", "delegator"},
    {"korvel.storage.v1.MsgPutKeyEnvelope", "signer"},
    {"korvel.storage.v1.MsgRevokeShare", "signer"},
    {"korvel.storage.v1.MsgRequestRepair", "signer"},
    {"korvel.storage.v1.MsgClaimRepair", "signer"},
    {"korvel.storage.v1.MsgCompleteRepair", "signer"},
    {"korvel.storage.v1.MsgCompleteDelete", "signer"},
    {"korvel.storage.v1.MsgClaimMiningRewards", "signer"},
    {"korvel.storage.v1.MsgUpdateParams", "authority"},
    {"korvel.storage.v1.MsgCreateUploadSession", "user"},
    {"korvel.storage.v1.MsgCloseUploadSession", "user"},
    {"korvel.storage.v1.MsgStartMinerDrain", "signer"},
    {"korvel.storage.v1.MsgCancelMinerDrain", "signer"},
    {"korvel.storage.v1.MsgFundMinerDrain", "signer"},
    {"korvel.storage.v1.MsgReportDeliveryFailure", "signer"},
    {"korvel.storage.v1.MsgCreateCollection", "signer"},
    {"korvel.storage.v1.MsgAppendRecord", "signer"},
    {"korvel.storage.v1.MsgRemoveRecord", "signer"},
    {"korvel.agentkey.v1.MsgRegisterAgentKey", "master"},
    {"korvel.agentkey.v1.MsgRevokeAgentKey", "master"},
    {"korvel.agentkey.v1.MsgUpdateAgentKey", "master"},
    {"korvel.agentkey.v1.MsgRegisterEncryptionKey", "master"},
    {"korvel.agentkey.v1.MsgSetTokenPolicy", "master"},
    {"korvel.agentkey.v1.MsgRemoveTokenPolicy", "master"},
    {"korvel.agentkey.v1.MsgSetTokenMode", "master"},
    {"korvel.agentkey.v1.MsgTransferToken", "from"},
    {"korvel.multisig.v1.MsgCreateWallet", "creator"},
    {"korvel.multisig.v1.MsgPropose", "proposer"},
    {"korvel.multisig.v1.MsgApprove", "member"},
    {"korvel.multisig.v1.MsgExecute", "executor"},
    {"korvel.multisig.v1.MsgCancel", "member"},
    {"korvel.moderation.v1.MsgFreeze", "operator"},
    {"korvel.moderation.v1.MsgBlock", "committee"},
    {"korvel.moderation.v1.MsgDeleteIntent", "committee"},
    {"korvel.moderation.v1.MsgRestore", "committee"},
    {"korvel.moderation.v1.MsgDepositReportStake", "reporter"},
    {"korvel.moderation.v1.MsgWithdrawReportStake", "reporter"},
    {"korvel.moderation.v1.MsgReport", "reporter"},
    {"korvel.moderation.v1.MsgWithdrawReport", "reporter"},
    {"korvel.moderation.v1.MsgResolveReports", "committee"},
    {"korvel.moderation.v1.MsgUpdateOperators", "authority"},
    {"korvel.moderation.v1.MsgUpdateParams", "authority"},
    {"korvel.retrieval.v1.MsgRegisterRetrievalNode", "operator"},
    {"korvel.retrieval.v1.MsgTopUpRetrievalStake", "operator"},
    {"korvel.retrieval.v1.MsgUpdateRetrievalNode", "operator"},
    {"korvel.retrieval.v1.MsgUnregisterRetrievalNode", "operator"},
    {"korvel.retrieval.v1.MsgWithdrawRetrievalStake", "operator"},
    {"korvel.retrieval.v1.MsgSlashRetrievalNode", "authority"},
    {"korvel.retrieval.v1.MsgUpdateParams", "authority"},
    {"korvel.retrieval.v1.MsgSubmitRetrievalProbe", "submitter"},
    {"korvel.retrieval.v1.MsgSetProbeAnswerer", "operator"},
    {"cosmos.bank.v1beta1.MsgSend", "from_address"},
};

// Checks the table against the schema. The assertions on null sit directly in the test body, so
// the first missing message or field ends the test and later rows go unchecked until it is
// resolved.
TEST(Registration, EveryRegisteredMessageHasItsSignerField) {
  for (const auto& c : kSigners) {
    SCOPED_TRACE(std::string(c.message));
    const Descriptor* d = pool().FindMessageTypeByName(std::string(c.message));
    ASSERT_NE(d, nullptr);
    // The lookup takes the name as written in the schema, so from_address is found but its JSON
    // spelling fromAddress would not be.
    const FieldDescriptor* f = d->FindFieldByName(std::string(c.field));
    ASSERT_NE(f, nullptr);
    // A bytes field would fail here although C++ code also sees it as std::string; the two kinds
    // differ in the descriptor.
    EXPECT_EQ(f->type(), FieldDescriptor::TYPE_STRING);
    // A repeated string has the same type() as a single one, so the check above cannot tell them
    // apart.
    EXPECT_FALSE(f->is_repeated());
  }
}

// Every message of a Msg service has a signer entry, so a new message cannot be registered
// without one.
TEST(Registration, SignerTableCoversEveryServiceMessage) {
  // The reverse of the test above: it starts from the services and looks for table rows. It runs
  // in this direction only, because the table may hold messages outside these services, such as
  // cosmos.bank.v1beta1.MsgSend.
  std::set<std::string> withSigner;
  for (const auto& c : kSigners) withSigner.insert(std::string(c.message));
  for (const auto& c : kMsgServices) {
    const ServiceDescriptor* s = pool().FindServiceByName(std::string(c.service));
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < s->method_count(); ++i) {
      // Uses the request type found in the descriptor, not a name derived from the method, so the
      // check still holds for a request that breaks the naming pattern. It is non-fatal, so one
      // run lists all messages lacking a row.
      EXPECT_TRUE(withSigner.contains(s->method(i)->input_type()->full_name()))
          << s->method(i)->input_type()->full_name();
    }
  }
}

TEST(Registration, AuthorizationAndEventTypesExist) {
  // Of these names only existence is checked; a change to their fields passes this test.
  for (const char* n :
       {"korvel.agentkey.v1.KorvelSpendAuthorization", "korvel.storage.v1.EventIntentCreated",
        "korvel.storage.v1.EventIntentTransferred", "korvel.storage.v1.EventKeyEnvelopePut",
        "korvel.storage.v1.EventShareRevoked", "korvel.storage.v1.GenesisState",
        "korvel.agentkey.v1.GenesisState", "korvel.multisig.v1.GenesisState",
        "korvel.moderation.v1.GenesisState", "korvel.retrieval.v1.GenesisState"}) {
    EXPECT_NE(pool().FindMessageTypeByName(n), nullptr) << n;
  }
}

// Framework types and query paths that travel on the wire by name.
TEST(Registration, FrameworkNamesAndQueryPaths) {
  // A nested message is addressed through its parent with a dot, as in ModeInfo.Single. Moving it
  // to the top level of its file would change the full name and fail here.
  for (const char* n : {"cosmos.base.v1beta1.Coin",
                        "cosmos.base.v1beta1.DecCoin",
                        "cosmos.tx.v1beta1.Tx",
                        "cosmos.tx.v1beta1.TxRaw",
                        "cosmos.tx.v1beta1.TxBody",
                        "cosmos.tx.v1beta1.AuthInfo",
                        "cosmos.tx.v1beta1.SignerInfo",
                        "cosmos.tx.v1beta1.ModeInfo",
                        "cosmos.tx.v1beta1.ModeInfo.Single",
                        "cosmos.tx.v1beta1.Fee",
                        "cosmos.tx.v1beta1.SignDoc",
                        "cosmos.auth.v1beta1.BaseAccount",
                        "cosmos.bank.v1beta1.MsgSend",
                        "cosmos.staking.v1beta1.MsgDelegate",
                        "cosmos.staking.v1beta1.MsgUndelegate",
                        "cosmos.authz.v1beta1.MsgGrant",
                        "cosmos.authz.v1beta1.MsgExec",
                        "cosmos.feegrant.v1beta1.BasicAllowance",
                        "cosmos.feegrant.v1beta1.MsgGrantAllowance",
                        "cosmos.feegrant.v1beta1.MsgRevokeAllowance",
                        "cosmos.evm.crypto.v1.ethsecp256k1.PubKey",
                        "cosmos.evm.feemarket.v1.Params"}) {
    EXPECT_NE(pool().FindMessageTypeByName(n), nullptr) << n;
  }
  // Enums have their own lookup; the message lookup used above returns null for an enum name.
  const auto* mode = pool().FindEnumTypeByName("cosmos.tx.signing.v1beta1.SignMode");
  ASSERT_NE(mode, nullptr);
  ASSERT_NE(mode->FindValueByName("SIGN_MODE_DIRECT"), nullptr);
  // Binary encoding carries the enum's number, not its name, so renumbering this value would
  // change the encoded bytes while the name still resolves.
  EXPECT_EQ(mode->FindValueByName("SIGN_MODE_DIRECT")->number(), 1);

  // A call path and the full name of the request it takes. Unlike the tables above, the request is
  // written out, so these rows do not depend on the naming rule in expectMethods.
  struct PathCase {
    const char* path;
    const char* request;
  };
  for (const PathCase& c :
       {PathCase{"/cosmos.auth.v1beta1.Query/Account", "cosmos.auth.v1beta1.QueryAccountRequest"},
        PathCase{"/cosmos.bank.v1beta1.Query/Balance", "cosmos.bank.v1beta1.QueryBalanceRequest"},
        PathCase{"/cosmos.evm.feemarket.v1.Query/Params",
                 "cosmos.evm.feemarket.v1.QueryParamsRequest"},
        PathCase{"/korvel.storage.v1.Query/Intent", "korvel.storage.v1.QueryIntentRequest"},
        PathCase{"/korvel.agentkey.v1.Query/AgentKey",
                 "korvel.agentkey.v1.QueryAgentKeyRequest"}}) {
    SCOPED_TRACE(c.path);
    std::string_view path(c.path);
    auto slash = path.rfind('/');
    // The path splits at its last slash and the leading one is dropped. In
    // "/cosmos.auth.v1beta1.Query/Account" that slash is at index 26, so the 25 characters from
    // index 1 give cosmos.auth.v1beta1.Query and the text from index 27 gives Account.
    const ServiceDescriptor* s = pool().FindServiceByName(std::string(path.substr(1, slash - 1)));
    ASSERT_NE(s, nullptr);
    const auto* m = s->FindMethodByName(std::string(path.substr(slash + 1)));
    ASSERT_NE(m, nullptr);
    // Finding the method is not enough: the caller encodes this request type, so a path leading to
    // a method with another input would still be wrong.
    EXPECT_EQ(m->input_type()->full_name(), c.request);
  }
}

}  // namespace
