/*
 * Obtains the bytes a repair task asks for and hands them out only once they match the committed
 * size and hash. fetchRepairShard validates the task, then tries the shard store, the holders
 * listed in the gateway's grid, and a rebuild, moving on when a stage yields nothing. The two
 * network stages share segmentShards and fetchShardCopy, but check against different commitments:
 * a direct copy against the task, a rebuild's source shards against their own grid entries and its
 * result against the task. Failures travel as Result values whose text grows on the way up.
 */
#include "cmd/korvel-miner/repair/repair_acquire.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/intake/upload_intake.h"
#include "cmd/korvel-miner/repair/delete_tasks.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "util/files.h"
#include "util/trim.h"

namespace korvel::miner {

namespace {

bool blank(std::string_view s) { return trimAsciiSpace(s).empty(); }

// Built on first use and then shared by the sources that were given no relay client. The language
// guarantees that a local static is initialised once even when several threads arrive together.
const HttpClient& sharedRelayClient() {
  static const HttpClient client{std::chrono::milliseconds(kRepairFetchTimeout)};
  return client;
}

}  // namespace

Result<std::vector<SegmentShardView>> parseSegmentShards(std::string_view json) {
  try {
    const auto doc = nlohmann::json::parse(json);
    std::vector<SegmentShardView> out;
    if (!doc.is_object()) return fail("shard grid is not a JSON object");
    const auto it = doc.find("shards");
    // An absent or null "shards" counts as an empty grid, not as an error.
    if (it == doc.end() || it->is_null()) return out;
    // get throws if "shards" is not an array, and value throws if a present field has the wrong
    // type, so one malformed entry rejects the whole grid. A missing field just takes its default.
    for (const auto& e : it->get<std::vector<nlohmann::json>>()) {
      SegmentShardView v;
      v.segmentId = e.value("segment_id", int32_t{0});
      v.shardIndex = e.value("shard_index", int32_t{0});
      v.minerAddress = e.value("miner_address", std::string());
      v.endpoint = e.value("endpoint", std::string());
      v.shardHash = e.value("shard_hash", std::string());
      v.shardCid = e.value("shard_cid", std::string());
      v.shardSize = e.value("shard_size", int64_t{0});
      v.committed = e.value("committed", false);
      out.push_back(std::move(v));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<void> verifyRepairShard(std::string_view hash, int64_t size, BytesView data) {
  if (blank(hash)) return fail("repair shard has no hash commitment to verify against");
  // Also catches a grid entry that came without shard_size, which the parser turns into 0.
  if (size <= 0) return failf("repair shard commitment has no positive size (got {})", size);
  if (static_cast<int64_t>(data.size()) != size) {
    return failf("repair shard is {} bytes, commitment says {}", data.size(), size);
  }
  auto r = resolveShardHash(hash, data);
  if (!r) return fail(r.error());
  return {};
}

// Lower-casing comes before the prefix test so that "0X" is dropped too: " 0XAB12 " becomes
// "0XAB12", then "0xab12", then "ab12".
std::string relayShardKey(std::string_view hash) {
  std::string key(trimAsciiSpace(hash));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (key.starts_with("0x")) key.erase(0, 2);
  return key;
}

// The miner is held by reference and both clients by plain pointer, none of them owned, so they
// must outlive this object.
RepairShardSource::RepairShardSource(const Miner& miner, Reconstructor reconstruct,
                                     const GuardedClient* guarded, const HttpClient* relay)
    : miner_(miner), reconstruct_(std::move(reconstruct)), guarded_(guarded), relay_(relay) {}

Result<Bytes> RepairShardSource::fetchRepairShard(const Context& ctx,
                                                  const storage::v1::RepairTask& task) const {
  if (blank(task.intent_id())) return fail("repair task names no intent");
  if (blank(task.shard_hash())) return fail("repair task names no shard hash");
  if (task.shard_size() <= 0) {
    return failf("repair task names no positive shard size (got {})", task.shard_size());
  }
  // Both indexes are signed, and the rebuild later uses the shard index as a vector position. Its
  // upper bound depends on the erasure counts, so reconstructSegmentShard checks that.
  if (task.segment_index() < 0 || task.shard_index() < 0) {
    return failf("repair task has negative segment/shard index ({}/{})", task.segment_index(),
                 task.shard_index());
  }
  if (auto local = localRepairShard(task)) return std::move(*local);
  auto copy = fetchShardFromSources(ctx, task.intent_id(), task.segment_index(), task.shard_hash(),
                                    task.shard_size());
  if (copy) return std::move(*copy);
  auto rebuilt = reconstructSegmentShard(ctx, task);
  if (rebuilt) return std::move(*rebuilt);
  return fail(wrapf(rebuilt.error(), "direct copy failed ({}); reconstruction failed",
                    copy.error().message()));
}

// A missing, unreadable or damaged file yields nullopt rather than an error, so the caller simply
// goes on to the network. The size is compared first because that costs less than hashing.
std::optional<Bytes> RepairShardSource::localRepairShard(
    const storage::v1::RepairTask& task) const {
  const ShardStore store(miner_.shardDir());
  const std::string path = store.shardPath(task.intent_id(), task.shard_hash());
  if (path.empty()) return std::nullopt;
  auto data = readFile(path);
  if (!data) return std::nullopt;
  if (static_cast<int64_t>(data->size()) != task.shard_size()) return std::nullopt;
  if (!resolveShardHash(task.shard_hash(), *data)) return std::nullopt;
  return std::move(*data);
}

Result<std::vector<SegmentShardView>> RepairShardSource::segmentShards(const Context& ctx,
                                                                       const std::string& intentId,
                                                                       int32_t segmentIndex) const {
  const auto reply = miner_.get(
      ctx, fmt::format("/intents/{}/shards?segment_index={}", pathEscape(intentId), segmentIndex));
  // The order decides which failure is reported: no HTTP status at all, then a status other than
  // 200, then an error that came along with a 200. A 404 whose body also failed is thus reported
  // as HTTP 404.
  if (reply.error && reply.status == 0) {
    return fail(wrapf(*reply.error, "read shard grid for intent {}", intentId));
  }
  if (reply.status != 200)
    return failf("shard grid for intent {}: HTTP {}", intentId, reply.status);
  if (reply.error) return fail(wrapf(*reply.error, "read shard grid for intent {}", intentId));
  auto all = parseSegmentShards(reply.body);
  if (!all) return fail(wrapf(all.error(), "decode shard grid for intent {}", intentId));
  std::vector<SegmentShardView> out;
  for (auto& v : *all) {
    // The query already names the segment, but the answer may still list others, so it is filtered
    // again here with the grid's order kept.
    if (v.segmentId == segmentIndex) out.push_back(std::move(v));
  }
  return out;
}

// Checks neither size nor hash itself; fetchShardCopy verifies what comes back.
Result<Bytes> RepairShardSource::fetchShardDirect(const Context& ctx, const std::string& endpoint,
                                                  const std::string& intentId,
                                                  const std::string& hash) const {
  const Context c = ctx.withTimeout(kRepairFetchTimeout);
  return FetchShardHTTP(c, guarded_, endpoint, hash, "", intentId);
}

Result<Bytes> RepairShardSource::fetchShardRelay(const Context& ctx, const std::string& intentId,
                                                 const std::string& hash, int64_t size) const {
  if (size < 1) return failf("gateway relay: no positive size commitment for shard {}", hash);
  const HttpClient& client = relay_ != nullptr ? *relay_ : sharedRelayClient();
  const Context c = ctx.withTimeout(kRepairFetchTimeout);
  const std::string url = fmt::format("{}/shards/{}?intent={}", miner_.gateway(),
                                      pathEscape(relayShardKey(hash)), queryEscape(intentId));
  // Allowing one byte beyond the commitment makes an overlong body detectable: for 5000 bytes the
  // limit is 5001, and a body that reaches 5001 is refused below. A short body passes here and
  // fails in verifyRepairShard. The check for size < 1 above keeps a negative size out of this
  // cast.
  auto resp = client.get(c, url, static_cast<size_t>(size) + 1);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return failf("HTTP {}", resp->status);
  if (resp->bodyError) return fail(*resp->bodyError);
  if (static_cast<int64_t>(resp->body.size()) > size || resp->truncated) {
    return failf("returned more than the committed {} bytes", size);
  }
  return Bytes(resp->body.begin(), resp->body.end());
}

// Tries the holder's endpoint, then the relay, for the same hash and size. Wrong bytes from the
// holder count as a failed direct try, so the relay still gets its turn. An empty endpoint goes
// straight to the relay.
Result<Bytes> RepairShardSource::fetchShardCopy(const Context& ctx, const std::string& intentId,
                                                const std::string& endpoint,
                                                const std::string& hash, int64_t size) const {
  std::optional<Error> directErr;
  if (!endpoint.empty()) {
    auto direct = fetchShardDirect(ctx, endpoint, intentId, hash);
    if (direct) {
      if (auto v = verifyRepairShard(hash, size, *direct); v)
        return std::move(*direct);
      else
        directErr = v.error();
    } else {
      directErr = direct.error();
    }
  }
  auto relayed = fetchShardRelay(ctx, intentId, hash, size);
  if (relayed) {
    if (auto v = verifyRepairShard(hash, size, *relayed); !v) {
      return fail(wrap(v.error(), "gateway relay"));
    }
    return std::move(*relayed);
  }
  if (directErr) {
    return fail(wrapf(relayed.error(), "direct holder failed ({}); gateway relay failed",
                      directErr->message()));
  }
  return fail(wrap(relayed.error(), "gateway relay failed"));
}

// Entries are matched by hash alone, so a slot with another index but the same bytes will do. The
// caller's hash and size are passed on, not the entry's, so the grid cannot change what is
// accepted. Only the last holder's error is kept.
Result<Bytes> RepairShardSource::fetchShardFromSources(const Context& ctx,
                                                       const std::string& intentId,
                                                       int32_t segmentIndex,
                                                       const std::string& hash,
                                                       int64_t size) const {
  if (blank(hash)) return fail("no shard hash to fetch");
  auto grid = segmentShards(ctx, intentId, segmentIndex);
  if (!grid) return fail(grid.error());
  std::optional<Error> last;
  for (const auto& e : *grid) {
    if (!e.committed || blank(e.shardHash) || !sameShardHash(e.shardHash, hash)) continue;
    auto got = fetchShardCopy(ctx, intentId, e.endpoint, hash, size);
    if (got) return std::move(*got);
    last = got.error();
  }
  if (last) return fail(wrapf(*last, "no holder served shard {}", hash));
  return failf("no committed holder for shard {} in segment {} of intent {}", hash, segmentIndex,
               intentId);
}

// Without a chain client, an intent or an erasure record, the defaults 4 + 2 apply. A failed query
// is an error instead, since decoding with guessed counts could waste the fetches on a wrong
// rebuild.
Result<ErasureCounts> RepairShardSource::repairErasure(const Context& ctx,
                                                       const std::string& intentId) const {
  ErasureCounts counts{static_cast<int>(kRepairDefaultDataShards),
                       static_cast<int>(kRepairDefaultParityShards)};
  const auto& chain = miner_.chain();
  if (!chain) return counts;
  auto resp = chain->queryIntentWithRetry(ctx, intentId);
  if (!resp) return fail(wrapf(resp.error(), "read erasure policy for intent {}", intentId));
  if (!resp->has_intent() || !resp->intent().has_erasure()) return counts;
  const auto& e = resp->intent().erasure();
  // Each zero count falls back by itself: 6 + 0 becomes 6 + 2.
  if (e.data_shards() != 0) counts.data = static_cast<int>(e.data_shards());
  if (e.parity_shards() != 0) counts.parity = static_cast<int>(e.parity_shards());
  return counts;
}

Result<Bytes> RepairShardSource::reconstructSegmentShard(
    const Context& ctx, const storage::v1::RepairTask& task) const {
  auto counts = repairErasure(ctx, task.intent_id());
  if (!counts) return fail(counts.error());
  const int k = counts->data;
  const int m = counts->parity;
  // Widened before adding so that two large counts cannot overflow int. With 4 + 2, n is 6 and the
  // valid indexes are 0 to 5.
  const int64_t n = int64_t{k} + m;
  if (task.shard_index() >= n) {
    return failf("shard index {} is outside the {}-shard segment", task.shard_index(), n);
  }
  auto grid = segmentShards(ctx, task.intent_id(), task.segment_index());
  if (!grid) return fail(grid.error());
  std::vector<std::optional<Bytes>> shards(static_cast<size_t>(n));
  int gathered = 0;
  for (const auto& e : *grid) {
    // The range tests must stand before the lookup in shards, which relies on them. Skipping a
    // filled slot makes gathered count distinct shards, and the task's own slot stays empty for
    // the reconstructor to fill.
    if (!e.committed || e.shardIndex == task.shard_index() || blank(e.shardHash) ||
        e.shardIndex < 0 || e.shardIndex >= n || shards[static_cast<size_t>(e.shardIndex)]) {
      continue;
    }
    auto got = fetchShardCopy(ctx, task.intent_id(), e.endpoint, e.shardHash, e.shardSize);
    // The slot stays empty after a failure, so a later entry for the same index can still fill it.
    if (!got) continue;
    shards[static_cast<size_t>(e.shardIndex)] = std::move(*got);
    ++gathered;
  }
  if (gathered < k) {
    return failf("only {} of {} required source shards readable for segment {} of intent {}",
                 gathered, k, task.segment_index(), task.intent_id());
  }
  if (auto r = reconstruct_(shards, k, m); !r) {
    return fail(wrapf(r.error(), "reconstruct segment {} of intent {}", task.segment_index(),
                      task.intent_id()));
  }
  auto& rebuilt = shards[static_cast<size_t>(task.shard_index())];
  if (!rebuilt) return fail(Error("rebuilt shard failed verification: no shard rebuilt"));
  // The source shards were checked only against the grid, so this is the step that ties the result
  // to the task.
  if (auto v = verifyRepairShard(task.shard_hash(), task.shard_size(), *rebuilt); !v) {
    return fail(wrap(v.error(), "rebuilt shard failed verification"));
  }
  return std::move(*rebuilt);
}

}  // namespace korvel::miner
