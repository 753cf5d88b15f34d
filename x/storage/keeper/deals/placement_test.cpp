/*
 * Checks shard placement against a second, deliberately plain implementation of the same rules,
 * against hand-worked cases and against pinned results. The fixture writes each miner both to the
 * keeper's store and to an in-memory table; the reference reads the table, the real code reads the
 * store, and the two answers must agree down to the error text. Random tables cover mixtures of
 * defects, while the smaller tests isolate caps, machine grouping, the limited walk over the
 * records and weight sums beyond 64 bits. A change that breaks a pinned value changes where nodes
 * place shards.
 */
#include "x/storage/keeper/deals/placement.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "crypto/sha256.h"
#include "util/endian.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/candidate_walk.h"
#include "x/storage/keeper/deals/segment_placer.h"
#include "x/storage/keeper/deals/weighted_tree.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/miner_peer_id.h"

namespace korvel::storage {
namespace placement_test {

using testing::bech;
using ::testing::HasSubstr;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Miners' announce and suspension times below are set relative to this, so the boundary cases hit
// the exact second.
constexpr int64_t kNow = testing::kGenesisTime + 5;  // the fixture's open block
constexpr int64_t kTtl = 1200;                       // the default announce ttl

// Compressed keys of the secret scalars 1 and 2: miners reached through their peer record.
constexpr std::string_view kPeerKeys[] = {
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
    "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"};

// ---------------------------------------------------------------------------------------------
// The reference: the placement rules written out with plain loops over the records in key
// order, cumulative sums over the visible candidates and linear hiding.
namespace model {

using Table = std::map<Bytes, std::optional<v1::Miner>>;  // miner key -> record (none: garbage)

// Saturating sum: the test is rearranged to b > max - a so that it cannot overflow itself. Adding
// 5 to the maximum gives the maximum.
uint64_t add(uint64_t a, uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

// The first eight digest bytes read as a big-endian number.
uint64_t hash64(const std::string& text) {
  Hash256 d = sha256(asBytes(text));
  return loadBE64(d.data());
}

// Tests in a fixed order and counts only the first reason that applies. Unroutable and draining
// miners leave without being counted, and a full miner is counted twice, as live and as at
// capacity.
std::optional<AssignmentCandidate> candidate(const v1::Miner& m, const v1::Params& p,
                                             EligibilityCounts& c) {
  if (!MinerRoutable(m)) return std::nullopt;
  if (m.consecutive_failures() != 0) {
    c.proofFailureRun++;
    return std::nullopt;
  }
  const int64_t ttl = p.miner_announce_ttl_seconds();
  // An age of exactly the ttl still passes, as does an announce time ahead of the clock, whose age
  // is negative. A ttl of 0 switches the test off.
  if (ttl > 0 && (m.last_announced_at_unix() <= 0 || kNow - m.last_announced_at_unix() > ttl)) {
    c.noRecentAnnounce++;
    return std::nullopt;
  }
  // The suspension ends at its own timestamp: with an end equal to now the miner is eligible
  // again.
  if (m.delivery_suspend_until_unix() > 0 && kNow < m.delivery_suspend_until_unix()) {
    c.deliverySuspended++;
    return std::nullopt;
  }
  // Comes after the counted reasons, so a miner that is both draining and suspended is reported as
  // suspended.
  if (m.drain().active()) return std::nullopt;
  // Counted before the weight is known. The cap rule depends on this number, so full miners have
  // to be part of it.
  c.live++;
  const uint64_t w = AssignmentWeightBytes(m, p);
  if (w == 0) {
    c.atCapacity++;
    return std::nullopt;
  }
  return AssignmentCandidate{m.miner_address(), w, MinerCorrelationKey(m)};
}

// Walks the records as a ring from the intent's seek key until the window is full or the
// examination limit is reached, and falls back to the whole table when a walk cut short found
// fewer than three candidates.
CandidateSet candidates(const Table& table, const v1::Params& p, const std::string& intentId,
                        int64_t slots) {
  // Adding 63 rounds the division up: 6 slots give 69 / 64 = 1, which is then raised to the
  // minimum of 512. The slot counts used with the reference are far too small for the addition to
  // overflow.
  int64_t window = (std::max<int64_t>(slots, 0) + 63) / 64;
  window = std::min<int64_t>(std::max<int64_t>(window, 512), 2048);
  const Hash256 d = sha256(asBytes("korvel-assignment-v8|window|" + intentId));
  Bytes seek{0x02};
  append(seek, asBytes(chain::accAddressToBech32(BytesView(d.data(), 20))));

  std::vector<const std::optional<v1::Miner>*> ring;
  // Keys from the seek key on come first, then the smaller ones, so every record occurs exactly
  // once.
  for (const auto& [key, rec] : table) {
    if (key >= seek) ring.push_back(&rec);
  }
  for (const auto& [key, rec] : table) {
    if (key < seek) ring.push_back(&rec);
  }
  CandidateSet out;
  bool completed = true;
  int64_t examined = 0;
  for (const auto* rec : ring) {
    // Counted before the record is looked at, so an undecodable one uses up a look as well. With a
    // window of 512 the walk ends after 2048 looks.
    examined++;
    if (rec->has_value()) {
      if (auto c = candidate(**rec, p, out.counts)) out.candidates.push_back(*c);
      if (static_cast<int64_t>(out.candidates.size()) == window) {
        completed = false;
        break;
      }
    }
    // A table of exactly this size is marked as cut short although nothing was left to see. The
    // fallback then reads the same records again and arrives at the same set.
    if (examined == 4 * window) {
      completed = false;
      break;
    }
  }
  if (!completed && out.candidates.size() < 3) {
    // The counts must be cleared along with the candidates, or records from the walk would be
    // counted a second time.
    out = {};
    for (const auto& [key, rec] : table) {
      if (!rec) continue;
      if (auto c = candidate(*rec, p, out.counts)) out.candidates.push_back(*c);
    }
  }
  // Ring order depends on the intent. Later steps add up weights by position, so the list needs
  // one fixed order, that of the address text.
  std::stable_sort(out.candidates.begin(), out.candidates.end(),
                   [](const auto& a, const auto& b) { return a.address < b.address; });
  return out;
}

struct Placement {
  std::vector<std::string> miners;  // per slot, segment-major
  std::string error;                // the whole error text when placement fails
};

// Fills the segments independently: holdings and hidden marks start at zero in each, so a cap
// limits what a miner holds of one segment, not of the whole intent.
Placement place(const Table& table, const v1::Params& p, const std::string& intentId,
                int64_t segments, int64_t shards, int64_t data) {
  const CandidateSet set = candidates(table, p, intentId, segments * shards);
  const auto& cands = set.candidates;
  const EligibilityCounts& c = set.counts;
  const int64_t n = static_cast<int64_t>(cands.size());
  if (n == 0) {
    return {{},
            fmt::format("no active miner with free capacity for shard assignment (usable active "
                        "miners: {}, at capacity: {}, in proof-failure run: {}, no recent "
                        "announce: {}, delivery-suspended: {}): miner not found",
                        c.live, c.atCapacity, c.proofFailureRun, c.noRecentAnnounce,
                        c.deliverySuspended)};
  }
  Placement out;
  for (int64_t s = 0; s < segments; ++s) {
    // A miner may hold as many shards as the code can lose, at least one: 6 shards with 4 data
    // give 2, and 6 with 6 give 1.
    int64_t cap = std::min(shards, std::max<int64_t>(shards - data, 1));
    // With fewer than three live miners the cap is raised to the rounded-up even share, so that
    // the segment fits at all: 6 shards over 2 candidates give (6 + 1) / 2 = 3.
    if (c.live < 3) cap = std::min(shards, std::max(cap, (shards + n - 1) / n));
    std::vector<int64_t> count(n, 0);
    std::vector<bool> hidden(n, false);
    // Weighted pick: the hash is reduced modulo the visible weight, and the first candidate whose
    // running sum exceeds the remainder wins. With weights 5 and 7, remainder 4 takes the first
    // and remainder 5 the second.
    auto pick = [&](int64_t k, int attempt) -> int64_t {
      const uint64_t u =
          hash64(fmt::format("korvel-assignment-v8|spread|{}|{}|{}|{}", intentId, s, k, attempt));
      uint64_t total = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (!hidden[i]) total = add(total, cands[i].weight);
      }
      // Nothing visible to choose from; leaving here also avoids a modulo by zero.
      if (total == 0) return -1;
      uint64_t run = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (hidden[i]) continue;
        run = add(run, cands[i].weight);
        if (run > u % total) return i;
      }
      return -1;
    };
    // Does not simply unhide: a candidate that has reached its cap must stay hidden after the
    // temporary exclusions are lifted.
    auto reveal = [&](int64_t i) { hidden[i] = count[i] >= cap; };
    auto take = [&](int64_t i) {
      count[i]++;
      if (count[i] >= cap) hidden[i] = true;
    };
    // The number of different miners the first data shards must reach: three, or fewer when there
    // are fewer candidates or data shards.
    const int64_t target = std::min({n, data, int64_t{3}});
    std::vector<int64_t> picked;
    std::set<std::string> used;
    std::vector<int64_t> row;
    bool failed = false;
    for (int64_t k = 0; k < data && !failed; ++k) {
      const bool spread = static_cast<int64_t>(picked.size()) < target;
      std::vector<int64_t> corr;
      if (spread) {
        // While spreading, miners already picked are hidden, and so are others that share a
        // machine key with one of them. Only the latter go into corr, because that is the
        // exclusion that may be given up.
        for (int64_t i : picked) hidden[i] = true;
        for (int64_t i = 0; i < n; ++i) {
          if (!hidden[i] && used.contains(cands[i].correlation)) {
            hidden[i] = true;
            corr.push_back(i);
          }
        }
      }
      int64_t i = pick(k, 0);
      // The shared machine key ruled out everyone left. The key is dropped and the same hash tried
      // again, while the miners already picked stay hidden.
      if (i < 0 && !corr.empty()) {
        for (int64_t j : corr) reveal(j);
        corr.clear();
        i = pick(k, 0);
      }
      // Restored before the pick is recorded, so that take can hide the new miner again if this
      // shard brings it to its cap.
      if (spread) {
        for (int64_t j : corr) reveal(j);
        for (int64_t j : picked) reveal(j);
      }
      if (i < 0) {
        failed = true;
        break;
      }
      row.push_back(i);
      take(i);
      if (std::find(picked.begin(), picked.end(), i) == picked.end()) {
        picked.push_back(i);
        // An empty key means the machine is unknown. Recording it would make all miners without a
        // key exclude one another.
        if (!cands[i].correlation.empty()) used.insert(cands[i].correlation);
      }
    }
    // The remaining shards are not spread: plain weighted picks under the cap, with attempt number
    // 1 in the hash input where data shards have 0.
    for (int64_t k = data; k < shards && !failed; ++k) {
      const int64_t i = pick(k, 1);
      if (i < 0) {
        failed = true;
        break;
      }
      row.push_back(i);
      take(i);
    }
    // The first segment that cannot be filled fails the intent, and miners chosen for earlier
    // segments are thrown away.
    if (failed) {
      return {{},
              fmt::format("not enough distinct miner capacity to place segment {} within the "
                          "per-miner shard cap {} (usable miners: {}, live routable: {}, in "
                          "proof-failure run: {}, no recent announce: {}, delivery-suspended: "
                          "{}): miner not found",
                          s, cap, n, c.live, c.proofFailureRun, c.noRecentAnnounce,
                          c.deliverySuspended)};
    }
    for (int64_t i : row) out.miners.push_back(cands[i].address);
  }
  return out;
}

}  // namespace model

// ---------------------------------------------------------------------------------------------

// A miner that takes shards: routable at https://<host>, announced now.
v1::Miner liveMiner(const std::string& address, uint64_t capacity, const std::string& host) {
  v1::Miner m = testing::activeMiner(address);
  m.set_capacity_bytes(capacity);
  m.set_endpoint("https://" + host + ":7400");
  m.set_last_announced_at_unix(kNow);
  return m;
}

// Keeps table_ in step with the store. Tests must add miners through the helpers below; a record
// written to the store alone would be unknown to the reference.
class PlacementTest : public testing::KeeperTest {
 protected:
  v1::Params params() {
    auto p = k().GetParams(ctx());
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(v1::Params{});
  }
  void add(const v1::Miner& m) {
    putMiner(m);
    table_[minerKey(m.miner_address())] = m;
  }
  // A record under the miner prefix that does not decode.
  void addGarbage(const std::string& address) {
    kv().set(minerKey(address), Bytes{0x0a, 0x05, 0x01});
    // The table keeps an entry without a miner, since the reference still has to count the record
    // as examined.
    table_[minerKey(address)] = std::nullopt;
  }
  std::vector<std::string> minersOf(const std::vector<v1::StorageAssignment>& placed) {
    std::vector<std::string> out;
    for (const auto& a : placed) out.push_back(a.miner_address());
    return out;
  }
  // Compares one placement with the reference; returns the reference's result.
  model::Placement expectModel(const std::string& intentId, int64_t segments, int64_t shards,
                               int64_t data) {
    SCOPED_TRACE(fmt::format("{} {}x{}/{}", intentId, segments, shards, data));
    // The reference runs first, and its outcome decides what to demand: the complete error text,
    // or the same miner in every slot.
    const model::Placement want = model::place(table_, params(), intentId, segments, shards, data);
    auto got = ComputeAssignments(k(), ctx(), intentId, segments, shards, data);
    if (!want.error.empty()) {
      EXPECT_FALSE(got.has_value());
      if (!got) {
        EXPECT_EQ(got.error().text(), want.error);
        EXPECT_TRUE(got.error().is(ErrMinerNotFound));
      }
      return want;
    }
    EXPECT_TRUE(got.has_value()) << got.error().text();
    if (!got) return want;
    EXPECT_EQ(minersOf(*got), want.miners);
    for (size_t i = 0; i < got->size(); ++i) {
      // Slots run segment by segment. With 6 shards, slot 8 is segment 1, shard 2.
      EXPECT_EQ((*got)[i].segment_index(), static_cast<int64_t>(i) / shards);
      EXPECT_EQ((*got)[i].shard_index(), static_cast<int64_t>(i) % shards);
    }
    return want;
  }

  model::Table table_;
};

// ---------------------------------------------------------------------------------------------
// Random miner tables against the reference.

struct TableRecipe {
  uint64_t seed;
  int records;
  double clean;  // share of miners with no defect
  int hosts;     // distinct endpoint hosts among the routable ones
  bool huge;     // capacities near 2^63, so that weight sums pass 64 bits
};

// GoogleTest finds this by argument lookup and uses it to show the parameter of a failing test.
void PrintTo(const TableRecipe& s, std::ostream* os) {
  *os << "seed " << s.seed << ", " << s.records << " records";
}

class PlacementModelTest : public PlacementTest, public ::testing::WithParamInterface<TableRecipe> {
 protected:
  // All choices come from one generator, so adding or moving a draw changes everything after it
  // for that seed. The standard leaves the exact output of distributions to the library, so tables
  // may differ between platforms; the comparison still holds because both sides see the same
  // table.
  void fill(const TableRecipe& recipe) {
    std::mt19937_64 rng(recipe.seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    // Needs n of at least 1, as n - 1 would wrap for 0. That is why several callers below add 1.
    auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    for (int r = 0; r < recipe.records; ++r) {
      Bytes raw(20);
      for (auto& b : raw) b = static_cast<uint8_t>(below(256));
      const std::string address = chain::accAddressToBech32(raw);
      if (chance(0.02)) {
        addGarbage(address);
        continue;
      }
      uint64_t capacity;
      // The default branch is reached only for huge recipes, and there for half of the draws.
      switch (below(recipe.huge ? 8 : 4)) {
        case 0:
          capacity = 0;
          break;
        case 1:
          capacity = 1 + below(1000);
          break;
        case 2:
          capacity = 1 + below(1ull << 40);
          break;
        case 3:
          capacity = 1ull << 40;
          break;
        default:
          // Between 2^62 and 2^63 - 1, so four such miners with nothing stored already sum to 2^64
          // or more.
          capacity = (1ull << 62) + below(1ull << 62);
          break;
      }
      v1::Miner m = liveMiner(address, capacity, fmt::format("h{}.example", below(recipe.hosts)));
      // Goes up to a quarter beyond the capacity, so that overfull miners occur too. A miner with
      // capacity 0 gets 0 to 2 used bytes.
      if (chance(0.3)) m.set_used_bytes(below(capacity == 0 ? 3 : capacity + capacity / 4 + 1));
      if (chance(0.2)) m.set_reserved_bytes(below(capacity / 2 + 1));
      if (chance(0.05)) m.set_capacity_penalty_bytes(capacity);
      if (chance(0.1)) m.set_stake("1000000000000000000");  // backs 10^9 bytes
      if (chance(0.08)) {
        // Reached through its peer record; grouped by the first IP of its addresses.
        m.clear_endpoint();
        m.set_public_key(std::string(kPeerKeys[below(2)]));
        m.set_peer_id(*PeerIDForPublicKey(m.public_key()));
        m.add_peer_addrs("/dns4/relay.example/tcp/4001");
        m.add_peer_addrs(fmt::format("/ip4/198.51.100.{}/tcp/4001", below(recipe.hosts)));
      }
      // Boundary values that still leave the miner eligible.
      if (chance(0.05)) m.set_last_announced_at_unix(kNow - kTtl);
      if (chance(0.05)) m.set_last_announced_at_unix(kNow + 30);
      if (chance(0.05)) m.set_delivery_suspend_until_unix(kNow);
      if (chance(0.05)) m.set_delivery_suspend_until_unix(kNow - 60);
      // Applied last, so that a defect overrides the harmless boundary values set just before it.
      if (!chance(recipe.clean)) {
        switch (below(9)) {
          case 0:
            m.set_status(std::string(below(2) ? kMinerDegraded : kMinerExiting));
            break;
          case 1:
            m.set_endpoint(below(2) ? "" : "http://127.0.0.1:7400");
            // The peer id has to go as well, or the miner could still be reached through its peer
            // record in spite of the bad endpoint.
            m.clear_peer_id();
            break;
          case 2:
            m.set_consecutive_failures(1 + below(5));
            break;
          case 3:
            m.set_last_announced_at_unix(below(2) ? 0 : kNow - kTtl - 1);
            break;
          case 4:
            m.set_delivery_suspend_until_unix(kNow + 1 + below(100));
            break;
          case 5:
            m.mutable_drain()->set_active(true);
            break;
          case 6:
            // A miner with capacity 0 gets one used byte, because with nothing stored it would
            // still be a candidate.
            m.set_used_bytes(capacity == 0 ? 1 : capacity);
            break;
          case 7:  // several defects: the first in test order is the one counted
            m.set_consecutive_failures(2);
            m.set_last_announced_at_unix(0);
            m.set_delivery_suspend_until_unix(kNow + 10);
            break;
          default:
            // Stale and draining at once: counted for the announce, since draining is tested last.
            m.set_last_announced_at_unix(0);
            m.mutable_drain()->set_active(true);
            break;
        }
      }
      add(m);
    }
  }
};

// Tries 8 shapes with 3 intent ids each on every table. The shapes include a single shard,
// segments without parity and segments with one data shard, which reach the smallest and largest
// caps.
TEST_P(PlacementModelTest, EveryPickMatchesTheReference) {
  const TableRecipe& recipe = GetParam();
  fill(recipe);
  struct Shape {
    int64_t segments, shards, data;
  };
  const Shape shapes[] = {{1, 6, 4}, {40, 6, 4}, {7, 3, 2}, {5, 10, 6},
                          {3, 1, 1}, {4, 2, 1},  {2, 8, 8}, {20, 5, 1}};
  int placed = 0;
  for (const Shape& shape : shapes) {
    for (int id = 0; id < 3; ++id) {
      const std::string intentId = fmt::format("intent_{}_{}_{}", recipe.seed, shape.segments, id);
      if (expectModel(intentId, shape.segments, shape.shards, shape.data).error.empty()) ++placed;
      // Stops at the first mismatch, which would otherwise be followed by many of the same kind.
      if (HasFailure()) return;
    }
  }
  // Every table gives some placements; the error paths are compared as well.
  EXPECT_GT(placed, 0);
}

TEST_P(PlacementModelTest, CandidateSetMatchesTheReference) {
  fill(GetParam());
  // These slot counts give windows of 512, 1024 and 2048 candidates.
  for (int64_t slots : {6, 65536, 131072}) {
    const std::string intentId = fmt::format("intent_cands_{}", slots);
    const CandidateSet want = model::candidates(table_, params(), intentId, slots);
    auto got = assignmentCandidates(k(), ctx(), intentId, slots);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->candidates, want.candidates) << slots;
    EXPECT_EQ(got->counts, want.counts) << slots;
  }
}

// Sizes run from one record to 2300. The large tables matter for the walk: more than 2048 records
// are needed before a window of 512 can reach its examination limit. The name function gives each
// table a test name such as seed13.
INSTANTIATE_TEST_SUITE_P(
    Tables, PlacementModelTest,
    ::testing::Values(TableRecipe{1, 3, 1.0, 3, false}, TableRecipe{2, 4, 0.8, 2, false},
                      TableRecipe{3, 6, 0.7, 2, false}, TableRecipe{4, 9, 0.6, 4, false},
                      TableRecipe{5, 12, 0.7, 3, false}, TableRecipe{6, 16, 0.5, 6, false},
                      TableRecipe{7, 20, 0.8, 5, false}, TableRecipe{8, 25, 0.6, 8, false},
                      TableRecipe{9, 32, 0.7, 4, false}, TableRecipe{10, 40, 0.5, 12, false},
                      TableRecipe{11, 8, 0.9, 3, true}, TableRecipe{12, 30, 0.7, 6, true},
                      TableRecipe{13, 700, 0.9, 50, false},     // fills the 512-candidate window
                      TableRecipe{14, 1400, 0.85, 300, false},  // 1024 of them at 65536 slots
                      TableRecipe{15, 2300, 0.03, 20, false},   // the walk ends at its limit
                      TableRecipe{16, 2300, 0.001, 5, false},   // and often finds under 3
                      TableRecipe{17, 2, 1.0, 2, false}, TableRecipe{18, 1, 1.0, 1, false}),
    [](const auto& info) { return fmt::format("seed{}", info.param.seed); });

// ---------------------------------------------------------------------------------------------
// Shapes and limits.

TEST_F(PlacementTest, ShapeChecksInOrder) {
  add(liveMiner(bech(1), 1 << 20, "a.example"));
  struct Case {
    std::string id;
    int64_t segments, shards, data;
    std::string text;
  };
  // Where a row has several faults, the earliest check must win: the first row has nothing valid
  // in it, and the third also asks for more data shards than there are. 43691 x 3 = 131073 is one
  // over the limit, and the last row has a product that only 128 bits can hold.
  const Case cases[] = {
      {"", 0, 0, 0, "assignment: intent id is required"},
      {"i", 0, 6, 4, "assignment: invalid shape 0 segments x 6 shards"},
      {"i", 3, -1, 9, "assignment: invalid shape 3 segments x -1 shards"},
      {"i", 3, 6, 0, "assignment: 0 data shards out of 6"},
      {"i", 3, 6, 7, "assignment: 7 data shards out of 6"},
      {"i", 43691, 3, 2, "assignment: 131073 assignments exceed the per-intent limit 131072"},
      {"i", std::numeric_limits<int64_t>::max(), 4, 1,
       "assignment: 36893488147419103228 assignments exceed the per-intent limit 131072"},
  };
  for (const Case& c : cases) {
    auto r = ComputeAssignments(k(), ctx(), c.id, c.segments, c.shards, c.data);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text + ": invalid request");
    EXPECT_TRUE(r.error().is(ErrInvalidRequest));
  }
}

// 32768 x 4 is exactly 131072, which the limit still allows. The cap is 2, so three miners offer 6
// places for the 4 shards of a segment.
TEST_F(PlacementTest, TheSlotLimitItselfIsPlaced) {
  for (uint8_t f = 1; f <= 3; ++f) add(liveMiner(bech(f), 1ull << 40, fmt::format("h{}", f)));
  auto r = ComputeAssignments(k(), ctx(), "intent_full", 32768, 4, 2);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 131072u);
  EXPECT_EQ(r->back().segment_index(), 32767);
  EXPECT_EQ(r->back().shard_index(), 3);
}

TEST(CandidateWindow, ClampsSlotsOver64) {
  // Values around each edge: 32768 / 64 is exactly 512, one more slot rounds up to 513, and the
  // largest int64 must reach the upper bound without overflowing.
  const std::pair<int64_t, int64_t> cases[] = {
      {-5, 512},    {0, 512},      {6, 512},       {32768, 512},
      {32769, 513}, {65536, 1024}, {131072, 2048}, {std::numeric_limits<int64_t>::max(), 2048}};
  for (auto [slots, window] : cases) EXPECT_EQ(candidateWindow(slots), window) << slots;
}

// ---------------------------------------------------------------------------------------------
// Caps and spreading.

TEST_F(PlacementTest, OneLiveMinerTakesEveryShard) {
  add(liveMiner(bech(1), 1 << 20, "a.example"));
  v1::Miner full = liveMiner(bech(2), 100, "b.example");
  full.set_used_bytes(100);
  add(full);
  auto r = ComputeAssignments(k(), ctx(), "intent_one", 3, 6, 4);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 18u);
  for (const auto& a : *r) EXPECT_EQ(a.miner_address(), bech(1));
}

// Both miners are needed: the cap is 3 and 2 x 3 = 6 places are just enough, so weight cannot
// shift the split. The first two data shards must differ because the spread target is 2.
TEST_F(PlacementTest, TwoLiveMinersSplitEachSegmentThreeAndThree) {
  add(liveMiner(bech(1), 1 << 20, "a.example"));
  add(liveMiner(bech(2), 1 << 30, "b.example"));  // far heavier: the cap must still hold
  for (int id = 0; id < 20; ++id) {
    auto r = ComputeAssignments(k(), ctx(), fmt::format("intent_two_{}", id), 4, 6, 4);
    ASSERT_TRUE(r) << r.error().text();
    for (int s = 0; s < 4; ++s) {
      EXPECT_NE((*r)[s * 6].miner_address(), (*r)[s * 6 + 1].miner_address()) << id;
      int first = 0;
      for (int k = 0; k < 6; ++k) first += (*r)[s * 6 + k].miner_address() == bech(1);
      EXPECT_EQ(first, 3) << id;
    }
  }
}

// The full miner still counts as live, which makes three, so the cap is not raised and stays at 2.
// Two candidates then offer 4 places for 6 shards.
TEST_F(PlacementTest, ThreeLiveMinersWithTwoNotFullCannotHoldASegment) {
  add(liveMiner(bech(1), 1 << 20, "a.example"));
  add(liveMiner(bech(2), 1 << 20, "b.example"));
  v1::Miner full = liveMiner(bech(3), 1 << 20, "c.example");
  full.set_reserved_bytes(1 << 20);
  add(full);
  auto r = ComputeAssignments(k(), ctx(), "intent_three", 2, 6, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "not enough distinct miner capacity to place segment 0 within the per-miner shard cap 2 "
      "(usable miners: 2, live routable: 3, in proof-failure run: 0, no recent announce: 0, "
      "delivery-suspended: 0): miner not found");
  EXPECT_THAT(r.error().text(),
              HasSubstr("per-miner shard cap 2 (usable miners: 2, live routable: 3,"));
  EXPECT_TRUE(r.error().is(ErrMinerNotFound));
}

// The per-segment cap from the live count and the candidates; full miners are live without
// being candidates.
TEST_F(PlacementTest, CapFollowsLiveMinersAndCandidates) {
  struct Case {
    int live, withRoom;
    int64_t shards, data, cap;
    bool fits;
  };
  // Examples: 2 live with 1 candidate and 5 shards gives a cap of 5; 3 live with 2 candidates and
  // shape 6/4 keeps 2 and fails, as 2 x 2 < 6; 5 live with 2 candidates and shape 7/3 has cap 4
  // and fits, as 2 x 4 is at least 7.
  const Case cases[] = {
      {1, 1, 6, 4, 6, true}, {2, 2, 6, 4, 3, true},  {2, 2, 5, 4, 3, true}, {2, 2, 3, 2, 2, true},
      {2, 1, 5, 4, 5, true}, {3, 2, 6, 4, 2, false}, {3, 3, 6, 4, 2, true}, {3, 3, 6, 6, 1, false},
      {4, 4, 7, 3, 4, true}, {5, 2, 7, 3, 4, true},
  };
  for (const Case& c : cases) {
    const std::string name =
        fmt::format("{} live, {} with room, {}/{}", c.live, c.withRoom, c.shards, c.data);
    // Removes the miners of the row before from the store while table_ still knows their keys.
    // Left in place, they would change the live count of this row.
    for (const auto& [key, rec] : table_) kv().remove(key);
    table_.clear();
    for (int i = 0; i < c.live; ++i) {
      v1::Miner m = liveMiner(bech(static_cast<uint8_t>(i + 1)), 1 << 20, fmt::format("h{}", i));
      // A miner without free space is live but no candidate, which lets the two numbers differ.
      if (i >= c.withRoom) m.set_used_bytes(1 << 20);
      add(m);
    }
    for (int id = 0; id < 5; ++id) {
      auto r =
          ComputeAssignments(k(), ctx(), fmt::format("intent_cap_{}", id), 3, c.shards, c.data);
      if (!c.fits) {
        ASSERT_FALSE(r) << name;
        EXPECT_THAT(
            r.error().text(),
            HasSubstr(fmt::format("per-miner shard cap {} (usable miners: {}, live routable: {},",
                                  c.cap, c.withRoom, c.live)))
            << name;
        continue;
      }
      ASSERT_TRUE(r) << name << ": " << r.error().text();
      for (int64_t s = 0; s < 3; ++s) {
        // Counted afresh for each segment, because the cap does not apply across segments.
        std::map<std::string, int64_t> held;
        for (int64_t k = 0; k < c.shards; ++k) held[(*r)[s * c.shards + k].miner_address()]++;
        for (const auto& [m, n] : held) EXPECT_LE(n, c.cap) << name;
      }
    }
  }
}

// Eight miners, none usable. The last three, one draining and two without a usable address, appear
// in none of the counts, and the full one appears both as active and as at capacity.
TEST_F(PlacementTest, NoCandidateReportsEveryCount) {
  v1::Miner m = liveMiner(bech(1), 10, "a.example");
  m.set_used_bytes(10);
  add(m);
  m = liveMiner(bech(2), 10, "b.example");
  m.set_consecutive_failures(3);
  add(m);
  m = liveMiner(bech(3), 10, "c.example");
  m.set_last_announced_at_unix(0);
  add(m);
  m = liveMiner(bech(4), 10, "d.example");
  m.set_last_announced_at_unix(kNow - kTtl - 1);
  add(m);
  m = liveMiner(bech(5), 10, "e.example");
  m.set_delivery_suspend_until_unix(kNow + 1);
  add(m);
  m = liveMiner(bech(6), 10, "f.example");
  m.mutable_drain()->set_active(true);
  add(m);
  m = liveMiner(bech(7), 10, "g.example");
  m.set_endpoint("http://10.0.0.7:7400");
  add(m);
  add(testing::activeMiner(bech(8)));  // no endpoint, no peer record
  auto r = ComputeAssignments(k(), ctx(), "intent_none", 1, 6, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "no active miner with free capacity for shard assignment (usable active miners: 1, at "
            "capacity: 1, in proof-failure run: 1, no recent announce: 2, delivery-suspended: 1): "
            "miner not found");
}

// Each record alone through the candidate test: what it counts and whether it is a candidate.
TEST_F(PlacementTest, CandidateTestCountsTheFirstReasonOnly) {
  struct Case {
    std::string name;
    std::function<void(v1::Miner&)> edit;
    EligibilityCounts counts;
    bool candidate;
  };
  // Rows with two defects fix the order of the tests. A miner that is draining and full adds
  // nothing, not even to the live count, whereas one that is draining and suspended is counted as
  // suspended.
  const Case cases[] = {
      {"healthy", [](v1::Miner&) {}, {.live = 1}, true},
      {"announced ttl ago",
       [](v1::Miner& m) { m.set_last_announced_at_unix(kNow - kTtl); },
       {.live = 1},
       true},
      {"announced after now",
       [](v1::Miner& m) { m.set_last_announced_at_unix(kNow + 9); },
       {.live = 1},
       true},
      {"suspended until now",
       [](v1::Miner& m) { m.set_delivery_suspend_until_unix(kNow); },
       {.live = 1},
       true},
      {"empty but no capacity", [](v1::Miner& m) { m.set_capacity_bytes(0); }, {.live = 1}, true},
      {"full",
       [](v1::Miner& m) { m.set_used_bytes(m.capacity_bytes()); },
       {.live = 1, .atCapacity = 1},
       false},
      {"no capacity, holding",
       [](v1::Miner& m) {
         m.set_capacity_bytes(0);
         m.set_used_bytes(1);
       },
       {.live = 1, .atCapacity = 1},
       false},
      {"failing",
       [](v1::Miner& m) { m.set_consecutive_failures(1); },
       {.proofFailureRun = 1},
       false},
      {"never announced",
       [](v1::Miner& m) { m.set_last_announced_at_unix(0); },
       {.noRecentAnnounce = 1},
       false},
      {"stale",
       [](v1::Miner& m) { m.set_last_announced_at_unix(kNow - kTtl - 1); },
       {.noRecentAnnounce = 1},
       false},
      {"suspended",
       [](v1::Miner& m) { m.set_delivery_suspend_until_unix(kNow + 1); },
       {.deliverySuspended = 1},
       false},
      {"failing and stale",
       [](v1::Miner& m) {
         m.set_consecutive_failures(1);
         m.set_last_announced_at_unix(0);
       },
       {.proofFailureRun = 1},
       false},
      {"stale and suspended",
       [](v1::Miner& m) {
         m.set_last_announced_at_unix(0);
         m.set_delivery_suspend_until_unix(kNow + 1);
       },
       {.noRecentAnnounce = 1},
       false},
      {"draining", [](v1::Miner& m) { m.mutable_drain()->set_active(true); }, {}, false},
      {"draining and full",
       [](v1::Miner& m) {
         m.mutable_drain()->set_active(true);
         m.set_used_bytes(1 << 20);
       },
       {},
       false},
      {"draining and suspended",
       [](v1::Miner& m) {
         m.mutable_drain()->set_active(true);
         m.set_delivery_suspend_until_unix(kNow + 1);
       },
       {.deliverySuspended = 1},
       false},
      {"degraded", [](v1::Miner& m) { m.set_status(std::string(kMinerDegraded)); }, {}, false},
      {"degraded and failing",
       [](v1::Miner& m) {
         m.set_status(std::string(kMinerDegraded));
         m.set_consecutive_failures(4);
       },
       {},
       false},
      {"private endpoint",
       [](v1::Miner& m) { m.set_endpoint("http://192.168.1.4:7400"); },
       {},
       false},
      {"no endpoint", [](v1::Miner& m) { m.clear_endpoint(); }, {}, false},
  };
  const v1::Params p = params();
  for (const Case& c : cases) {
    v1::Miner m = liveMiner(bech(1), 1 << 20, "a.example");
    c.edit(m);
    EligibilityCounts counts;
    // Called directly, without the walk, so that the counts are those of this one record.
    auto got = assignmentCandidateFor(kNow, counts, m, p);
    EXPECT_EQ(counts, c.counts) << c.name;
    EXPECT_EQ(got.has_value(), c.candidate) << c.name;
  }
  // With the ttl switched off no announce is needed.
  v1::Params noTtl = p;
  // Only the ttl differs from the default parameters, so acceptance of a miner that never
  // announced is due to the switch alone.
  noTtl.set_miner_announce_ttl_seconds(0);
  v1::Miner m = liveMiner(bech(1), 1 << 20, "a.example");
  m.set_last_announced_at_unix(0);
  EligibilityCounts counts;
  ASSERT_TRUE(assignmentCandidateFor(kNow, counts, m, noTtl));
}

// The weight is what remains free: 1000 - 100 - 50 - 25 = 825. The machine key is the endpoint's
// host in lower case without scheme or port, so different spellings of one host still group
// together.
TEST_F(PlacementTest, CandidateCarriesWeightAndCorrelation) {
  v1::Miner m = liveMiner(bech(1), 1000, "Shared.Example");
  m.set_used_bytes(100);
  m.set_reserved_bytes(50);
  m.set_capacity_penalty_bytes(25);
  add(m);
  auto got = assignmentCandidates(k(), ctx(), "intent_c", 6);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->candidates.size(), 1u);
  EXPECT_EQ(got->candidates[0], (AssignmentCandidate{bech(1), 825, "shared.example"}));
}

// Finds intents whose first data shard lands on one of the given miners.
std::vector<std::pair<std::string, std::vector<v1::StorageAssignment>>> placementsStartingOn(
    const Keeper& keeper, const chain::Context& ctx, const std::set<std::string>& firsts,
    int want) {
  std::vector<std::pair<std::string, std::vector<v1::StorageAssignment>>> out;
  // Weights decide the first pick, so not every id qualifies. At most 400 ids are tried, and
  // callers must check that enough were found.
  for (int id = 0; id < 400 && static_cast<int>(out.size()) < want; ++id) {
    const std::string intentId = fmt::format("intent_corr_{}", id);
    auto r = ComputeAssignments(keeper, ctx, intentId, 1, 6, 4);
    EXPECT_TRUE(r) << r.error().text();
    if (r && firsts.contains((*r)[0].miner_address())) out.emplace_back(intentId, *r);
  }
  return out;
}

// Shard 1 must take the light miner although the other two weigh 2^40 against its 2^10: one of
// those is already picked and the other shares its machine.
TEST_F(PlacementTest, SecondDataShardAvoidsTheFirstOnesMachine) {
  // Two heavy miners on one machine, one light one elsewhere.
  add(liveMiner(bech(1), 1ull << 40, "shared.example"));
  add(liveMiner(bech(2), 1ull << 40, "shared.example"));
  add(liveMiner(bech(3), 1 << 10, "alone.example"));
  auto found = placementsStartingOn(k(), ctx(), {bech(1), bech(2)}, 10);
  ASSERT_EQ(found.size(), 10u);
  for (const auto& [id, r] : found) EXPECT_EQ(r[1].miner_address(), bech(3)) << id;
}

TEST_F(PlacementTest, OneMachineForAllStillSpreadsOverMiners) {
  // All share the first pick's key: the key is ignored, the picked miners stay excluded.
  add(liveMiner(bech(1), 1ull << 40, "one.example"));
  add(liveMiner(bech(2), 1 << 10, "one.example"));
  add(liveMiner(bech(3), 1 << 10, "one.example"));
  auto found = placementsStartingOn(k(), ctx(), {bech(1)}, 10);
  ASSERT_EQ(found.size(), 10u);
  for (const auto& [id, r] : found) {
    // The spread target for 4 data shards and 3 candidates is 3, so the first three data shards
    // must be on three different miners.
    const std::set<std::string> first3{r[0].miner_address(), r[1].miner_address(),
                                       r[2].miner_address()};
    EXPECT_EQ(first3.size(), 3u) << id;
  }
}

// The name-based address comes first in each record and must be passed over for the IP address.
// All three miners also carry the same public key, which shows that the grouping follows the
// address and not the key.
TEST_F(PlacementTest, PeerAddressesGroupMinersWithoutEndpoint) {
  // Reached through their peer records; the first IP address is the machine.
  auto peerMiner = [&](uint8_t fill, uint64_t capacity, const std::string& ip) {
    v1::Miner m = liveMiner(bech(fill), capacity, "x");
    m.clear_endpoint();
    m.set_public_key(std::string(kPeerKeys[0]));
    m.set_peer_id(*PeerIDForPublicKey(m.public_key()));
    m.add_peer_addrs("/dns4/relay.example/tcp/4001");
    m.add_peer_addrs("/ip4/" + ip + "/tcp/4001");
    return m;
  };
  add(peerMiner(1, 1ull << 40, "203.0.113.9"));
  add(peerMiner(2, 1ull << 40, "203.0.113.9"));
  add(peerMiner(3, 1 << 10, "203.0.113.10"));
  auto found = placementsStartingOn(k(), ctx(), {bech(1), bech(2)}, 5);
  ASSERT_EQ(found.size(), 5u);
  for (const auto& [id, r] : found) EXPECT_EQ(r[1].miner_address(), bech(3)) << id;
}

// ---------------------------------------------------------------------------------------------
// The window walk and the whole-table fallback.

class RingTest : public PlacementTest {
 protected:
  // n miners in proof-failure runs; returns their addresses in ring order from the intent's
  // seek key.
  std::vector<std::string> failingRing(int n, const std::string& intentId) {
    std::vector<std::pair<Bytes, std::string>> keyed;
    for (int i = 0; i < n; ++i) {
      const Hash256 d = sha256(asBytes(fmt::format("ring-{}", i)));
      const std::string address = chain::accAddressToBech32(BytesView(d.data(), 20));
      v1::Miner m = liveMiner(address, 1 << 20, fmt::format("r{}.example", i));
      m.set_consecutive_failures(1);
      add(m);
      keyed.emplace_back(minerKey(address), address);
    }
    // Sorted by store key, since the order of bech32 text differs from that of the raw address
    // bytes. The first key not below the seek key is then rotated to the front; with no such key
    // the order stays as it is, which is the wrap-around.
    std::sort(keyed.begin(), keyed.end());
    const Bytes seek = assignmentSeekKey(intentId);
    auto split = std::lower_bound(keyed.begin(), keyed.end(), seek,
                                  [](const auto& e, const Bytes& key) { return e.first < key; });
    std::rotate(keyed.begin(), split, keyed.end());
    std::vector<std::string> ring;
    for (auto& e : keyed) ring.push_back(e.second);
    return ring;
  }
  void heal(const std::string& address) {
    v1::Miner m = miner(address);
    // Saved through add, so that both the store and the reference table see the change.
    m.set_consecutive_failures(0);
    add(m);
  }
};

// With 2100 failing miners the walk stops after 2048 without a candidate, and the error must
// report all 2100, each counted once.
TEST_F(RingTest, TooFewInTheWindowTakesTheWholeTableAndItsCounts) {
  const std::string id = "intent_ring";
  const auto ring = failingRing(2100, id);
  auto r = ComputeAssignments(k(), ctx(), id, 1, 6, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "no active miner with free capacity for shard assignment (usable active miners: 0, at "
            "capacity: 0, in proof-failure run: 2100, no recent announce: 0, delivery-suspended: "
            "0): miner not found");

  // One candidate inside the first 2048 records, one beyond: both are used.
  heal(ring[10]);
  // Position 2090 lies beyond the 2048 records the walk examines, so this miner can appear only
  // through the whole-table fallback.
  heal(ring[2090]);
  auto set = assignmentCandidates(k(), ctx(), id, 6);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->candidates.size(), 2u);
  EXPECT_EQ(set->counts, (EligibilityCounts{.live = 2, .proofFailureRun = 2098}));
  r = ComputeAssignments(k(), ctx(), id, 1, 6, 4);
  ASSERT_TRUE(r) << r.error().text();
  // Two live miners give a cap of 3 for 6 shards, so the one found by the fallback must hold
  // exactly half.
  EXPECT_EQ(std::count_if(r->begin(), r->end(),
                          [&](const auto& a) { return a.miner_address() == ring[2090]; }),
            3);
}

// Three candidates are just enough to prevent the fallback. Position 2047 is the last one
// examined, and the failing count is 2048 - 3 = 2045, not the number for the whole table.
TEST_F(RingTest, ThreeInTheWindowKeepTheWindowsCounts) {
  const std::string id = "intent_ring3";
  const auto ring = failingRing(2100, id);
  for (int i : {0, 1, 2047}) heal(ring[i]);
  heal(ring[2048]);  // just past the examination limit: not seen
  auto set = assignmentCandidates(k(), ctx(), id, 6);
  ASSERT_TRUE(set);
  std::vector<std::string> want{ring[0], ring[1], ring[2047]};
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& c : set->candidates) got.push_back(c.address);
  EXPECT_EQ(got, want);
  EXPECT_EQ(set->counts, (EligibilityCounts{.live = 3, .proofFailureRun = 2045}));
}

TEST_F(RingTest, UndecodableRecordsCountAsExamined) {
  const std::string id = "intent_ring_garbage";
  const auto ring = failingRing(2100, id);
  // Eight records that do not decode, right after the seek key, take 8 of the 2048 looks.
  const std::string seekText = toString(BytesView(assignmentSeekKey(id)).subspan(1));
  // Each key is the seek key's text with more characters appended, so it sorts after the seek key
  // but before the first real miner behind it.
  for (int i = 0; i < 8; ++i) addGarbage(seekText + std::string(i + 1, '0'));
  // Eight looks are spent on the unreadable records, leaving 2040 for miners. Position 2039 is
  // therefore the last one seen, and 2040 - 3 = 2037 failing miners are counted.
  for (int i : {0, 1, 2039}) heal(ring[i]);
  heal(ring[2040]);  // the 2049th record after the seek key
  auto set = assignmentCandidates(k(), ctx(), id, 6);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->candidates.size(), 3u);
  EXPECT_EQ(set->counts, (EligibilityCounts{.live = 3, .proofFailureRun = 2037}));
}

// All 600 miners are eligible, so the window of 512 fills long before the examination limit. The
// set must be the first 512 in ring order, and a live count of 512 shows that no further record
// was examined.
TEST_F(RingTest, AFullWindowStopsTheWalk) {
  const std::string id = "intent_fill";
  const auto ring = failingRing(600, id);
  for (int i = 0; i < 600; ++i) heal(ring[i]);
  auto set = assignmentCandidates(k(), ctx(), id, 6);
  ASSERT_TRUE(set);
  std::vector<std::string> want(ring.begin(), ring.begin() + 512);
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& c : set->candidates) got.push_back(c.address);
  EXPECT_EQ(got, want);
  EXPECT_EQ(set->counts.live, 512);
}

// ---------------------------------------------------------------------------------------------
// Weights past 64 bits.

TEST(WeightedTree, FindsTheStretchOfTheVisibleWeight) {
  std::mt19937_64 rng(7);
  for (size_t n : {1, 2, 3, 5, 8, 13, 64, 100}) {
    std::vector<AssignmentCandidate> cands(n);
    for (auto& c : cands) c.weight = 1 + rng() % 1000;
    WeightedTree tree = newWeightedTree(cands);
    std::vector<bool> hidden(n, false);
    for (int round = 0; round < 50; ++round) {
      const size_t i = rng() % n;
      if (hidden[i]) {
        tree.add(i, cands[i].weight);
      } else {
        tree.subtract(i, cands[i].weight);
      }
      hidden[i] = !hidden[i];
      uint64_t total = 0;
      for (size_t j = 0; j < n; ++j) total += hidden[j] ? 0 : cands[j].weight;
      ASSERT_EQ(tree.total(), total);
      // Samples remainders in random steps of 1 to 37. When everything is hidden the total is 0
      // and find is not called, as no remainder would be valid.
      for (uint64_t r = 0; r < total; r += 1 + rng() % 37) {
        uint64_t run = 0;
        size_t want = 0;
        for (; want < n; ++want) {
          run += hidden[want] ? 0 : cands[want].weight;
          if (run > r) break;
        }
        ASSERT_EQ(tree.find(r), want) << n << " " << r;
      }
    }
  }
}

// Two weights of 2^63 - 1 sum to 2^64 - 2 and still fit. Another 2 makes 2^64, which no longer
// does.
TEST(WeightedTree, SumsPast64BitsAreNotExact) {
  std::vector<AssignmentCandidate> cands{{"a", kMaxU64 / 2, ""}, {"b", kMaxU64 / 2, ""}};
  EXPECT_TRUE(newWeightedTree(cands).exact());
  cands.push_back({"c", 2, ""});
  EXPECT_FALSE(newWeightedTree(cands).exact());
}

// With saturating sums the second visible heavy miner already reaches the maximum, 2^63 + 2^63, so
// those behind it can win only once earlier ones are hidden. A wrapped sum would choose
// differently, which the comparison would reveal.
TEST_F(PlacementTest, WeightsPast64BitsPickBySaturatingScan) {
  // Each weighs 2^63; the sum wraps. The reference scans with saturating sums.
  for (uint8_t f = 1; f <= 4; ++f) add(liveMiner(bech(f), 1ull << 63, fmt::format("h{}", f)));
  add(liveMiner(bech(5), 1, "h5"));
  for (int id = 0; id < 10; ++id) expectModel(fmt::format("intent_huge_{}", id), 3, 6, 4);
}

TEST(LinearPick, SkipsHiddenAndFullCandidates) {
  const std::vector<AssignmentCandidate> cands{
      {"a", 5, ""}, {"b", kMaxU64, ""}, {"c", 5, ""}, {"d", 7, ""}};
  // With a cap of 2, candidate c is full, and b is hidden by its flag. Their weights must count
  // neither in the total nor in the running sums.
  const std::vector<int64_t> counts{0, 0, 2, 0};
  const std::vector<uint8_t> hidden{0, 1, 0, 0};
  // Open: a (5) and d (7); r = u mod 12.
  EXPECT_EQ(pickSpreadCandidateLinear(cands, counts, hidden, 2, 4), 0u);
  EXPECT_EQ(pickSpreadCandidateLinear(cands, counts, hidden, 2, 5), 3u);
  // 23 mod 12 is 11, the highest remainder, which still belongs to d.
  EXPECT_EQ(pickSpreadCandidateLinear(cands, counts, hidden, 2, 12 + 11), 3u);
  const std::vector<uint8_t> allHidden{1, 1, 1, 1};
  EXPECT_EQ(pickSpreadCandidateLinear(cands, counts, allHidden, 2, 4), std::nullopt);
  // Saturated: the total is 2^64 − 1 and so is every running sum from b on.
  const std::vector<uint8_t> none{0, 0, 0, 0};
  // A cap of 3 opens c again. The running sum is 5 after a and the maximum after b, so a remainder
  // just below the maximum stops at b, and remainder 4 stays with a.
  EXPECT_EQ(pickSpreadCandidateLinear(cands, counts, none, 3, kMaxU64 - 1), 1u);
  EXPECT_EQ(pickSpreadCandidateLinear(cands, counts, none, 3, 4), 0u);
}

// ---------------------------------------------------------------------------------------------
// The repair pick.

TEST(RepairPick, ExclusionsAndEmptySets) {
  const std::vector<AssignmentCandidate> cands{{"a", 5, ""}, {"b", 7, ""}, {"c", 9, ""}};
  EXPECT_EQ(pickUnusedCandidate({}, "intent", 0, 0, {}), -1);
  EXPECT_EQ(pickUnusedCandidate(cands, "intent", 0, 0, {0, 1, 2}), -1);
  // Only position 1 is left, so the hash cannot matter and every shard number gives the same
  // answer.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(pickUnusedCandidate(cands, "intent", 2, k, {0, 2}), 1);
  // A candidate without weight can never be drawn, so a list of only such candidates answers like
  // an empty one.
  const std::vector<AssignmentCandidate> zero{{"a", 0, ""}};
  EXPECT_EQ(pickUnusedCandidate(zero, "intent", 0, 0, {}), -1);
}

// ---------------------------------------------------------------------------------------------
// Golden values, computed apart from this code by a python3 script (hashlib, own bech32 encoder).

TEST(SeekKey, GoldenValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"intent_7d1e0c2b9a", "korvel1s870qjvuucwdvh69mz0fsh7acxv7lka8jldrhu"},
      {"intent_abababababababababababababababababababababababababababababababab",
       "korvel1ml26zdny9yxfjwnlka96rk34q9j2pk0kqc9da8"},
  };
  for (const auto& [id, text] : cases) {
    EXPECT_EQ(assignmentSeekKey(id), concat(Bytes{0x02}, toBytes(text))) << id;
  }
}

// Five miners of unequal weight, two of them on one machine and one without a machine key, so a
// pinned placement depends on weighting, grouping and the empty-key rule together.
class GoldenPlacementTest : public PlacementTest {
 protected:
  GoldenPlacementTest() {
    add(liveMiner(bech(0x11), 1000, "a.example"));
    add(liveMiner(bech(0x12), 3000, "a.example"));
    add(liveMiner(bech(0x13), 5000, "b.example"));
    add(liveMiner(bech(0x14), 7000, "c.example"));
    v1::Miner m = liveMiner(bech(0x15), 2000, "x");
    m.clear_endpoint();  // reached through its peer record, which carries no IP: no key
    m.set_public_key(std::string(kPeerKeys[1]));
    m.set_peer_id(*PeerIDForPublicKey(m.public_key()));
    m.add_peer_addrs("/dns4/p.example/tcp/4001");
    add(m);
  }
};

TEST_F(GoldenPlacementTest, PinnedPlacement) {
  auto r = ComputeAssignments(k(), ctx(), "intent_golden", 3, 6, 4);
  ASSERT_TRUE(r) << r.error().text();
  // The rules can be read off the rows: in each segment no miner appears more than twice, the cap
  // for shape 6/4, and the first three shards lie on different miners that share no machine.
  const std::vector<uint8_t> want = {0x13, 0x14, 0x12, 0x13, 0x14, 0x12,   // segment 0
                                     0x13, 0x15, 0x14, 0x14, 0x11, 0x15,   // segment 1
                                     0x14, 0x15, 0x12, 0x12, 0x13, 0x13};  // segment 2
  std::vector<std::string> wantMiners;
  for (uint8_t f : want) wantMiners.push_back(bech(f));
  EXPECT_EQ(minersOf(*r), wantMiners);
}

TEST_F(GoldenPlacementTest, PinnedRepairPick) {
  auto set = assignmentCandidates(k(), ctx(), "intent_golden", 18);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->candidates.size(), 5u);
  const uint8_t want[] = {0x14, 0x13, 0x12, 0x12, 0x14, 0x14};
  for (int k = 0; k < 6; ++k) {
    // Position 0 means the first candidate in address-text order, which need not be the first
    // miner added. The shard number is part of the hash input, so the six picks differ although
    // the candidates stay the same.
    const int64_t i = pickUnusedCandidate(set->candidates, "intent_golden", 1, k, {0});
    ASSERT_GE(i, 0);
    EXPECT_EQ(set->candidates[i].address, bech(want[k])) << k;
  }
}

}  // namespace
}  // namespace korvel::storage
