/*
 * Plays a storage user against a running chain: it cuts a file into erasure-coded segments,
 * registers them as an intent, uploads the shards and settles the deal. createIntent keeps the
 * encoded shards in files_ under the new intent id, and uploadAll can serve only intents found
 * there. The receipts uploadAll returns go to commit, and finalize follows; store runs the four in
 * that order. Every transaction passes through send, which reports success only after reading the
 * transaction's result, so the next step can build on it. Queries go through chain_ and change
 * nothing.
 */
#include "testing/devnet_user/user_driver.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "cmd/korvel-miner/sidecar/curl_gateway_http.h"
#include "config/network_preset.h"
#include "crypto/sha256.h"
#include "erasure/coder.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "legacysign/committed_receipt_fixture.h"
#include "legacysign/receipt_json.h"
#include "util/hex.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/segment_path_fixture.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::testing {

namespace {

namespace v1 = ::korvel::storage::v1;
using nlohmann::json;

// The coder and the message of createIntent both take these counts, so the declared layout matches
// the shards that are made. The shard order is data 0 to 3, then parity 4 and 5.
constexpr int kDataShards = 4;
constexpr int kParityShards = 2;

}  // namespace

// An empty file is refused because the loop would yield no segment at all. maxSegmentBytes must be
// positive, since the offset advances by it.
Result<std::vector<SegmentShards>> encodeFile(BytesView file, int64_t maxSegmentBytes) {
  if (file.empty()) return fail("encode: the file is empty");
  auto coder = erasure::Coder::create(kDataShards, kParityShards);
  if (!coder) return fail(coder.error());
  std::vector<SegmentShards> out;
  // With a limit of 4 MiB, a file of 10 MiB gives segments of 4, 4 and 2 MiB; only the last can be
  // shorter.
  for (size_t off = 0; off < file.size(); off += static_cast<size_t>(maxSegmentBytes)) {
    const size_t len = std::min(file.size() - off, static_cast<size_t>(maxSegmentBytes));
    // Rounded up so that four shards hold the whole segment. For 10 bytes this is (10 + 3) / 4 =
    // 3, and the data shards carry 3, 3, 3 and 1 bytes; the rest of the last one stays zero.
    // seg.size keeps the true length.
    const size_t shardSize = (len + kDataShards - 1) / kDataShards;
    SegmentShards seg;
    seg.size = static_cast<int64_t>(len);
    for (int i = 0; i < kDataShards + kParityShards; ++i) seg.shards.emplace_back(shardSize, 0);
    for (int i = 0; i < kDataShards; ++i) {
      // The clamp matters for tiny segments. With 5 bytes the shard size is 2, and shard 3 would
      // start at 6; held at 5, it copies 0 bytes, where an unclamped len - from would wrap around
      // to a huge count.
      const size_t from = std::min(len, static_cast<size_t>(i) * shardSize);
      const size_t n = std::min(shardSize, len - from);
      std::copy_n(file.begin() + static_cast<ptrdiff_t>(off + from), n, seg.shards[i].begin());
    }
    // These views, and the parity spans below, point into seg.shards, so encode writes the parity
    // shards in place.
    std::vector<BytesView> data(seg.shards.begin(), seg.shards.begin() + kDataShards);
    std::vector<std::span<uint8_t>> parity;
    for (int i = kDataShards; i < kDataShards + kParityShards; ++i)
      parity.emplace_back(seg.shards[i]);
    if (auto r = coder->encode(data, parity); !r) return fail(r.error());
    // Hashing has to wait for encode, as the parity shards are all zero before it. The hashes keep
    // the shard order, which the root and the Merkle paths in uploadAll depend on.
    for (const auto& s : seg.shards) seg.hashes.push_back(storage::ShardHash(s));
    seg.root = storage::MerkleRoot(seg.hashes);
    out.push_back(std::move(seg));
  }
  return out;
}

// Builds the parts in order and returns the driver only when all of them exist. On an early return
// the half-built object is destroyed, which the destructor allows for.
Result<std::unique_ptr<UserDriver>> UserDriver::create(UserDriverOptions options,
                                                       const Secp256k1PrivateKey& key) {
  std::unique_ptr<UserDriver> d(new UserDriver());
  if (options.evmChainId == 0) options.evmChainId = config::ForChainID(options.chainId).evmChainID;
  auto tx = miner::TxClient::create(options.gateway, hexEncode(key.secretBytes()), options.chainId,
                                    options.denom, 2'000'000);
  if (!tx) return fail(wrap(tx.error(), "tx client"));
  d->tx_ = std::move(*tx);
  d->chain_ = std::make_shared<miner::ChainQueryClient>(options.chainRpc);
  d->tx_->setChain(d->chain_);
  d->tx_->refreshGasPrice(Context{});

  uploadclient::Options up;
  up.Gateway = options.gateway;
  up.ChainID = options.evmChainId;
  up.Key = key;
  // TCP port 0 lets the system pick a free port, so several drivers can run on one host.
  up.ListenAddr = "/ip4/127.0.0.1/tcp/0";
  up.Warmup = std::chrono::nanoseconds(-1);
  up.HTTPClient = std::make_shared<miner::CurlGatewayHttp>(
      std::make_shared<miner::HttpClient>(std::chrono::seconds(90)));
  up.DisableP2P = options.disableP2P;
  up.NoGatewayFallback = options.noGatewayFallback;
  auto client = uploadclient::Client::New(std::move(up));
  if (!client) return fail(wrap(client.error(), "upload client"));
  d->upload_ = std::move(*client);
  // Moved last, because the lines above still read from options.
  d->options_ = std::move(options);
  return d;
}

// upload_ is null when create failed before the upload client was made.
UserDriver::~UserDriver() {
  if (upload_) (void)upload_->Close();
}

// Works in two stages: submit yields the transaction hash, then the gateway is asked for the
// result under that hash. A failure in the second stage, such as a timeout, does not show that the
// message had no effect.
Result<void> UserDriver::send(const Context& ctx,
                              std::shared_ptr<const google::protobuf::Message> msg) {
  auto hash = tx_->submit(ctx, {std::move(msg)});
  if (!hash) return fail(hash.error());
  // The broadcast was admitted; the block's verdict is in the gateway's result.
  miner::HttpClient http(std::chrono::seconds(10));
  auto r = http.get(ctx, options_.gateway + "/txs/" + *hash + "/result", miner::kOneMiB);
  if (!r) return fail(wrap(r.error(), "tx result"));
  // Parsing with exceptions off turns bad JSON into a discarded value, which is_object rejects
  // along with any non-object answer.
  const json j = json::parse(r->body, nullptr, false);
  if (r->status != 200 || !j.is_object()) return failf("tx result: HTTP {}", r->status);
  // A missing "code" is read as 0, that is, as success.
  if (j.value("code", 0u) != 0) {
    return failf("tx {} failed (code {}): {}", *hash, j.value("code", 0u), j.value("log", ""));
  }
  return {};
}

// send gives back no intent id, so the id is found by comparing the user's intents before and
// after the transaction.
Result<std::string> UserDriver::createIntent(const Context& ctx, const std::string& fileName,
                                             BytesView file) {
  auto segments = encodeFile(file, options_.maxSegmentBytes);
  if (!segments) return fail(segments.error());
  auto m = std::make_shared<v1::MsgCreateIntent>();
  m->set_signer(address());
  m->set_file_name(fileName);
  m->set_file_size(static_cast<int64_t>(file.size()));
  // A file shorter than the limit declares its own length: 10 bytes give a segment size of 10,
  // while 10 MiB give the 4 MiB limit.
  m->set_segment_size(
      std::min<int64_t>(static_cast<int64_t>(file.size()), options_.maxSegmentBytes));
  // The file root is the plain SHA-256 of the whole file, not a Merkle root over the segment
  // roots.
  m->set_file_root(hexEncode(sha256(file)));
  // The segment index is the position in encodeFile's result; uploadAll uses the plan's segment
  // number to look up the same position.
  for (size_t i = 0; i < segments->size(); ++i) {
    const auto& s = (*segments)[i];
    m->add_segment_roots(s.root);
    auto* plan = m->add_segments();
    plan->set_index(static_cast<int32_t>(i));
    plan->set_size(s.size);
    plan->set_root(s.root);
    plan->set_data_shards(kDataShards);
    plan->set_parity_shards(kParityShards);
    for (const auto& h : s.hashes) plan->add_shard_hashes(h);
  }
  m->mutable_erasure()->set_data_shards(kDataShards);
  m->mutable_erasure()->set_parity_shards(kParityShards);
  m->mutable_policy()->set_duration_seconds(options_.durationSeconds);
  const std::string fileRoot = m->file_root();

  v1::QueryUserIntentsRequest req;
  req.set_user(address());
  auto before = chain_->abciQuery(ctx, "/korvel.storage.v1.Query/UserIntents", req);
  std::set<std::string> known;
  v1::QueryUserIntentsResponse listed;
  if (before && listed.ParseFromArray(before->data(), static_cast<int>(before->size()))) {
    for (const auto& i : listed.intents()) known.insert(i.intent_id());
  }
  if (auto r = send(ctx, m); !r) return fail(wrap(r.error(), "create intent"));
  auto after = chain_->abciQuery(ctx, "/korvel.storage.v1.Query/UserIntents", req);
  if (!after) return fail(wrap(after.error(), "list intents"));
  listed.Clear();
  if (!listed.ParseFromArray(after->data(), static_cast<int>(after->size()))) {
    return fail("list intents: undecodable answer");
  }
  for (const auto& i : listed.intents()) {
    // The root alone is not enough. If the same file was stored before, its older intent has the
    // same root but is in known, so the new one is picked.
    if (i.file_root() == fileRoot && !known.contains(i.intent_id())) {
      // From here the shards live in files_; uploadAll needs them and cannot rebuild them from the
      // intent id.
      files_[i.intent_id()] = std::move(*segments);
      return i.intent_id();
    }
  }
  return fail("create intent: the chain lists no new intent of this file");
}

// Uploads one shard after another and stops at the first failure. The receipts gathered until then
// are dropped, though those shards have already been sent.
Result<std::vector<v1::MinerReceipt>> UserDriver::uploadAll(const Context& ctx,
                                                            const std::string& intentId) {
  const auto* segments = shardsOf(intentId);
  if (segments == nullptr) return failf("upload: intent {} was not made here", intentId);
  auto plan = upload_->FetchPlan(ctx, intentId);
  if (!plan) return fail(plan.error());
  std::vector<v1::MinerReceipt> receipts;
  for (const auto& shard : plan->Shards) {
    const auto seg = static_cast<size_t>(shard.SegmentID);
    const auto idx = static_cast<size_t>(shard.ShardIndex);
    // The plan comes from outside, so its numbers are checked before they index the shards. A
    // negative number becomes huge in the cast and fails here too.
    if (seg >= segments->size() || idx >= (*segments)[seg].shards.size()) {
      return failf("upload: plan names shard {}/{} the file does not have", seg, idx);
    }
    auto done = upload_->UploadShard(ctx, *plan, shard, (*segments)[seg].shards[idx]);
    if (!done) return fail(wrap(done.error(), fmt::format("upload shard {}/{}", seg, idx)));
    auto receipt = legacysign::MinerReceiptFromJson(done->Receipt);
    if (!receipt) return fail(wrap(receipt.error(), fmt::format("receipt of {}/{}", seg, idx)));
    // The path is not signed: the uploader adds it so the chain can check the leaf.
    receipt->merklePath = storage::testing::segmentPath((*segments)[seg].hashes, idx);
    // The path must be set before this call, which turns the receipt into the protobuf form that
    // commit sends.
    receipts.push_back(legacysign::testing::committedOf(*receipt));
  }
  return receipts;
}

Result<void> UserDriver::commit(const Context& ctx, const std::string& intentId,
                                const std::vector<v1::MinerReceipt>& receipts) {
  auto m = std::make_shared<v1::MsgBatchCommit>();
  m->set_signer(address());
  m->set_intent_id(intentId);
  for (const auto& r : receipts) *m->add_receipts() = r;
  if (auto r = send(ctx, m); !r) return fail(wrap(r.error(), "batch commit"));
  return {};
}

Result<void> UserDriver::finalize(const Context& ctx, const std::string& intentId) {
  auto m = std::make_shared<v1::MsgFinalizeDeal>();
  m->set_signer(address());
  m->set_intent_id(intentId);
  if (auto r = send(ctx, m); !r) return fail(wrap(r.error(), "finalize"));
  return {};
}

Result<void> UserDriver::terminate(const Context& ctx, const std::string& intentId) {
  auto m = std::make_shared<v1::MsgTerminateDeal>();
  m->set_signer(address());
  m->set_intent_id(intentId);
  m->set_reason("user request");
  if (auto r = send(ctx, m); !r) return fail(wrap(r.error(), "terminate"));
  return {};
}

// Returns a copy as of this query; it does not follow later changes, so callers read again after a
// transaction.
Result<v1::Intent> UserDriver::readDeal(const Context& ctx, const std::string& intentId) const {
  auto r = chain_->queryIntent(ctx, intentId);
  if (!r) return fail(r.error());
  return r->intent();
}

// Stops at the first step that fails and undoes nothing: an intent already created stays on the
// chain without its id being returned.
Result<std::string> UserDriver::store(const Context& ctx, const std::string& fileName,
                                      BytesView file) {
  auto id = createIntent(ctx, fileName, file);
  if (!id) return id;
  auto receipts = uploadAll(ctx, *id);
  if (!receipts) return fail(receipts.error());
  if (auto r = commit(ctx, *id, *receipts); !r) return fail(r.error());
  if (auto r = finalize(ctx, *id); !r) return fail(r.error());
  return id;
}

Result<int> UserDriver::placeableMiners(const Context& ctx) const {
  auto raw = chain_->abciQuery(ctx, "/korvel.storage.v1.Query/Miners", v1::QueryMinersRequest{});
  if (!raw) return fail(wrap(raw.error(), "list miners"));
  v1::QueryMinersResponse listed;
  if (!listed.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    return fail("list miners: undecodable answer");
  }
  int n = 0;
  for (const auto& m : listed.miners()) {
    // Both conditions must hold: a miner that is routable but has never announced itself is not
    // counted.
    if (storage::MinerRoutable(m) && m.last_announced_at_unix() > 0) ++n;
  }
  return n;
}

// The pointer leads into files_ and stays valid while the driver lives and the entry is kept;
// adding other intents to the map does not move it. Null means this driver object did not create
// the intent.
const std::vector<SegmentShards>* UserDriver::shardsOf(const std::string& intentId) const {
  auto it = files_.find(intentId);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace korvel::testing
