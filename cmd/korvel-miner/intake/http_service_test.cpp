/*
 * Runs the miner's HTTP service end to end: requests go over loopback TCP to a listening server,
 * and the checks look at the answer, the files under the shard directory and the miner's counters.
 * An upload test sets the chain's intent for a shard first, then posts a JSON document that
 * carries the shard and a signed envelope with its own nonce, since a nonce is accepted once.
 * Cases about framing, slots and timeouts write raw bytes through Beast streams, because they need
 * control over when each part is sent. Counters can move after the client has its answer, so
 * several checks poll for them. The last two suites test address helpers without a server.
 */
#include "cmd/korvel-miner/intake/http_service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "legacysign/receipt.h"

namespace korvel::miner {
namespace {

using uploadtest::Fixture;
using uploadtest::kIntent;
using uploadtest::kOwnerKey;
using uploadtest::receiptFrom;
using uploadtest::request;
using uploadtest::shardBytes;

// Gives the suite its own name; port(), net, miner, server and dir are inherited from the fixture.
class HttpServiceTest : public Fixture {};

TEST_F(HttpServiceTest, AuthorizedUploadIsStoredSignedAndServedByteExact) {
  const Bytes data = shardBytes(10'000);
  // Must come before the upload: the miner compares the document with the chain's assignment for
  // the segment and shard.
  net.setIntent(chainIntent(data));
  const auto reply = request(port(), "POST", "/upload", document(data, envelope(data, 1)).dump());
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.headers.at("Content-Type"), "application/json");
  const auto j = reply.json();
  const std::string root = storage::ShardHash(data);
  EXPECT_EQ(j["shard_hash"], root);
  // For this shard both fields carry the same Merkle root. 10,000 bytes make three 4096-byte
  // leaves, the last one holding 1808 bytes.
  EXPECT_EQ(j["sector_commitment"], root);
  EXPECT_EQ(j["leaf_size"], 4096);
  EXPECT_EQ(j["user"], bech(kOwnerKey));  // a "0x" user becomes bech32
  EXPECT_EQ(j["miner_seal"], storage::MinerSeal(root, miner->address()));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The clock is read after the answer came back, so the expected half hour is compared with five
  // seconds of slack either way.
  EXPECT_NEAR(j["expires_at_unix"].get<int64_t>(), now + 1800, 5);
  const auto receipt = receiptFrom(j);
  EXPECT_TRUE(legacysign::VerifyReceipt(receipt).has_value());
  EXPECT_EQ(receipt.minerAddress, miner->addressHex());

  // All three spellings of the name must lead to the same stored bytes. These three downloads are
  // also what the served count of 3 below adds up from.
  for (const std::string& name : std::vector<std::string>{root + ".bin", root, "0x" + root}) {
    const auto got = request(port(), "GET", "/shards/" + name + "?intent=" + kIntent);
    ASSERT_EQ(got.status, 200) << name;
    EXPECT_EQ(got.headers.at("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got.body, std::string(data.begin(), data.end()));
  }
  EXPECT_EQ(miner->metrics().uploadsOK(), 1u);
  // The client may hold the whole body before the server has counted the download, so the count is
  // waited for. The name of 64 nines that follows is well formed, so its 404 is about the absent
  // shard and not about the form of the name.
  EXPECT_TRUE(uploadtest::eventually([&] { return miner->metrics().shardsServed() == 3u; }));
  // A missing shard is not served.
  const auto missing =
      request(port(), "GET", "/shards/" + std::string(64, '9') + "?intent=" + kIntent);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "shard unavailable\n");
  EXPECT_EQ(miner->metrics().shardsServed(), 3u);
}

// Bodies are read into buffers the miner reuses: a smaller shard after a larger one, and a
// document whose escapes send it through the plain decoder, must each be stored exactly as
// sent, under a receipt that names their own root and CID.
TEST_F(HttpServiceTest, ReusedBodyBuffersStoreEachShardExactly) {
  // One upload; escaped asks for a JSON escape in the body, which changes the decoder that reads
  // it.
  struct Case {
    Bytes data;
    bool escaped;
  };
  // The order matters: the largest shard goes first, so bytes it left in a reused buffer would
  // show up in a later, shorter one. The sizes also cover the leaf edges: 12305 bytes are three
  // full leaves and 17 bytes, 4096 is exactly one leaf, 9000 ends in a partial third leaf, and 100
  // is less than one leaf.
  const std::vector<Case> cases = {{shardBytes(3 * 4096 + 17, 3), false},
                                   {shardBytes(4096, 4), false},
                                   {shardBytes(9000, 5), true},
                                   {shardBytes(100, 6), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    net.setIntent(chainIntent(c.data));
    // The nonce is 100 plus the size, which gives 12405, 4196, 9100 and 200: all different, so no
    // case is refused as a replay. dump() writes no leading space, so position 1, used for the
    // insert below, is right behind the opening brace.
    std::string body = document(c.data, envelope(c.data, 100 + c.data.size())).dump();
    // "\/" is "/" to any JSON decoder; it keeps the long text from the quick path.
    if (c.escaped) body.insert(1, R"("note":"a\/b",)");
    const auto reply = request(port(), "POST", "/upload", body);
    ASSERT_EQ(reply.status, 201) << reply.body;
    const auto j = reply.json();
    const std::string root = storage::ShardHash(c.data);
    EXPECT_EQ(j["shard_hash"], root);
    EXPECT_EQ(j["shard_cid"], rawCIDForBytes(c.data));
    EXPECT_EQ(j["shard_size"], c.data.size());
    // Read back through a separate store object on the same directory, so the comparison is with
    // what reached the disk.
    const auto stored = ShardStore(miner->shardDir()).readShard(kIntent, root);
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    EXPECT_EQ(*stored, c.data);
  }
  // Idle bytes mean that buffers went back to the pool after use. Without this check the loop
  // could pass with no buffer ever being reused.
  EXPECT_GT(miner->shardBuffers()->idleBytes(), 0u);
}

TEST_F(HttpServiceTest, RefusedUploadsAnswerTheirTextAndLeaveNoFile) {
  const Bytes data = shardBytes(5000);
  net.setIntent(chainIntent(data));
  // The first envelope passes so that its second use is a replay.
  const auto first = envelope(data, 7);
  ASSERT_EQ(request(port(), "POST", "/upload", document(data, first).dump()).status, 201);
  // The accepted upload left a file and its intent directory. Both must go now, or the checks at
  // the end could not tell them from leftovers of the refused uploads.
  std::filesystem::remove_all(miner->shardDir() + "/" + kIntent);

  struct Case {
    std::string name;
    nlohmann::json doc;
    int status;
    std::string text;
  };
  // Each variant spoils one thing in an otherwise valid document and takes a fresh nonce from 8 to
  // 14, so that the check under test is the one that fails and not the replay check.
  auto wrongHash = document(data, envelope(data, 8));
  wrongHash["shard_hash"] = std::string(64, 'b');
  auto sha = document(data, envelope(data, 9));
  // The SHA-256 of the whole shard has the same form as a Merkle root, but the service recognises
  // it and answers with a text of its own instead of the general mismatch.
  sha["shard_hash"] = storage::HashBytes(data);
  // Validly formed but signed by another key. It stays out of the table because its error goes on
  // after a fixed beginning, and only that beginning is compared.
  auto stranger = document(
      data, envelope(data, 10, "2222222222222222222222222222222222222222222222222222222222222222"));
  auto badSig = document(data, envelope(data, 11));
  badSig["auth"]["signature"] = "0x1234";
  auto sizeMismatch = document(data, envelope(data, 12));
  // One less than the 5000 bytes that are really sent.
  sizeMismatch["shard_size"] = 4999;
  auto farAhead = document(data, envelope(data, 13, kOwnerKey, 3600));
  const std::vector<Case> cases = {
      {"wrong hash", wrongHash, 400,
       "shard hash mismatch: got " + std::string(64, 'b') +
           ", want the 4096-byte-leaf Merkle root " + storage::ShardHash(data)},
      {"plain sha256", sha, 400,
       "shard_hash must be the Merkle root of the shard's 4096-byte leaves (" +
           storage::ShardHash(data) + "), not sha256 of the whole shard"},
      {"replay", document(data, first), 400,
       "upload auth: upload authorization nonce 7 was already used by " + hexAddr(kOwnerKey)},
      {"missing auth", document(data, std::nullopt), 400,
       "upload auth: upload authorization is missing"},
      {"bad signature", badSig, 400, "upload auth: upload authorization header is malformed"},
      {"size mismatch", sizeMismatch, 400, "shard size mismatch"},
      {"too far ahead", farAhead, 400,
       "upload auth: upload authorization expires too far in the future"},
      {"bad base64",
       [&] {
         // An exclamation mark is outside the base64 alphabet, so decoding fails whatever the rest
         // of the document says.
         auto d = document(data, envelope(data, 14));
         d["data_base64"] = "!!";
         return d;
       }(),
       400, "invalid data_base64"},
  };
  for (const auto& c : cases) {
    const auto r = request(port(), "POST", "/upload", c.doc.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // value() yields an empty text when the answer has no error field, so such a case fails under
    // its own name instead of throwing.
    EXPECT_EQ(r.json().value("error", ""), c.text) << c.name;
  }
  // A stranger's signature is neither the owner nor an agent key.
  const auto r = request(port(), "POST", "/upload", stranger.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with("upload auth: read agent key "))
      << r.body;

  EXPECT_EQ(request(port(), "POST", "/upload", "{not json").json()["error"], "invalid JSON body");
  // Refused shards were written before their checks failed: nothing of them is left, not even
  // their intent's directory.
  EXPECT_EQ(filesUnderShards(), 0u);
  EXPECT_FALSE(std::filesystem::exists(miner->shardDir() + "/" + kIntent));
  // Eight table cases, the stranger's upload and the broken JSON make ten failures. The accepted
  // first upload is not among them.
  EXPECT_TRUE(
      uploadtest::eventually([&] { return miner->metrics().uploadsFailed() == cases.size() + 2; }));
}

TEST_F(HttpServiceTest, ShardOfAnotherMinerIsRefusedWithoutAskingTheGateway) {
  const Bytes data = shardBytes(3000);
  const std::string other =
      bech("3333333333333333333333333333333333333333333333333333333333333333");
  // The intent is for the same shard but assigns it to another address, so the assignment is the
  // only thing wrong with the upload.
  net.setIntent(chainIntent(data, other));
  const auto r = request(port(), "POST", "/upload", document(data, envelope(data, 1)).dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"],
            "chain assignment for segment 0 shard 0 belongs to " + other + ", not this miner");
  // The chain's assignment alone settles the refusal; the gateway must not be asked about an
  // intent that is not this miner's.
  EXPECT_EQ(net.countRequests(testing::Face::Gateway, "GET", "/intents/"), 0u);
  EXPECT_EQ(filesUnderShards(), 0u);
}

TEST_F(HttpServiceTest, LowDiskAnswers507BeforeTheBodyAndAFailedReservationToo) {
  // The guard's free-space probe reads this number, so the test can fill and empty the volume
  // without touching the real disk. It is shared because the probe inside the guard keeps using
  // it.
  auto free = std::make_shared<std::atomic<uint64_t>>(10);
  auto guard = std::make_shared<DiskGuard>(
      dir.path(), 1000, [free](const std::string&) -> Result<uint64_t> { return free->load(); });
  // Takes a reading from the probe: 10 bytes free against a reserve of 1000 is low.
  guard->sample();
  ASSERT_TRUE(guard->low());
  miner->setDisk(guard);
  const Bytes data = shardBytes(2000);
  net.setIntent(chainIntent(data));
  auto r = request(port(), "POST", "/upload", document(data, envelope(data, 1)).dump());
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.json()["error"], "data volume is nearly full; free up space and retry");
  EXPECT_EQ(r.json()["free_bytes"], 10);
  EXPECT_EQ(r.json()["reserve_bytes"], 1000);

  // Not low any more, but the shard does not fit above the reserve.
  free->store(2500);
  guard->sample();
  ASSERT_FALSE(guard->low());
  r = request(port(), "POST", "/upload", document(data, envelope(data, 2)).dump());
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(r.json()["error"], "data volume is nearly full; free up space and retry");
  // Both refusals share status and text; the missing figures show that this one came by the other
  // path.
  EXPECT_FALSE(r.json().contains("free_bytes"));
  EXPECT_EQ(filesUnderShards(), 0u);
}

TEST_F(HttpServiceTest, NinthConcurrentUploadIsAnswered429) {
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<beast::tcp_stream>> held;
  // Promises 1000 body bytes and sends 13, so the handler keeps its upload slot while it waits for
  // the rest.
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"intent_id\":";
  // As many as kUploadSlots; a change there must be followed here.
  for (int i = 0; i < 8; ++i) {
    auto s = std::make_unique<beast::tcp_stream>(ioc);
    s->connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port()));
    boost::asio::write(*s, boost::asio::buffer(head));
    held.push_back(std::move(s));
  }
  // Slots are taken on the server's side some time after the client's write returns, so the test
  // waits up to five seconds for all of them to be gone.
  for (int i = 0; i < 500 && server->freeUploadSlots() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server->freeUploadSlots(), 0u);
  const auto r = request(port(), "POST", "/upload", "{}");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["error"], "too many concurrent uploads; retry shortly");
  // The outcome is counted once the answer has left.
  for (int i = 0; i < 500 && miner->metrics().uploadsFailed() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Exactly one: the eight held uploads are still waiting for their bodies and have no outcome
  // yet.
  EXPECT_EQ(miner->metrics().uploadsFailed(), 1u);
  held.clear();  // the held uploads end with a broken body
  for (int i = 0; i < 500 && server->freeUploadSlots() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A broken body must give its slot back like a finished upload; a slot that leaked would lower
  // the upload capacity for as long as the server runs.
  EXPECT_EQ(server->freeUploadSlots(), 8u);
  EXPECT_EQ(filesUnderShards(), 0u);
}

// Shard bodies are read in large pieces fed to the parser: they must come out whole whether
// they arrive chunked, dribbled or followed by the next request, and a cut one is an EOF.
TEST_F(HttpServiceTest, UploadBodiesArriveWholeInAnyFraming) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  // Base64 turns these 3,145,745 bytes into 4,194,328 characters, so the request body is a little
  // over 4 MiB.
  const Bytes data = shardBytes(3 * 1024 * 1024 + 17);  // several read pieces
  net.setIntent(chainIntent(data));
  const std::string root = storage::ShardHash(data);
  boost::asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port()));
  beast::flat_buffer buf;
  // Reads one answer from the connection. The buffer lives outside the lambda because a read may
  // also take in the start of the next answer, which the next call then needs.
  auto answer = [&] {
    http::response_parser<http::string_body> p;
    p.body_limit(1 << 20);
    http::read(s, buf, p);
    return p.release();
  };

  // Chunked, with chunks of odd sizes.
  const std::string first = document(data, envelope(data, 1)).dump();
  std::string chunked = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes run 1, 10, 73, 514, 3601 and so on, so chunk borders fall at irregular places.
  // substr cuts the last piece to what is left, which is why the size line uses the piece's own
  // length and not n.
  for (size_t at = 0, n = 1; at < first.size(); at += n, n = n * 7 + 3) {
    const std::string piece = first.substr(at, n);
    chunked += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(chunked));
  auto r1 = answer();
  ASSERT_EQ(r1.result_int(), 201u) << r1.body();
  EXPECT_EQ(nlohmann::json::parse(r1.body())["shard_hash"], root);

  // On the same connection: a Content-Length body sent in small pieces with pauses, with the
  // next request right behind it in the last piece.
  const std::string second = document(data, envelope(data, 2)).dump();
  const std::string upload =
      fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", second.size()) +
      second;
  const std::string both = upload + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // The last 100 bytes of the upload are held back and sent together with the whole GET, so the
  // server can receive bytes beyond the body's end and must keep them for the next request.
  const size_t cut = upload.size() - 100;
  for (size_t at = 0; at < cut; at += 777'777) {
    boost::asio::write(s,
                       boost::asio::buffer(both.substr(at, std::min<size_t>(777'777, cut - at))));
    // The pause makes it likely that the pieces reach the server as separate reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  boost::asio::write(s, boost::asio::buffer(both.substr(cut)));
  // Answers come back in the order of the requests: first the upload's, then the health check's.
  auto r2 = answer();
  ASSERT_EQ(r2.result_int(), 201u) << r2.body();
  EXPECT_EQ(nlohmann::json::parse(r2.body())["shard_hash"], root);
  auto r3 = answer();
  EXPECT_EQ(r3.result_int(), 200u);
  EXPECT_EQ(nlohmann::json::parse(r3.body())["status"], "ok");
  // The same shard was uploaded twice and both count, since each document had its own nonce.
  EXPECT_EQ(miner->metrics().uploadsOK(), 2u);
  const auto got = request(port(), "GET", "/shards/" + root + "?intent=" + kIntent);
  EXPECT_EQ(got.body, std::string(data.begin(), data.end()));

  // A body that ends before its length.
  beast::tcp_stream t(ioc);
  t.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port()));
  const std::string part =
      fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", second.size()) +
      second.substr(0, 2'000'000);
  boost::asio::write(t, boost::asio::buffer(part));
  // Closes only the sending side: the server sees the stream end after 2,000,000 body bytes, while
  // the client can still read the answer.
  t.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  http::response_parser<http::string_body> p;
  beast::flat_buffer tb;
  http::read(t, tb, p);
  EXPECT_EQ(p.get().result_int(), 400u);
  EXPECT_EQ(nlohmann::json::parse(p.get().body())["error"], "unexpected EOF");
}

// On a kept-alive connection the wait for the next request may take the idle time, but its
// headers, once begun, get the header time like a first request's.
TEST_F(HttpServiceTest, KeptAliveConnectionsIdleLongButDribbledHeadersTimeOut) {
  namespace beast = boost::beast;
  using Clock = std::chrono::steady_clock;
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Sends one complete request and reads its whole answer. HTTP/1.1 keeps the connection open by
  // default, so the stream is left waiting for a next request.
  auto open = [&](beast::tcp_stream& s) {
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port()));
    boost::asio::write(s, boost::asio::buffer(health));
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(s, buf, res);
    return res.result_int();
  };
  boost::asio::io_context ioc;
  beast::tcp_stream idler(ioc), dribbler(ioc);
  ASSERT_EQ(open(idler), 200u);
  ASSERT_EQ(open(dribbler), 200u);

  // The dribbler starts its next request and stops: the connection ends after the header time.
  const auto start = Clock::now();
  std::thread dribble([&] {
    boost::asio::write(dribbler, boost::asio::buffer(std::string_view("GET /hea")));
    char c;
    beast::error_code ec;
    // Blocks until the server closes the connection or sends something. The error code takes the
    // expected close, which would otherwise be thrown.
    dribbler.socket().read_some(boost::asio::buffer(&c, 1), ec);
  });
  dribble.join();
  const auto closedAfter = Clock::now() - start;
  // With a header time of 10 seconds the close must come between 9 and 18 seconds. The idle time
  // of 60 seconds lies far outside, so a connection still on the idle timer fails here.
  EXPECT_GE(closedAfter, kHeaderReadTimeout - std::chrono::seconds(1));
  EXPECT_LT(closedAfter, kHeaderReadTimeout + std::chrono::seconds(8));

  // The idler waited as long without sending a byte: it is still served.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // About 11 seconds have passed since the idler's first answer, more than the header time but
  // well within the idle time.
  boost::asio::write(idler, boost::asio::buffer(health));
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::error_code ec;
  beast::http::read(idler, buf, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 200u);
}

TEST_F(HttpServiceTest, RoutesMethodsAndServiceHeaders) {
  struct Case {
    std::string method, target;
    int status;
  };
  // An unknown path is 404 and a known path with the wrong method is 405. A shard path with an
  // empty name counts as unknown.
  const std::vector<Case> cases = {
      {"GET", "/nothing", 404},        {"POST", "/status", 405},     {"GET", "/upload", 405},
      {"GET", "/health", 200},         {"HEAD", "/health", 200},     {"GET", "/-/version", 200},
      {"GET", "/-/capabilities", 200}, {"GET", "/identity", 200},    {"GET", "/metrics", 200},
      {"GET", "/shards/", 404},        {"DELETE", "/shards/x", 405},
  };
  for (const auto& c : cases) {
    auto r = request(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // Checked for every case, so refusals must carry the service headers as well.
    EXPECT_EQ(r.headers["X-Korvel-Service"], "korvel-miner") << c.target;
    EXPECT_EQ(r.headers["X-Korvel-Version"], "1.2.3") << c.target;
    EXPECT_EQ(r.headers["X-Korvel-API-Version"], "v1") << c.target;
    if (c.method == "HEAD") {
      EXPECT_TRUE(r.body.empty());
    }
  }
  EXPECT_EQ(request(port(), "GET", "/nothing").body, "404 page not found\n");

  const auto health = request(port(), "GET", "/health").json();
  EXPECT_EQ(health["miner"], miner->addressHex());
  EXPECT_EQ(health["chain_id"], net.chainId());
  const auto caps = request(port(), "GET", "/-/capabilities").json();
  // JSON arrays compare element by element, so the order of the features is part of the
  // expectation.
  EXPECT_EQ(caps["features"], nlohmann::json({"shard.upload.v1", "shard.fetch.v1", "status.v1",
                                              "identity.v1", "p2p.v1", "proof.v1"}));
  EXPECT_EQ(caps["endpoints"]["shard"], "/shards/{name}");
  const auto version = request(port(), "GET", "/-/version").json();
  EXPECT_EQ(version["commit"], "abc");
  EXPECT_EQ(version["build_time"], "now");
  EXPECT_EQ(version["os"], "linux");
  const auto id = request(port(), "GET", "/identity").json();
  EXPECT_EQ(id["public_key"], miner->pubKeyHex());
}

TEST_F(HttpServiceTest, StatusAndReachability) {
  // A private address does not count as a reachable endpoint, hence "none" below.
  miner->setEndpoint("http://192.168.1.5:9090");
  auto s = request(port(), "GET", "/status").json();
  EXPECT_EQ(s["reachability"], "none");
  EXPECT_TRUE(s["peer_addrs"].is_null());
  EXPECT_FALSE(s.contains("disk_free_bytes"));
  EXPECT_FALSE(s.contains("last_relay_ok_unix"));
  EXPECT_EQ(s["serving"], false);
  EXPECT_EQ(s["data_dir"], dir.path());

  // The first address is private. The second contains a public IP, but that belongs to the relay
  // in front of p2p-circuit, so the result is "relay" and not "direct".
  miner->setPeerInfo("12D3KooW", {"/ip4/10.0.0.1/tcp/4001",
                                  "/ip4/1.2.3.4/tcp/4001/p2p/QmRelay/p2p-circuit/p2p/12D3KooW"});
  s = request(port(), "GET", "/status").json();
  EXPECT_EQ(s["reachability"], "relay");
  EXPECT_TRUE(s.contains("last_relay_ok_unix"));
  EXPECT_EQ(s["serving"], true);
  // Replaces the earlier addresses; a public address without a relay part is enough for "direct".
  miner->setPeerInfo("12D3KooW", {"/ip4/8.8.8.8/tcp/4001"});
  EXPECT_EQ(request(port(), "GET", "/status").json()["reachability"], "direct");
}

TEST(DialablePeerAddr, Table) {
  // Loopback, private, link-local and unspecified addresses are refused, as is text without an IP
  // or DNS part. A DNS name is accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/ip4/8.8.8.8/tcp/1", true},
      {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip4/10.1.2.3/tcp/1", false},
      {"/ip4/169.254.1.1/tcp/1", false},
      {"/ip4/0.0.0.0/tcp/1", false},
      {"/ip6/::1/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},
      {"/ip6/2001:db8::1/tcp/1", true},
      {"/dns4/example.com/tcp/1", true},
      {"garbage", false},
      {"/tcp/1", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(dialablePeerAddr(addr), want) << addr;
}

TEST(UploaderIdentity, HostPart) {
  EXPECT_EQ(uploaderIdentity("1.2.3.4:5555"), "ip:1.2.3.4");
  // The brackets and the port are dropped, leaving "::1", so the prefix's colon makes three in a
  // row. An address without a port is taken whole.
  EXPECT_EQ(uploaderIdentity("[::1]:80"), "ip:::1");
  EXPECT_EQ(uploaderIdentity("somehost"), "ip:somehost");
  EXPECT_EQ(uploaderIdentity(""), "");
}

}  // namespace
}  // namespace korvel::miner
