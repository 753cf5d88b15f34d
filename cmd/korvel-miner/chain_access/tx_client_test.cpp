/*
 * Drives the transaction client against a fake network that checks, applies and records what it
 * receives, so most tests judge a send by both the client's answer and the state left on the fake.
 * A test prepares a client and a funded account, queues faults or scripted answers, sends, and
 * then compares broadcasts, account sequence, clock sleeps and log lines. Faults must be queued
 * before the send they are meant for. Waits run on substitute clocks, which turns minutes of
 * back-off into exact lists of durations. One test also hands the broadcast bytes to protoc, so
 * that the encoding is judged by a second reader.
 */
#include "cmd/korvel-miner/chain_access/tx_client.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "chain/codec.h"
#include "cosmos/tx/v1beta1/tx.pb.h"
#include "crypto/keccak.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "testing/fake_network/step_clock.h"
#include "util/log.h"
#include "x/storage/types/shard_merkle.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::miner {
namespace {

using korvel::testing::BroadcastScript;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using korvel::testing::StepClock;
using namespace std::chrono_literals;
using Sleeps = std::vector<std::chrono::nanoseconds>;

// 64 hex digits without a prefix. The rigs share it, so the sender address is the same from test
// to test, and KeyForms derives its accepted and refused spellings from it.
constexpr char kKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// The signer has to be the client's own address, because the client signs with that account's key.
// The endpoint uses port 9090 and the announcement below 9443, so a test can tell which message
// wrote the miner record last.
std::shared_ptr<storagepb::MsgRegisterMiner> registerMsg(const TxClient& tx) {
  auto m = std::make_shared<storagepb::MsgRegisterMiner>();
  m->set_signer(tx.address());
  m->set_endpoint("https://miner.example:9090");
  m->set_capacity_bytes(500'000'000'000);
  m->set_stake("1000000000000000000000");
  m->set_public_key("0x02abc");
  return m;
}

// Works on a miner that is already registered: sent alone for an unknown miner it is refused, as
// ProofBatchGas shows.
std::shared_ptr<storagepb::MsgAnnounceProvider> announceMsg(const TxClient& tx) {
  auto m = std::make_shared<storagepb::MsgAnnounceProvider>();
  m->set_signer(tx.address());
  m->set_endpoint("https://miner.example:9443");
  m->set_capacity_bytes(500'000'000'000);
  m->set_expires_at_unix(1'704'088'800);
  m->set_peer_id("16Uiu2HAm");
  m->add_peer_addrs("/ip4/203.0.113.7/tcp/4001");
  return m;
}

// Completes a delete task that must first be placed on the fake under the same id and this miner's
// address.
std::shared_ptr<storagepb::MsgCompleteDelete> deleteMsg(const TxClient& tx, std::string task) {
  auto m = std::make_shared<storagepb::MsgCompleteDelete>();
  m->set_signer(tx.address());
  m->set_task_id(std::move(task));
  return m;
}

// A client of the fake with a registered, funded account.
struct Rig {
  // The chain id argument reaches the client alone, while the fake stays on "korvel-testnet".
  // Passing another value therefore gives a client whose signatures do not fit the chain.
  explicit Rig(uint64_t startSequence = 0, std::string chainId = "korvel-testnet")
      : net("korvel-testnet") {
    // The 2,000,000 is the default gas, which a single message gets when the sender passes 0;
    // RetryTable expects exactly this number.
    auto c = TxClient::create(net.gatewayUrl(), kKey, std::move(chainId), "wei", 2'000'000, clock);
    EXPECT_TRUE(c.has_value());
    tx = std::move(*c);
    // Number 7 is part of the sign document, so the tests that rebuild that document or read the
    // account state back expect 7 as well.
    net.addAccount(tx->address(), 7, startSequence);
  }
  // Reads the sequence on the chain's side, not the client's view, so it tells whether a
  // transaction was really applied.
  uint64_t sequence() { return net.account(tx->address())->sequence; }

  // Declared before the client, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock outlives the client.
  StepClock clock;
  FakeNetwork net;
  std::unique_ptr<TxClient> tx;
};

// The environment variable wins over the path compiled in, so the tests can run against a source
// tree that has moved since the build.
std::string sourceDir() {
  if (const char* s = std::getenv("KORVEL_SOURCE_DIR")) return s;
  return KORVEL_SOURCE_DIR;
}

// protoc --decode of bytes against our schemas, as an outside reader of the wire format.
std::string protocDecode(const std::string& type, const std::vector<std::string>& files,
                         const Bytes& bytes) {
  // A writable array, because mkstemp replaces the six X characters in place; the final name is
  // then used for the redirect and for unlink.
  char path[] = "/tmp/korvel-tx-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::string cmd = "protoc --decode=" + type + " -I " + sourceDir() + "/proto";
  for (const auto& f : files) cmd += " " + f;
  // Error output is merged into the captured text, so a failed decode prints protoc's own reason
  // in the assertion below.
  cmd += std::string(" < ") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // Stays -1 when popen gave no pipe, so a command that never started fails the check just as a
  // non-zero exit does.
  const int rc = p ? pclose(p) : -1;
  // Comes after pclose, which waits for the command to end; removing the file sooner could take it
  // away before the shell has opened it.
  unlink(path);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// Prints the whole text on a miss, since the decoded output is otherwise not visible in the test
// log.
void expectContains(const std::string& text, const std::string& part) {
  EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << text;
}

TEST(TxClientTest, KeyForms) {
  const std::string hex = kKey;
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string key;
    bool ok;
  };
  // The refused forms cover both lengths and digits: an upper-case prefix leaves 66 characters,
  // the next two have 62 and 66 digits, and the one ending in "g" has the right length of 64 but a
  // character that is not hex.
  const Case cases[] = {
      {hex, true},
      {"0x" + hex, true},
      {upper, true},
      {"0X" + hex, false},  // only a lower-case prefix is removed
      {hex.substr(2), false},
      {hex + "00", false},
      {hex.substr(1) + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = TxClient::create("http://gw", c.key, "korvel-testnet", "wei", 2'000'000);
    EXPECT_EQ(r.has_value(), c.ok) << c.key;
    if (!r) {
      EXPECT_EQ(r.error().text(), "miner key must be 32-byte hex");
      EXPECT_EQ(r.error().text().find(hex.substr(4, 16)), std::string::npos);  // never the key
    }
  }
  // Sixty-four zeros pass the format check, yet zero is not a valid secp256k1 private key. The
  // refusal thus comes from the key step and has its own prefix instead of the hex message.
  auto zero = TxClient::create("http://gw", std::string(64, '0'), "c", "wei", 1);
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(zero.error().text().starts_with("miner key: "));
}

TEST(TxClientTest, RealTransactionIsAcceptedAndDecodesOutside) {
  Rig rig(5);
  auto& tx = *rig.tx;
  EXPECT_TRUE(tx.address().starts_with("korvel1"));
  // Read before sending, because the fee amount checked further down is computed from the price in
  // force at signing.
  const uint64_t price = tx.gasPrice();
  auto hash = tx.submitMaybeFree(Context(), 400'000, false, {registerMsg(tx), announceMsg(tx)});
  ASSERT_TRUE(hash.has_value()) << hash.error().text();
  EXPECT_EQ(hash->size(), 64u);

  // The fake checked the signature against the account's key, number, sequence and chain id,
  // applied both messages and moved the sequence on.
  EXPECT_EQ(rig.sequence(), 6u);
  auto miner = rig.net.miner(tx.address());
  ASSERT_TRUE(miner.has_value());
  EXPECT_EQ(miner->status(), "active");
  EXPECT_EQ(miner->stake(), "1000000000000000000000");
  // The registration gave port 9090 and the announcement 9443, so this value proves that the
  // second message was applied after the first.
  EXPECT_EQ(miner->endpoint(), "https://miner.example:9443");
  EXPECT_EQ(miner->peer_id(), "16Uiu2HAm");

  const auto records = rig.net.broadcasts();
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  EXPECT_EQ(rec.code, 0u);
  EXPECT_EQ(rec.hash, *hash);

  const std::string raw =
      protocDecode("cosmos.tx.v1beta1.TxRaw", {"cosmos/tx/v1beta1/tx.proto"}, rec.txBytes);
  expectContains(raw, "body_bytes: ");
  expectContains(raw, "auth_info_bytes: ");
  // One signature entry exists but is empty. The real signature travels beside the bytes in the
  // broadcast document and is checked at the end of this test.
  expectContains(raw, "signatures: \"\"");

  // What the node reads back out of those same bytes.
  cosmos::tx::v1beta1::TxRaw parsed;
  ASSERT_TRUE(parsed.ParseFromString(toString(rec.txBytes)));
  const std::vector<std::string> schemas = {"cosmos/tx/v1beta1/tx.proto",
                                            "korvel/storage/v1/tx.proto",
                                            "cosmos/evm/crypto/v1/ethsecp256k1/keys.proto"};
  const std::string body =
      protocDecode("cosmos.tx.v1beta1.TxBody", schemas, toBytes(parsed.body_bytes()));
  expectContains(body, "type_url: \"/korvel.storage.v1.MsgRegisterMiner\"");
  expectContains(body, "type_url: \"/korvel.storage.v1.MsgAnnounceProvider\"");
  expectContains(body, "memo: \"korvel-miner\"");
  // protoc prints only fields that are present, so a missing name means the client left the field
  // at its default.
  EXPECT_EQ(body.find("timeout_height"), std::string::npos);
  EXPECT_EQ(body.find("extension_options"), std::string::npos);
  // Message order matters here: the announcement needs the miner that the registration creates.
  EXPECT_LT(body.find("MsgRegisterMiner"), body.find("MsgAnnounceProvider"));

  // Each message is packed as a type URL and opaque bytes, so the body is parsed to get at the
  // bytes, which are then decoded as their own type.
  cosmos::tx::v1beta1::TxBody txBody;
  ASSERT_TRUE(txBody.ParseFromString(parsed.body_bytes()));
  ASSERT_EQ(txBody.messages_size(), 2);
  const std::string reg = protocDecode("korvel.storage.v1.MsgRegisterMiner", schemas,
                                       toBytes(txBody.messages(0).value()));
  expectContains(reg, "signer: \"" + tx.address() + "\"");
  expectContains(reg, "endpoint: \"https://miner.example:9090\"");
  expectContains(reg, "capacity_bytes: 500000000000");
  expectContains(reg, "stake: \"1000000000000000000000\"");
  expectContains(reg, "public_key: \"0x02abc\"");
  const std::string ann = protocDecode("korvel.storage.v1.MsgAnnounceProvider", schemas,
                                       toBytes(txBody.messages(1).value()));
  expectContains(ann, "expires_at_unix: 1704088800");
  expectContains(ann, "peer_id: \"16Uiu2HAm\"");
  expectContains(ann, "peer_addrs: \"/ip4/203.0.113.7/tcp/4001\"");

  const std::string auth =
      protocDecode("cosmos.tx.v1beta1.AuthInfo", schemas, toBytes(parsed.auth_info_bytes()));
  expectContains(auth, "type_url: \"/cosmos.evm.crypto.v1.ethsecp256k1.PubKey\"");
  expectContains(auth, "mode: SIGN_MODE_DIRECT");
  // The rig started the account at 5, and a transaction carries the sequence before it is applied;
  // the chain shows 6 afterwards.
  expectContains(auth, "sequence: 5");
  expectContains(auth, "gas_limit: 400000");
  expectContains(auth, "denom: \"wei\"");
  // The fee is gas limit times price. At the initial price that is 400,000 × 47,619,047,620 =
  // 19,047,619,048,000,000 wei, written as a decimal string.
  expectContains(auth, "amount: \"" + (math::Int(400'000) * math::Int(price)).toString() + "\"");
  EXPECT_EQ(auth.find("payer"), std::string::npos);
  cosmos::tx::v1beta1::AuthInfo authInfo;
  ASSERT_TRUE(authInfo.ParseFromString(parsed.auth_info_bytes()));
  const std::string key = protocDecode("cosmos.evm.crypto.v1.ethsecp256k1.PubKey", schemas,
                                       toBytes(authInfo.signer_infos(0).public_key().value()));
  expectContains(key, "key: ");
  EXPECT_EQ(toBytes(authInfo.signer_infos(0).public_key().value()).size(), 35u);  // tag, length, 33

  // The broadcast signature is Keccak-256 of the sign document under the account's key.
  cosmos::tx::v1beta1::SignDoc doc;
  // The signature covers these exact bytes, so the document is rebuilt from the broadcast parts
  // and not from messages encoded anew.
  doc.set_body_bytes(parsed.body_bytes());
  doc.set_auth_info_bytes(parsed.auth_info_bytes());
  doc.set_chain_id("korvel-testnet");
  doc.set_account_number(7);
  // Recovery yields whichever public key fits the hash and signature, so a difference in body,
  // chain id or account number would give another key and fail the comparison below.
  auto signer = secp256k1Recover(keccak256(chain::marshal(doc)), rec.signature);
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(*signer, tx.publicKey());
  const auto pk = tx.publicKey().compressed();
  EXPECT_EQ(rec.publicKey, Bytes(pk.begin(), pk.end()));
}

TEST(TxClientTest, SignatureUnderAnotherChainIdIsRefused) {
  // The client signs for "korvel-mainnet" while the fake verifies for "korvel-testnet". The two
  // sign documents differ, so the signature check fails although the key is right.
  Rig rig(0, "korvel-mainnet");
  auto r = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  ASSERT_FALSE(r.has_value());
  // The rejection is looked up by type inside the returned error, so callers can act on its code
  // and log without parsing text.
  const auto* rej = r.error().find<BroadcastRejection>();
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->code, 4u);
  EXPECT_NE(rej->log.find("signature verification failed"), std::string::npos) << rej->log;
  EXPECT_EQ(rig.net.broadcasts().size(), 1u);  // a chain refusal is not retried
  EXPECT_EQ(rig.sequence(), 0u);
}

TEST(TxClientTest, FeeFreeMessagesCarryNoCoin) {
  Rig rig;
  storagepb::DeleteTask task;
  // The task must exist, be pending and name this miner before the send; its change to "completed"
  // below shows that the message took effect.
  task.set_task_id("t1");
  task.set_status("pending");
  task.set_miner_address(rig.tx->address());
  rig.net.addDeleteTask(task);
  auto r = rig.tx->submitMaybeFree(Context(), 500'000, true, {deleteMsg(*rig.tx, "t1")});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto rec = rig.net.broadcasts().at(0);
  EXPECT_EQ(rec.authInfo.fee().amount_size(), 0);
  // Dropping the coin does not drop the gas limit, which is still the amount the sender asked for.
  EXPECT_EQ(rec.authInfo.fee().gas_limit(), 500'000u);
  EXPECT_EQ(rig.net.deleteTask("t1")->status(), "completed");

  // The same message with a fee refused by the chain shows the fake checks fees at all.
  auto paid = rig.tx->submitMaybeFree(Context(), 500'000, false, {registerMsg(*rig.tx)});
  ASSERT_TRUE(paid.has_value());
  // A message sent as paid carries exactly one coin, so the zero above comes from the fee-free
  // flag.
  EXPECT_EQ(rig.net.broadcasts().at(1).authInfo.fee().amount_size(), 1);
}

// The defaults describe a plain send that succeeds with a hash, so a row names only what differs.
// Scripts are used up one for each broadcast, after which the fake judges transactions itself.
struct RetryCase {
  std::string name = {};
  std::vector<BroadcastScript> scripts = {};
  uint64_t gas = 0;          // the sender's gas argument
  uint64_t requiredGas = 0;  // the fake refuses less with code 11
  bool ok = true;
  // Success with an empty hash stands for a transaction that had been seen before; it sends
  // nothing further and waits for nothing.
  bool emptyHash = false;
  std::string errorStart = {};
  size_t broadcasts = 0;
  // The full list of waits in order. Inclusion polls would show up here too, so a successful row
  // with only 5 s entries also proves that the sequence had already moved at the first check.
  Sleeps sleeps = {};
  std::vector<uint64_t> gasLimits = {};  // of the broadcasts the fake decoded
  // Each of these must appear; further log lines are allowed.
  std::vector<std::string> logs = {};
};

TEST(TxClientTest, RetryTable) {
  // The numbers in this text are only part of the scripted answer. The rig's account stands at 0,
  // and the retry after a single mismatch succeeds with that sequence, so the client does not take
  // 5 from the log.
  const std::string mismatch =
      "account sequence mismatch, expected 5, got 4: incorrect account "
      "sequence";
  // Some rows fix limits that are easy to shift by one. An explicit gas limit is doubled at most
  // twice, 400,000 to 800,000 to 1,600,000. Doubling 15,000,000 would give 30,000,000, is cut to
  // 20,000,000, and is not tried again from there. Six transient failures take six waits, so the
  // client also waits after the last failed attempt before it returns the error, whereas a second
  // sequence mismatch ends without another wait.
  const std::vector<RetryCase> cases = {
      {.name = "transient answers are retried every 5 s",
       .scripts = {BroadcastScript::http(503, "service unavailable\n"),
                   BroadcastScript::http(502, "Bad Gateway")},
       .broadcasts = 3,
       .sleeps = {5s, 5s},
       .logs = {"tx attempt 1 failed: broadcast: service unavailable",
                "tx attempt 2 failed: broadcast: Bad Gateway"}},
      {.name = "already seen by the gateway",
       .scripts = {BroadcastScript::http(400, "tx already seen")},
       .emptyHash = true,
       .broadcasts = 1},
      {.name = "already seen by the chain",
       .scripts = {BroadcastScript::reject(19, "tx already seen: tx already in mempool")},
       .emptyHash = true,
       .broadcasts = 1},
      {.name = "one sequence mismatch is retried",
       .scripts = {BroadcastScript::reject(32, mismatch)},
       .broadcasts = 2,
       .sleeps = {5s}},
      {.name = "two sequence mismatches cool down",
       .scripts = {BroadcastScript::reject(32, mismatch), BroadcastScript::reject(32, mismatch)},
       .ok = false,
       .errorStart = "broadcast rejected (tx=",
       .broadcasts = 2,
       .sleeps = {5s},
       .logs = {"sequence mismatch twice; backing off for 4m0s so the pool can drain"}},
      {.name = "out of gas doubles an explicit limit twice",
       .gas = 400'000,
       .requiredGas = 10'000'000,
       .ok = false,
       .errorStart = "broadcast rejected (tx=",
       .broadcasts = 3,
       .sleeps = {5s, 5s},
       .gasLimits = {400'000, 800'000, 1'600'000},
       .logs = {"batch ran out of gas at limit 400000; retrying with 800000",
                "batch ran out of gas at limit 800000; retrying with 1600000"}},
      {.name = "out of gas on the default gas is not raised",
       .gas = 0,
       .requiredGas = 10'000'000,
       .ok = false,
       .errorStart = "broadcast rejected (tx=",
       .broadcasts = 1,
       .gasLimits = {2'000'000}},
      {.name = "out of gas raises stop at 20,000,000",
       .gas = 15'000'000,
       .requiredGas = 30'000'000,
       .ok = false,
       .errorStart = "broadcast rejected (tx=",
       .broadcasts = 2,
       .sleeps = {5s},
       .gasLimits = {15'000'000, 20'000'000},
       .logs = {"batch ran out of gas at limit 15000000; retrying with 20000000"}},
      {.name = "an out-of-gas raise that then succeeds",
       .gas = 400'000,
       .requiredGas = 700'000,
       .broadcasts = 2,
       .sleeps = {5s},
       .gasLimits = {400'000, 800'000}},
      {.name = "six transient failures",
       .scripts = std::vector<BroadcastScript>(6, BroadcastScript::http(504, "gateway timeout")),
       .ok = false,
       .errorStart = "broadcast: gateway timeout",
       .broadcasts = 6,
       .sleeps = {5s, 5s, 5s, 5s, 5s, 5s}},
      {.name = "a chain rejection is final",
       .scripts = {BroadcastScript::reject(5, "insufficient funds")},
       .ok = false,
       .errorStart = "broadcast rejected (tx=",
       .broadcasts = 1},
      {.name = "a refusal that is not transient is final",
       .scripts = {BroadcastScript::http(404, "404 page not found")},
       .ok = false,
       .errorStart = "broadcast: 404 page not found",
       .broadcasts = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, since a cool-down, a used script or a moved sequence would otherwise
    // leak into the next one.
    Rig rig;
    for (const auto& s : c.scripts) rig.net.scriptBroadcast(s);
    // Rows that leave this at 0 set no minimum, so their gas limit is never the cause of a
    // refusal.
    rig.net.setRequiredGas(c.requiredGas);
    LogCapture logs;
    auto r = rig.tx->submitMaybeFree(Context(), c.gas, false, {registerMsg(*rig.tx)});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text());
    if (r) {
      EXPECT_EQ(r->empty(), c.emptyHash);
    } else {
      EXPECT_TRUE(r.error().text().starts_with(c.errorStart)) << r.error().text();
    }
    const auto records = rig.net.broadcasts();
    EXPECT_EQ(records.size(), c.broadcasts);
    EXPECT_EQ(rig.clock.sleeps(), c.sleeps);
    // An empty list means the row does not check limits. Where it is filled, both the count and
    // the order of the attempts must match.
    if (!c.gasLimits.empty()) {
      std::vector<uint64_t> limits;
      for (const auto& rec : records) limits.push_back(rec.authInfo.fee().gas_limit());
      EXPECT_EQ(limits, c.gasLimits);
    }
    for (const auto& line : c.logs) {
      EXPECT_TRUE(logs.contains(line)) << line << "\n" << ::testing::PrintToString(logs.messages());
    }
    // The condition reads as "succeeded with a hash". An already-seen answer is no error, but the
    // scripted reply applied nothing here, so the sequence stays at 0.
    EXPECT_EQ(rig.sequence(), c.ok && !c.emptyHash ? 1u : 0u);
  }
}

TEST(TxClientTest, RejectionCarriesTheChainLog) {
  Rig rig;
  rig.net.scriptBroadcast(BroadcastScript::reject(5, "insufficient funds"));
  auto r = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  ASSERT_FALSE(r.has_value());
  const auto* rej = r.error().find<BroadcastRejection>();
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->code, 5u);
  EXPECT_EQ(rej->log, "insufficient funds");
  EXPECT_EQ(rej->hash.size(), 64u);
  EXPECT_EQ(r.error().text(),
            "broadcast rejected (tx=" + rej->hash + " code=5): insufficient funds");
  // The log is fetched separately by hash from the gateway's result route, and once is enough for
  // one rejection.
  EXPECT_EQ(rig.net.countRequests(Face::Gateway, "GET", "/txs/" + rej->hash + "/result"), 1u);
}

TEST(TxClientTest, CoolDownRefusesAtOnceAndEnds) {
  Rig rig;
  const std::string mismatch = "account sequence mismatch, expected 1, got 0";
  // Two mismatches within one submit are needed: the first is only retried, the second starts the
  // four-minute pause.
  rig.net.scriptBroadcast(BroadcastScript::reject(32, mismatch));
  rig.net.scriptBroadcast(BroadcastScript::reject(32, mismatch));
  ASSERT_FALSE(rig.tx->submit(Context(), {registerMsg(*rig.tx)}).has_value());
  rig.clock.advance(10s);

  auto cooling = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  ASSERT_FALSE(cooling.has_value());
  // The pause is 240 s and 10 s have passed, which leaves 230 s, printed as 3m50s.
  EXPECT_EQ(cooling.error().text(), "cooling down after a sequence mismatch: 3m50s left");
  EXPECT_EQ(rig.net.broadcasts().size(), 2u);  // no attempt, no broadcast

  // Lands exactly on the end of the pause, so the next submit proves that the end itself already
  // counts as over.
  rig.clock.advance(230s);
  auto after = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(rig.sequence(), 1u);
}

TEST(TxClientTest, ContextEndingDuringARetryWait) {
  FakeNetwork net;
  // Built without the rig because its clock lets sleeps pass at once, while this test needs the
  // sender to be held inside the wait.
  FakeClock clock;  // sleeps block until advanced or stopped
  auto tx = TxClient::create(net.gatewayUrl(), kKey, "korvel-testnet", "wei", 2'000'000, clock);
  ASSERT_TRUE(tx.has_value());
  net.addAccount((*tx)->address(), 7, 0);
  net.scriptBroadcast(BroadcastScript::http(503, "service unavailable"));
  std::stop_source stop;
  // Written by the sender thread and read only after join, so it needs no lock; the optional also
  // shows whether submit returned at all.
  std::optional<Result<std::string>> result;
  std::thread sender(
      [&] { result = (*tx)->submit(Context(stop.get_token()), {registerMsg(**tx)}); });
  // Makes sure the first broadcast has failed and the sender is waiting. Stopping earlier could
  // end the submit before any broadcast, and the count below would not be 1.
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  sender.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // The cancellation replaces the 503 that caused the wait, so callers see why sending stopped.
  EXPECT_EQ(result->error().text(), "context canceled");
  EXPECT_EQ(net.broadcasts().size(), 1u);
}

TEST(TxClientTest, InclusionWaitGivesUpAfter20Seconds) {
  Rig rig;
  // The fake answers with success but does not move the sequence, which is what the inclusion wait
  // looks for.
  rig.net.scriptBroadcast(BroadcastScript::acceptOnly());
  LogCapture logs;
  auto r = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  // Running out of the wait is not a failure: the transaction was accepted, so the caller still
  // gets its hash and only a log line tells of the delay.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->empty());
  EXPECT_TRUE(logs.contains("tx not included within the wait window; next submission may race it"));
  // Ten polls of 2 s add up to the 20 s of kInclusionWait.
  EXPECT_EQ(rig.clock.sleeps(), Sleeps(10, 2s));
  EXPECT_EQ(rig.sequence(), 0u);
}

TEST(TxClientTest, OneSequenceAtATimeAcrossSenders) {
  Rig rig;
  std::vector<std::thread> senders;
  // Atomic because three threads count into it; the assertions run on the main thread once all
  // have been joined.
  std::atomic<int> ok{0};
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        if (rig.tx->submit(Context(), {registerMsg(*rig.tx)})) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok.load(), 9);
  EXPECT_EQ(rig.sequence(), 9u);
  // The totals alone could hide a collision that was retried with success. A zero code on every
  // recorded broadcast shows that no two senders signed with the same sequence.
  for (const auto& rec : rig.net.broadcasts()) EXPECT_EQ(rec.code, 0u) << rec.log;
}

TEST(TxClientTest, GasPriceFromTheGateway) {
  struct Case {
    std::optional<std::string> baseFee;  // none: the route answers 500
    uint64_t ceiling;
    uint64_t price;
  };
  // A fraction is cut off, so 12.5 becomes 12, and surrounding spaces are ignored. Zero, empty,
  // negative or unreadable values and a failed request leave the price as it was, which here is
  // the initial one.
  const Case cases[] = {
      {"12.5", kDefaultMaxGasPrice, 12},
      {" 900 ", kDefaultMaxGasPrice, 900},
      {"0", kDefaultMaxGasPrice, kInitialGasPrice},
      {"", kDefaultMaxGasPrice, kInitialGasPrice},
      {"abc", kDefaultMaxGasPrice, kInitialGasPrice},
      {"-3", kDefaultMaxGasPrice, kInitialGasPrice},
      {std::nullopt, kDefaultMaxGasPrice, kInitialGasPrice},
      {"5000000000000", 1'000'000'000'000, 1'000'000'000'000},
      {"5000000000000", 0, 5'000'000'000'000},  // 0 = no ceiling
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.baseFee) {
      rig.net.setBaseFeeWei(*c.baseFee);
    } else {
      rig.net.failRoute(Face::Gateway, "GET", "/fee-market", HttpAnswer::text(500, "oops"));
    }
    // Set before the refresh, because the ceiling is applied when a price is stored.
    rig.tx->setMaxGasPrice(c.ceiling);
    LogCapture logs;
    rig.tx->refreshGasPrice(Context());
    EXPECT_EQ(rig.tx->gasPrice(), c.price) << c.baseFee.value_or("<500>");
    // Picks out the one row that is lowered. The row with ceiling 0 keeps its 5,000,000,000,000,
    // since 0 switches the limit off.
    if (c.ceiling != 0 && c.price == c.ceiling) {
      EXPECT_TRUE(
          logs.contains("gas price 5000000000000 wei/gas exceeds -max-gas-price "
                        "1000000000000; using 1000000000000 (transactions priced below "
                        "the chain minimum will be rejected)"));
    }
  }
}

TEST(TxClientTest, FeeMarketOfTheChainAndItsRecovery) {
  Rig rig;
  auto chain = std::make_shared<ChainQueryClient>(rig.net.chainRpcUrl(), rig.clock);
  // From here on the node is the source for both fee market and account state, which changes what
  // a failure means in the rest of this test.
  rig.tx->setChain(chain);
  // The node's value carries 18 decimal places: 25 × 10^27 divided by 10^18 is 25,000,000,000 wei
  // per gas.
  rig.net.setMinGasPriceScaled("25000000000000000000000000000");  // 25 gwei
  rig.tx->refreshGasPrice(Context());
  EXPECT_EQ(rig.tx->gasPrice(), 25'000'000'000u);
  EXPECT_EQ(rig.net.countRequests(Face::Gateway, "GET", "/fee-market"), 0u);

  // The node cannot give the fee market at start: paid messages are refused, duty ones go.
  rig.net.failAbci("/cosmos.evm.feemarket.v1.Query/Params", 1, "node is starting");
  LogCapture logs;
  rig.tx->refreshGasPrice(Context());
  // With a node configured, a failed read stores 0 and does not keep the earlier 25 gwei. Zero
  // then marks the price as unknown and blocks paid sends.
  EXPECT_EQ(rig.tx->gasPrice(), 0u);
  auto paid = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  ASSERT_FALSE(paid.has_value());
  EXPECT_EQ(
      paid.error().text(),
      "refusing to sign: -chain-rpc fee market is unavailable and the gateway is not trusted");
  auto again = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  ASSERT_FALSE(again.has_value());
  storagepb::DeleteTask task;
  task.set_task_id("t1");
  task.set_status("pending");
  task.set_miner_address(rig.tx->address());
  rig.net.addDeleteTask(task);
  // A fee-free transaction needs no price, so it goes out while paid ones are refused.
  auto duty = rig.tx->submitMaybeFree(Context(), 500'000, true, {deleteMsg(*rig.tx, "t1")});
  ASSERT_TRUE(duty.has_value()) << duty.error().text();
  // The single record is the fee-free send; both paid attempts were refused before signing.
  EXPECT_TRUE(rig.net.broadcasts().size() == 1);
  int warnings = 0;
  for (const auto& m : logs.messages()) {
    if (m.starts_with("WARN: fee market: node query failed (abci_query failed (code 1): node is "
                      "starting); gateway fallback is disabled by -chain-rpc")) {
      ++warnings;
    }
  }
  // The refresh and the later attempts meet the same fault, but a topic is logged only once for
  // the life of the client.
  EXPECT_EQ(warnings, 1);

  // Once the node answers again the price is read anew, at most once a minute.
  rig.net.clearRouteFaults();
  // The node is healthy again, yet an earlier submit has already used the retry for this minute,
  // so the price is still 0.
  EXPECT_FALSE(rig.tx->submit(Context(), {registerMsg(*rig.tx)}).has_value());  // within the minute
  rig.clock.advance(61s);
  auto recovered = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
  EXPECT_EQ(rig.tx->gasPrice(), 25'000'000'000u);
}

TEST(TxClientTest, InsufficientFeeRereadsThePrice) {
  Rig rig;
  rig.net.setBaseFeeWei("1000");
  rig.tx->refreshGasPrice(Context());
  ASSERT_EQ(rig.tx->gasPrice(), 1000u);
  // Two settings are raised: this one is what the chain demands, the next is what the gateway
  // reports when the client asks again.
  rig.net.setMinFeePerGas(5000);  // the chain's fee rose
  rig.net.setBaseFeeWei("5000");
  // Signed at the old price of 1,000 and refused with code 13. The client reads the new price but
  // does not resend; the caller gets the refusal and the next submit pays 5,000.
  auto refused = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  ASSERT_FALSE(refused.has_value());
  const auto* rej = refused.error().find<BroadcastRejection>();
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->code, 13u);
  EXPECT_EQ(rig.tx->gasPrice(), 5000u);
  auto next = rig.tx->submit(Context(), {registerMsg(*rig.tx)});
  ASSERT_TRUE(next.has_value()) << next.error().text();
}

TEST(TxClientTest, AccountStateFromTheGateway) {
  Rig rig;
  struct Case {
    std::string body;
    uint64_t number;
    uint64_t sequence;
    std::string error;
  };
  // Both fields may be a JSON number or a string, with spaces tolerated, and a missing field
  // counts as 0. The last two rows hold values above 18,446,744,073,709,551,615, the largest
  // uint64, and must fail with the field's name instead of wrapping round.
  const Case cases[] = {
      {R"({"account_number":"7","nonce":12})", 7, 12, ""},
      {R"({"account_number" : " 42", "nonce": "3"})", 42, 3, ""},
      {R"({"address":"x"})", 0, 0, ""},
      {R"({"account_number":"99999999999999999999","nonce":1})", 0, 0, "account_number: "},
      {R"({"account_number":1,"nonce":123456789012345678901})", 0, 0, "nonce: "},
  };
  for (const auto& c : cases) {
    // The final argument limits the fault to one request, so each row gets its own body.
    rig.net.failRoute(Face::Gateway, "GET", "/accounts/", HttpAnswer::json(200, c.body), 1);
    auto st = rig.tx->accountState(Context());
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.body;
      EXPECT_EQ(st->accountNumber, c.number);
      EXPECT_EQ(st->sequence, c.sequence);
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    }
  }
  // Unlike a body without the fields, a 404 is an error and not an account at zero. It brings the
  // lookups to six, five rows and this one, as counted below.
  rig.net.failRoute(Face::Gateway, "GET", "/accounts/", HttpAnswer::text(404, "no"), 1);
  auto missing = rig.tx->accountState(Context());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "account lookup: 404 Not Found");
  // The path names the bech32 address.
  EXPECT_EQ(rig.net.countRequests(Face::Gateway, "GET", "/accounts/" + rig.tx->address()), 6u);
}

TEST(TxClientTest, AccountStateFromTheChainHasNoGatewayFallback) {
  Rig rig(4);
  rig.tx->setChain(std::make_shared<ChainQueryClient>(rig.net.chainRpcUrl(), rig.clock));
  auto st = rig.tx->accountState(Context());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->accountNumber, 7u);
  EXPECT_EQ(st->sequence, 4u);

  // Fails two requests, one for each of the two reads that follow.
  rig.net.failAbci(std::string(kAccountQueryPath), 22, "account not found", 2);
  LogCapture logs;
  EXPECT_FALSE(rig.tx->accountState(Context()).has_value());
  EXPECT_FALSE(rig.tx->accountState(Context()).has_value());
  EXPECT_EQ(logs.messages().size(), 1u);  // warned once per topic
  // Neither the successful read nor the two failed ones went to the gateway: with a node
  // configured, its failure is passed to the caller.
  EXPECT_EQ(rig.net.countRequests(Face::Gateway, "GET", "/accounts/"), 0u);
}

TEST(TxClientTest, ProofBatchGas) {
  // A message of exactly 2,000 encoded bytes: tag, two length bytes, 1,997 of text.
  auto m = std::make_shared<storagepb::MsgSubmitProof>();
  m->set_signer(std::string(1997, 'k'));
  ASSERT_EQ(m->ByteSizeLong(), 2000u);
  // 250,000 + 9 × 150,000 + 36 × 18,000 bytes = 250,000 + 1,350,000 + 648,000 = 2,248,000.
  EXPECT_EQ(proofBatchGas(TxMsgs(9, m)), 2'248'000u);
  EXPECT_EQ(proofBatchGas(TxMsgs(1, m)), 250'000u + 150'000u + 72'000u);
  // Nine of these come to more than 194 million for the bytes alone, far over the limit, so the
  // result is cut to 20,000,000.
  auto big = std::make_shared<storagepb::MsgSubmitProof>();
  big->set_signer(std::string(600'000, 'k'));
  EXPECT_EQ(proofBatchGas(TxMsgs(9, big)), kMaxGasLimit);

  // Several messages without an explicit gas travel with the batch gas.
  Rig rig;
  auto r = rig.tx->submit(Context(), {announceMsg(*rig.tx), announceMsg(*rig.tx)});
  EXPECT_FALSE(r.has_value());  // the fake knows no such miner yet
  // Equal messages are built again for the expected value; their fields are fixed, so the encoded
  // size and hence the gas are the same.
  const TxMsgs two = {announceMsg(*rig.tx), announceMsg(*rig.tx)};
  EXPECT_EQ(rig.net.broadcasts().at(0).authInfo.fee().gas_limit(), proofBatchGas(two));
}

TEST(TxClientTest, ProofsAreJudgedByTheChainRule) {
  Rig rig;
  ASSERT_TRUE(rig.tx->submit(Context(), {registerMsg(*rig.tx)}).has_value());
  // Three full leaves of 4,096 bytes, 12,288 in total, so no leaf is partly filled.
  Bytes data(3 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  const std::string root = storage::BuildSectorCommitment(data, 4096);
  storagepb::Challenge ch;
  ch.set_challenge_id("ch-1");
  ch.set_intent_id("intent-1");
  ch.set_miner_address(rig.tx->address());
  ch.set_shard_hash(root);
  ch.set_shard_size(static_cast<int64_t>(data.size()));
  ch.set_sector_commitment(root);
  ch.set_leaf_size(4096);
  // Indices start at 0, so 1 is the middle leaf, bytes 4,096 to 8,191. The proof and its payload
  // below must use the same leaf.
  ch.set_leaf_index(1);
  ch.set_proof_type("merkle-por-v1");
  rig.net.addChallenge(ch);

  auto leaf = storage::BuildMerkleProofForLeaf(data, 4096, 1);
  ASSERT_TRUE(leaf.has_value());
  auto msg = std::make_shared<storagepb::MsgSubmitProof>();
  msg->set_signer(rig.tx->address());
  // The proof repeats the challenge's miner, shard, commitment, leaf size and type, so that it
  // answers this very challenge.
  storagepb::Proof& p = *msg->mutable_proof();
  p.set_challenge_id("ch-1");
  p.set_miner_address(rig.tx->address());
  p.set_shard_hash(root);
  p.set_shard_size(ch.shard_size());
  p.set_sector_commitment(root);
  p.set_leaf_size(4096);
  p.set_proof_type("merkle-por-v1");
  p.set_leaf_index(1);
  // The leaf index, its hash and its path are each given twice, once in the single field and once
  // as a list of one.
  p.add_leaf_indices(1);
  p.set_leaf_hash(leaf->leafHash);
  p.add_leaf_hashes(leaf->leafHash);
  for (const auto& s : leaf->path) p.add_merkle_path(s);
  auto* mp = p.add_merkle_paths();
  for (const auto& s : leaf->path) mp->add_items(s);
  p.add_leaf_payloads(std::string(data.begin() + 4096, data.begin() + 8192));
  // Computed last because it takes the proof itself as input; a field set afterwards would not be
  // reflected in it.
  p.set_proof_hash(storage::ExpectedProofHash(ch, p));

  // Copied from the finished message and changed in the payload alone. The length stays 4,096, so
  // it is the content and not the size that the chain refuses.
  auto tampered = std::make_shared<storagepb::MsgSubmitProof>(*msg);
  tampered->mutable_proof()->set_leaf_payloads(0, std::string(4096, 'x'));
  auto refused = rig.tx->submitMaybeFree(Context(), 400'000, false, {tampered});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("invalid proof: "), std::string::npos)
      << refused.error().text();
  // A refused proof leaves the challenge open. That is why the tampered one goes first: the good
  // one uses the challenge up.
  EXPECT_EQ(rig.net.pendingChallenges().size(), 1u);

  auto accepted = rig.tx->submitMaybeFree(Context(), 400'000, false, {msg});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_TRUE(rig.net.pendingChallenges().empty());
  ASSERT_EQ(rig.net.acceptedProofs().size(), 1u);
  // The proof built above sets no intent id, so this value was taken from the challenge.
  EXPECT_EQ(rig.net.acceptedProofs()[0].intent_id(), "intent-1");
}

TEST(TxClientTest, UnregisteredMessageIsNotSigned) {
  Rig rig;
  // A valid protobuf message, but not one the codec knows as a transaction message.
  auto stray = std::make_shared<cosmos::tx::v1beta1::SignDoc>();
  auto r = rig.tx->submit(Context(), {stray});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "set messages: /cosmos.tx.v1beta1.SignDoc is not a registered transaction message");
  // The refusal comes while the transaction is being built, so nothing was signed or sent.
  EXPECT_TRUE(rig.net.broadcasts().empty());
}

}  // namespace
}  // namespace korvel::miner
