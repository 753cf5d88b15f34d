/*
 * Tests the host through a small toy module, from genesis to queries and export. The fixture wires
 * the module, and start() runs genesis and funds alice with 1000akvl before a test sends
 * transactions. Most checks go through committed state, using the get and balance helpers, so they
 * show what survived a commit and not what a handler returned. The cases cover rollback of failed
 * transactions and blocks, the order of the stateless checks, gRPC codes and reads from several
 * threads.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "cosmos/bank/v1beta1/query.pb.h"
#include "testing/chain_host/chain_host.h"
#include "testing/chain_host/toy_module.h"

namespace korvel::testing {
namespace {

namespace pb = korvel::toy::v1;
using chain::Coins;

// A 20-byte address made of one repeated byte, so different fill values give different accounts.
Bytes account(uint8_t fill) { return Bytes(20, fill); }
std::string bech(const Bytes& a) { return chain::accAddressToBech32(a); }

// Leaving pay empty makes a put that costs the signer nothing, which tests use when the balance
// must stay at 1000.
pb::MsgPut put(const Bytes& signer, std::string key, std::string value, std::string pay = "") {
  pb::MsgPut m;
  m.set_signer(bech(signer));
  m.set_key(std::move(key));
  m.set_value(std::move(value));
  m.set_pay_amount(std::move(pay));
  return m;
}

pb::MsgFail failMsg(const Bytes& signer) {
  pb::MsgFail m;
  m.set_signer(bech(signer));
  return m;
}

// GoogleTest builds a new fixture for each test, so a test may end with a block still open without
// affecting the next. Genesis is left to start() because it must follow the wiring and some tests
// bring their own state.
class ChainHostTest : public ::testing::Test {
 protected:
  ChainHostTest() {
    host_.accounts().addModuleAccount("toy");
    host_.addModule(std::make_shared<toy::ToyModule>(host_.storeKey("toy"), host_.bank(),
                                                     host_.router(), host_.registry(), "akvl"));
    host_.authz().registerAuthorizationType(pb::CountedAuthorization::default_instance(),
                                            [](const google::protobuf::Message& m) {
                                              // The cast is to a reference, so a message of
                                              // another type throws std::bad_cast instead of
                                              // giving a null pointer.
                                              return std::make_unique<toy::CountedAuthorization>(
                                                  dynamic_cast<const pb::CountedAuthorization&>(m));
                                            });
  }

  // Returns void because the ASSERT macros need it; a failure here leaves start() but does not by
  // itself end the calling test. The funding happens with no block open, so the height stays 0 and
  // a test's first block is 1.
  void start(std::string_view genesis = {}) {
    auto r = host_.initChain(genesis);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(host_.fund(alice_, Coins::of("akvl", 1000)));
  }

  // Reads through the query path, so it sees committed state only; a key that is not there comes
  // back as an error, not as an empty entry.
  Result<pb::QueryGetResponse> get(const std::string& key) {
    pb::QueryGetRequest q;
    q.set_key(key);
    return host_.query<pb::QueryGetResponse>("/korvel.toy.v1.Query/Get", q);
  }
  math::Int balance(const Bytes& a) {
    // The view must stay in a local variable, since its context reads from stores the view owns.
    auto v = host_.queryView();
    return host_.bank().GetBalance(v.ctx, a, "akvl").amount;
  }
  Bytes toyAccount() { return host_.accounts().GetModuleAddress("toy"); }

  ChainHost host_;
  Bytes alice_ = account(1);
  Bytes bob_ = account(2);
};

TEST_F(ChainHostTest, ToyModuleRunsEndToEnd) {
  // end_blocks is quoted because protobuf's JSON form writes 64-bit integers as strings. It starts
  // at 5 so that the single block below brings it to 6, which shows that genesis was really
  // loaded.
  start(R"({"toy":{"entries":[{"key":"g","value":"genesis","owner":""}],"end_blocks":"5"}})");
  ASSERT_TRUE(get("g"));
  EXPECT_EQ(get("g")->entry().value(), "genesis");

  // Sets the time explicitly; without it the block would get 1700000000 + 5.
  auto block = host_.runBlock({Tx::of({alice_}, put(alice_, "k", "v", "10"))},
                              BlockParams{.timeUnix = 1700000100, .hash = Bytes{1, 2}});
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(block->height, 1);
  ASSERT_EQ(block->txs.size(), 1u);
  const TxResult& tx = block->txs[0];
  ASSERT_TRUE(tx.ok()) << tx.log;
  EXPECT_EQ(tx.response<pb::MsgPutResponse>(0)->count(), 1u);
  std::vector<std::string> types;
  for (const auto& e : tx.events) types.push_back(e.type);
  // The comparison covers order too: the bank's transfer from the payment of 10 comes before the
  // module's own two events.
  EXPECT_EQ(types,
            (std::vector<std::string>{"transfer", "korvel.toy.put", "korvel.toy.v1.EventPut"}));
  ASSERT_EQ(block->endEvents.size(), 1u);
  EXPECT_EQ(*block->endEvents[0].find("count"), "6");

  EXPECT_EQ(host_.height(), 1);
  EXPECT_EQ(host_.timeUnix(), 1700000100);
  auto got = get("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entry().owner(), bech(alice_));
  EXPECT_EQ(got->end_blocks(), 6u);
  // The payment moved 10 of alice's 1000 to the module account: 990 and 10.
  EXPECT_EQ(balance(alice_), 990);
  EXPECT_EQ(balance(toyAccount()), 10);

  // Export, then start a second chain from the export: it exports the same state.
  auto exported = host_.exportGenesis();
  ASSERT_TRUE(exported) << exported.error().text();
  auto doc = nlohmann::ordered_json::parse(*exported);
  EXPECT_EQ(doc["toy"]["end_blocks"], "6");
  EXPECT_EQ(doc["toy"]["entries"].size(), 2u);
  // This host is never funded, so its balances can come only from the export's bank section.
  // Comparing the two exports as text works because sections are written in a fixed order.
  ChainHost second;
  second.addModule(std::make_shared<toy::ToyModule>(second.storeKey("toy"), second.bank(),
                                                    second.router(), second.registry(), "akvl"));
  ASSERT_TRUE(second.validateGenesis(*exported));
  ASSERT_TRUE(second.initChain(*exported));
  EXPECT_EQ(*second.exportGenesis(), *exported);
}

TEST_F(ChainHostTest, TypedEventCarriesEachFieldAsJson) {
  start();
  auto block = host_.runBlock({Tx::of({alice_}, put(alice_, "k", "v"))});
  ASSERT_TRUE(block);
  // The typed event is the last one emitted, hence back().
  const chain::Event& e = block->txs[0].events.back();
  EXPECT_EQ(e.type, "korvel.toy.v1.EventPut");
  // Attribute values are JSON, so strings keep their quotes, and the 64-bit count is quoted as
  // well.
  EXPECT_EQ(e.attributes,
            (std::vector<chain::Attribute>{
                {"key", "\"k\""}, {"owner", "\"" + bech(alice_) + "\""}, {"count", "\"1\""}}));
  pb::EventPut back;
  ASSERT_TRUE(chain::parseTypedEvent(e, back));
  EXPECT_EQ(back.count(), 1u);
}

// Each case gets past or trips a different stage: handler error, thrown exception, bank refusal,
// signer check, empty message list. The first three begin with a put that succeeds, so passing
// requires that earlier writes are rolled back.
TEST_F(ChainHostTest, AFailedMessageDiscardsTheWholeTransaction) {
  start();
  struct Case {
    std::string name;
    Tx tx;
    std::string codespace;
    uint32_t code;
    std::string log;
  };
  pb::MsgOverflow overflow;
  overflow.set_signer(bech(alice_));
  const std::vector<Case> cases = {
      {"second message fails", Tx::of({alice_}, put(alice_, "a", "1", "10"), failMsg(alice_)),
       "toy", 2, "asked to fail by " + bech(alice_) + ": toy failure"},
      {"amount overflow aborts", Tx::of({alice_}, put(alice_, "a", "1", "10"), overflow),
       "undefined", 111222, "integer overflow: result exceeds 256 bits: panic"},
      {"bank refuses after a write",
       Tx::of({alice_}, put(alice_, "a", "1"), put(alice_, "b", "2", "5000")), "sdk", 5,
       "spendable balance 1000akvl is smaller than 5000akvl: insufficient funds"},
      {"missing signature", Tx::of({alice_}, put(alice_, "a", "1"), put(bob_, "b", "2")), "sdk", 4,
       "message 1 (korvel.toy.v1.MsgPut) needs the signature of " + bech(bob_) + ": unauthorized"},
      {"no messages", Tx{{}, {alice_}}, "sdk", 18,
       "must contain at least one message: invalid request"},
  };
  // All cases run in one open block, so anything a failed transaction left behind would still be
  // there for the checks after commit.
  ASSERT_TRUE(host_.beginBlock());
  for (const auto& c : cases) {
    TxResult r = host_.deliverTx(c.tx);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.codespace, c.codespace) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.log, c.log) << c.name;
    EXPECT_TRUE(r.events.empty()) << c.name;
    EXPECT_TRUE(r.responses.empty()) << c.name;
  }
  // The host goes on: a good transaction in the same block still works.
  TxResult ok = host_.deliverTx(Tx::of({alice_}, put(alice_, "c", "3")));
  ASSERT_TRUE(ok.ok()) << ok.log;
  ASSERT_TRUE(host_.endBlock());
  host_.commit();

  // Two of the failed cases had already paid 10 before failing; a full 1000 shows both payments
  // were undone. The good put pays nothing.
  EXPECT_EQ(balance(alice_), 1000);
  EXPECT_EQ(balance(toyAccount()), 0);
  for (auto k : {"a", "b", "written-before-failing"}) EXPECT_FALSE(get(k)) << k;
  EXPECT_EQ(get("c")->entry().value(), "3");
}

TEST_F(ChainHostTest, NestingDepthIsBounded) {
  start();
  // A chain of n Nest messages ending in a Put: the Put runs at depth n + 1.
  auto nested = [&](int n) {
    // Builds from the inside out. For n = 2 the put is packed, wrapped in a Nest, and that Nest is
    // wrapped again, so the put runs at depth 3. The key carries n, so the checks at the end can
    // tell which chains reached their put.
    google::protobuf::Any inner = chain::packAny(put(alice_, "deep" + std::to_string(n), "x"));
    pb::MsgNest outer;
    for (int i = 0; i < n; ++i) {
      // The same message object is reused for each layer, so it is emptied before being filled
      // again.
      outer.Clear();
      outer.set_signer(bech(alice_));
      *outer.mutable_inner() = inner;
      inner = chain::packAny(outer);
    }
    // With n = 0 the loop never fills outer, so the put is sent directly.
    return n == 0 ? Tx::of({alice_}, put(alice_, "deep0", "x")) : Tx::of({alice_}, outer);
  };
  ASSERT_TRUE(host_.beginBlock());
  // kMaxMessageDepth - 1 wrappers put the innermost message exactly at the limit, and one more is
  // the first to be refused.
  for (int n : {0, 1, chain::kMaxMessageDepth - 1, chain::kMaxMessageDepth, 50}) {
    TxResult r = host_.deliverTx(nested(n));
    bool wantOk = n + 1 <= chain::kMaxMessageDepth;
    EXPECT_EQ(r.ok(), wantOk) << n << ": " << r.log;
    if (!wantOk) {
      EXPECT_EQ(r.codespace, "sdk");
      EXPECT_EQ(r.code, chain::kErrNestingTooDeep.code);
    }
  }
  ASSERT_TRUE(host_.endBlock());
  host_.commit();
  EXPECT_TRUE(get("deep" + std::to_string(chain::kMaxMessageDepth - 1)));
  EXPECT_FALSE(get("deep" + std::to_string(chain::kMaxMessageDepth)));
}

// A marker entry committed beforehand makes one hook fail. The block must then vanish entirely:
// same height, no key and no payment of 1, whether the transaction ran before the failing
// end-block hook or was never reached after a begin-block failure.
TEST_F(ChainHostTest, BlockHookErrorsFailTheBlock) {
  start();
  for (std::string hook : {"fail-endblock", "fail-beginblock"}) {
    ChainHost& h = host_;
    // Committed at one height, the marker makes the next block fail.
    ASSERT_TRUE(h.write([&](chain::Context& ctx) -> Result<void> {
      pb::Entry e;
      e.set_key(hook);
      // Opens the module's entries under the same prefix byte, 0x01, so the marker is written
      // directly without sending a transaction.
      chain::collections::Map<std::string, pb::Entry> entries(h.storeKey("toy"), Bytes{0x01},
                                                              "entries");
      return entries.set(ctx, hook, e);
    }));
    // write() with no block open keeps the height, so this is the value the failed block must
    // leave in place.
    int64_t height = h.height();
    auto block = h.runBlock({Tx::of({alice_}, put(alice_, "in-" + hook, "x", "1"))});
    ASSERT_FALSE(block) << hook;
    EXPECT_EQ(block.error().text(), (hook == "fail-endblock" ? "end-block" : "begin-block") +
                                        std::string(": toy failure"));
    EXPECT_TRUE(block.error().is(toy::ErrToy));
    EXPECT_FALSE(h.blockOpen());
    EXPECT_EQ(h.height(), height);
    EXPECT_FALSE(get("in-" + hook));
    EXPECT_EQ(balance(alice_), 1000);
    // The marker was committed outside the failed block and so survives it. It has to be removed,
    // or the next round would fail on the old hook; the raw key is the prefix byte followed by the
    // text of the key.
    ASSERT_TRUE(h.write([&](chain::Context& ctx) -> Result<void> {
      ctx.store(h.storeKey("toy")).remove(concat(Bytes{0x01}, toBytes(hook)));
      return {};
    }));
  }
  // With both markers gone a block succeeds again, so earlier failures left no open block behind.
  EXPECT_TRUE(host_.runBlock());
}

TEST_F(ChainHostTest, QueriesRouteByPathAndCarryGrpcCodes) {
  start();
  ASSERT_TRUE(host_.runBlock({Tx::of({alice_}, put(alice_, "k", "v"))}));
  struct Case {
    std::string path;
    Bytes request;
    uint32_t grpc;
    std::string log;
  };
  pb::QueryGetRequest missing;
  missing.set_key("nope");
  pb::QueryGetRequest present;
  present.set_key("k");
  const std::vector<Case> cases = {
      {"/korvel.toy.v1.Query/Get", chain::marshal(present), 0, ""},
      {"/korvel.toy.v1.Query/Get", chain::marshal(missing), chain::kGrpcNotFound,
       "key nope: entry not found"},
      {"/korvel.toy.v1.Query/Get", Bytes{0xff, 0xff}, chain::kGrpcInvalidArgument,
       "decode korvel.toy.v1.QueryGetRequest: invalid request"},
      {"/korvel.toy.v1.Query/Nope",
       {},
       chain::kGrpcUnimplemented,
       "unknown query path /korvel.toy.v1.Query/Nope"},
  };
  for (const auto& c : cases) {
    QueryResult r = host_.query(c.path, c.request);
    EXPECT_EQ(r.grpcCode, c.grpc) << c.path;
    EXPECT_EQ(r.log, c.log) << c.path;
    if (c.grpc == 0) {
      pb::QueryGetResponse resp;
      ASSERT_TRUE(chain::unmarshal(r.value, resp));
      EXPECT_EQ(resp.entry().value(), "v");
    }
  }
  // The bank's balance query answers over the same path scheme.
  cosmos::bank::v1beta1::QueryBalanceRequest q;
  q.set_address(bech(alice_));
  q.set_denom("akvl");
  auto bal = host_.query<cosmos::bank::v1beta1::QueryBalanceResponse>(
      "/cosmos.bank.v1beta1.Query/Balance", q);
  ASSERT_TRUE(bal);
  // The put above carried no payment, so the funded amount is untouched.
  EXPECT_EQ(bal->balance().amount(), "1000");
}

TEST_F(ChainHostTest, StatelessChecksRunBeforeTheSignersAreRead) {
  start();
  // A keyless put from an account that did not sign: the module's own check answers first.
  pb::MsgPut keyless = put(bob_, "", "v");
  ASSERT_TRUE(host_.beginBlock());
  TxResult r = host_.deliverTx(Tx::of({alice_}, keyless));
  EXPECT_EQ(r.code, 2u);
  EXPECT_EQ(r.log, "key required: toy failure");
  // With a key, the missing signature is what refuses it.
  r = host_.deliverTx(Tx::of({alice_}, put(bob_, "k", "v")));
  EXPECT_EQ(r.codespace, "sdk");
  EXPECT_NE(r.log.find("needs the signature of"), std::string::npos) << r.log;
}

TEST_F(ChainHostTest, ASignerDecoderLetsAMalformedSignerReachItsHandler) {
  start();
  ASSERT_TRUE(host_.beginBlock());
  pb::MsgFail bad;
  bad.set_signer("not-an-address");
  // The transaction has no signers at all; it reaches the handler only because the signer check
  // finds no non-empty signer to match.
  TxResult r = host_.deliverTx(Tx::of({}, bad));
  EXPECT_EQ(r.log, "asked to fail by not-an-address: toy failure");
  // A well-formed signer is still checked against the signatures.
  r = host_.deliverTx(Tx::of({alice_}, failMsg(bob_)));
  EXPECT_NE(r.log.find("needs the signature of"), std::string::npos) << r.log;
  // Messages without a decoder keep the strict address rule.
  pb::MsgPut badPut = put(alice_, "k", "v");
  badPut.set_signer("not-an-address");
  r = host_.deliverTx(Tx::of({alice_}, badPut));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.log.find("asked to fail"), std::string::npos);
}

TEST_F(ChainHostTest, ResponsesAndGenesisJsonGoThroughTheModulesRecordEncoder) {
  start();
  // The value is sent empty and must read back as "-" both in the query response and in the
  // export.
  ASSERT_TRUE(host_.runBlock({Tx::of({alice_}, put(alice_, "k", ""))}));
  auto got = get("k");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->entry().value(), "-");
  auto exported = host_.exportGenesis();
  ASSERT_TRUE(exported) << exported.error().text();
  auto doc = nlohmann::json::parse(*exported);
  // start() was given no genesis entries, so the put is the only entry and sits at index 0.
  EXPECT_EQ(doc["toy"]["entries"][0]["value"], "-");
}

TEST_F(ChainHostTest, QueriesSeeCommittedStateOnlyAndRunSideBySide) {
  start();
  ASSERT_TRUE(host_.beginBlock());
  // The transaction has succeeded but its write is still in the open block's cache, which is why
  // the next read must not find it.
  ASSERT_TRUE(host_.deliverTx(Tx::of({alice_}, put(alice_, "k", "uncommitted"))).ok());
  EXPECT_FALSE(get("k"));  // the open block is not visible
  ASSERT_TRUE(host_.endBlock());
  host_.commit();
  EXPECT_TRUE(get("k"));

  std::atomic<bool> stop = false;
  // Readers count misses instead of asserting, and the total is checked on the main thread after
  // the join. The key was committed before they start, so each missing or empty read counts as an
  // error.
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = get("k");
        if (!r || r->entry().value().empty()) ++bad;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(host_.runBlock({Tx::of({alice_}, put(alice_, "k", "v" + std::to_string(i)))}));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // The loop's last value is i = 19, so the final commit must show v19.
  EXPECT_EQ(get("k")->entry().value(), "v19");

  auto view = host_.queryView();
  EXPECT_TRUE(view.ctx.readOnly());
  // Writing through a query's context throws instead of returning an error, so a query cannot
  // change state by accident.
  EXPECT_THROW(view.ctx.store(host_.storeKey("toy")).set(Bytes{1}, Bytes{}), chain::ReadOnlyWrite);
}

}  // namespace
}  // namespace korvel::testing
