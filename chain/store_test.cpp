/*
 * Pins down how a plain store, a branch over it and a branch over that branch must behave: point
 * reads and writes, ordered ranges, walks under writes, and what reaches the parent. Expected
 * results come from hand-written tables or from a std::map that receives the same operations. Both
 * random tests use fixed seeds, so a failure repeats. scan() turns a whole walk into pairs, so a
 * test can compare full contents in one step.
 */
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "chain/cache_store.h"
#include "chain/mem_store.h"
#include "chain/store.h"

namespace korvel::chain {
namespace store_test {

Bytes b(std::string_view s) { return toBytes(s); }

// Copies each key and value to strings before next(), since the iterator's views end there. Empty
// start and end walk the whole store.
std::vector<std::pair<std::string, std::string>> scan(const KVStore& s, std::string_view start,
                                                      std::string_view end) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = s.iterator(asBytes(start), asBytes(end)); it->valid(); it->next()) {
    out.emplace_back(toString(it->key()), toString(it->value()));
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// {01 ff} drops the ff and raises 01 to give {02}, while {61 00 fe} only raises its last byte. An
// all-ff prefix runs empty.
TEST(PrefixEnd, Table) {
  struct Case {
    Bytes prefix;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{0x01}, {0x02}},
      {{0x01, 0xff}, {0x02}},
      {{0xff}, {}},
      {{0xff, 0xff}, {}},
      {{0x00}, {0x01}},
      {{0x61, 0x00, 0xfe}, {0x61, 0x00, 0xff}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixEnd(c.prefix), c.want);
}

// Every store kind must behave alike for point operations.
class PointOps : public ::testing::TestWithParam<int> {};

TEST_P(PointOps, AbsentDiffersFromEmptyAndRemoveIsHarmless) {
  MemStore base;
  CacheStore branch(base);
  CacheStore nested(branch);
  KVStore* stores[] = {&base, &branch, &nested};
  // Parameter 0 picks the base, 1 the branch, 2 the branch over the branch. Nothing is written to
  // the layers below the chosen one, so they stay empty.
  KVStore& s = *stores[GetParam()];

  EXPECT_FALSE(s.get(b("k")).has_value());
  EXPECT_FALSE(s.has(b("k")));
  s.set(b("k"), {});
  ASSERT_TRUE(s.get(b("k")).has_value());
  EXPECT_TRUE(s.get(b("k"))->empty());
  EXPECT_TRUE(s.has(b("k")));
  s.set(b("k"), b("v"));
  EXPECT_EQ(*s.get(b("k")), b("v"));
  s.remove(b("k"));
  EXPECT_FALSE(s.has(b("k")));
  s.remove(b("k"));
  s.remove(b("never"));
  EXPECT_FALSE(s.get(b("never")).has_value());
  EXPECT_THROW(s.set({}, b("v")), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Stores, PointOps, ::testing::Values(0, 1, 2));

TEST(Iterator, RangeAndPrefixBounds) {
  using namespace std::string_literals;
  MemStore s;
  // The s suffix keeps embedded zero bytes: as a plain literal, "a\x00" would end at the zero and
  // become a second "a".
  for (const std::string& k :
       {"a"s, "a\x00"s, "a\xff"s, "ab"s, "b"s, "b\x00\x01"s, "c"s, "\xff\xff"s}) {
    s.set(asBytes(k), b("x"));
  }

  struct Case {
    std::string start, end;
    std::vector<std::string> want;
  };
  // Order is by unsigned byte, so "ab" comes before "a\xff" and "\xff\xff" is last. Equal or
  // reversed bounds give an empty walk.
  const std::vector<Case> cases = {
      {"", "", {"a", "a\x00"s, "ab", "a\xff", "b", "b\x00\x01"s, "c", "\xff\xff"}},
      {"a", "b", {"a", "a\x00"s, "ab", "a\xff"}},
      {"ab", "c", {"ab", "a\xff", "b", "b\x00\x01"s}},
      {"b\x00"s, "b\x00\x01"s, {}},
      {"b", "b", {}},
      {"c", "a", {}},
      {"zz", "", {"\xff\xff"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& [k, v] : scan(s, c.start, c.end)) got.push_back(k);
    EXPECT_EQ(got, c.want) << "[" << c.start << ", " << c.end << ")";
  }

  auto prefixed = [&](Bytes prefix) {
    std::vector<std::string> got;
    for (auto it = prefixIterator(s, prefix); it->valid(); it->next())
      got.push_back(toString(it->key()));
    return got;
  };
  EXPECT_EQ(prefixed(b("a")), (std::vector<std::string>{"a", "a\x00"s, "ab", "a\xff"}));
  // The end here is {'b', 0x01}; plain "b" sorts before the start and is left out.
  EXPECT_EQ(prefixed(Bytes{'b', 0x00}), (std::vector<std::string>{"b\x00\x01"s}));
  EXPECT_EQ(prefixed(Bytes{0xff}), (std::vector<std::string>{"\xff\xff"}));
  EXPECT_EQ(prefixed({}).size(), 8u);
}

TEST(Iterator, SnapshotUnderWrites) {
  // Depth 0 tests the base itself, so the four setup writes land in one store; at depths 1 and 2
  // the walk merges k1 and k3 from the base with k2 and k4 from the layer on top.
  for (int depth = 0; depth < 3; ++depth) {
    MemStore base;
    CacheStore branch(base);
    CacheStore nested(branch);
    KVStore* stores[] = {&base, &branch, &nested};
    KVStore& s = *stores[depth];
    base.set(b("k1"), b("base"));
    base.set(b("k3"), b("base"));
    s.set(b("k2"), b("top"));
    s.set(b("k4"), b("top"));

    // Write, overwrite and delete ahead of and behind the cursor while walking.
    Pairs seen;
    for (auto it = s.iterator({}, {}); it->valid(); it->next()) {
      // The pair is copied before the writes below. From the first step on, k3 is deleted, k4
      // changed, k5 added ahead and k0 behind, yet the walk must show none of it.
      seen.emplace_back(toString(it->key()), toString(it->value()));
      s.remove(b("k3"));
      s.set(b("k4"), b("changed"));
      s.set(b("k5"), b("new"));
      s.set(b("k0"), b("new"));
    }
    EXPECT_EQ(seen, (Pairs{{"k1", "base"}, {"k2", "top"}, {"k3", "base"}, {"k4", "top"}}))
        << "depth " << depth;
    EXPECT_EQ(
        scan(s, "", ""),
        (Pairs{{"k0", "new"}, {"k1", "base"}, {"k2", "top"}, {"k4", "changed"}, {"k5", "new"}}));
  }
}

TEST(Iterator, ParentWritesAfterOpenAreNotSeenThroughBranch) {
  MemStore base;
  base.set(b("a"), b("1"));
  CacheStore branch(base);
  auto it = branch.iterator({}, {});
  // The branch has no writes, so all the walk shows comes from the base as it was at opening: a,
  // though now removed, and not b.
  base.set(b("b"), b("2"));
  base.remove(b("a"));
  ASSERT_TRUE(it->valid());
  EXPECT_EQ(toString(it->key()), "a");
  it->next();
  EXPECT_FALSE(it->valid());
}

TEST(CacheStore, WriteAppliesInOrderAndDiscardLeavesParent) {
  MemStore base;
  base.set(b("keep"), b("1"));
  base.set(b("gone"), b("1"));
  {
    CacheStore branch(base);
    branch.set(b("new"), b("2"));
    branch.remove(b("gone"));
    branch.set(b("keep"), b("3"));
    EXPECT_EQ(scan(base, "", ""), (Pairs{{"gone", "1"}, {"keep", "1"}}));
    // Dropped without write(): the parent is untouched.
  }
  EXPECT_EQ(scan(base, "", ""), (Pairs{{"gone", "1"}, {"keep", "1"}}));

  CacheStore branch(base);
  branch.set(b("new"), b("2"));
  branch.remove(b("gone"));
  branch.set(b("keep"), b("3"));
  branch.remove(b("absent"));
  branch.write();
  EXPECT_EQ(branch.pendingWrites(), 0u);
  EXPECT_EQ(scan(base, "", ""), (Pairs{{"keep", "3"}, {"new", "2"}}));
}

TEST(CacheStore, ReadOnlyBranchAndSnapshotRefuseWrites) {
  MemStore base;
  base.set(b("a"), b("1"));
  SnapshotStore snap(base.snapshot());
  base.set(b("a"), b("2"));
  EXPECT_EQ(*snap.get(b("a")), b("1"));
  EXPECT_THROW(snap.set(b("a"), b("3")), ReadOnlyWrite);
  EXPECT_THROW(snap.remove(b("a")), ReadOnlyWrite);
  // With true, the branch must refuse set() at once, not when write() is called; reads still reach
  // the snapshot and give 1.
  CacheStore ro(snap, true);
  EXPECT_THROW(ro.set(b("x"), b("y")), ReadOnlyWrite);
  EXPECT_EQ(*ro.get(b("a")), b("1"));
}

// The branch layers against a plain std::map under a random mix of operations.
TEST(CacheStore, MatchesReferenceModel) {
  std::mt19937 rng(7);
  MemStore base;
  std::map<std::string, std::string> model;
  for (int round = 0; round < 30; ++round) {
    CacheStore branch(base);
    CacheStore nested(branch);
    auto nestedModel = model;
    for (int i = 0; i < 200; ++i) {
      std::string k(1, static_cast<char>('a' + rng() % 20));
      if (rng() % 3 == 0) {
        nested.remove(asBytes(k));
        nestedModel.erase(k);
      } else {
        std::string v = std::to_string(rng() % 100);
        nested.set(asBytes(k), asBytes(v));
        nestedModel[k] = v;
      }
    }
    Pairs want(nestedModel.begin(), nestedModel.end());
    ASSERT_EQ(scan(nested, "", ""), want);
    if (round % 2 == 0) {
      // The inner layer goes first: branch.write() passes on only what branch holds by then. In
      // odd rounds both layers are dropped and the base must still match the old model.
      nested.write();
      branch.write();
      model = nestedModel;
    }
    ASSERT_EQ(scan(base, "", ""), Pairs(model.begin(), model.end()));
  }
}

TEST(PersistentMap, CopiesAreIndependentAndStayBalanced) {
  PersistentMap m;
  for (int i = 0; i < 1000; ++i) {
    std::string k = std::to_string(i);
    m.insert(asBytes(k), asBytes(k));
  }
  PersistentMap copy = m;
  // copy was taken before these erasures, so it must keep all 1000 keys while m loses the 500 even
  // ones.
  for (int i = 0; i < 1000; i += 2) m.erase(asBytes(std::to_string(i)));
  EXPECT_EQ(m.size(), 500u);
  EXPECT_EQ(copy.size(), 1000u);
  EXPECT_NE(copy.find(asBytes("10")), nullptr);
  EXPECT_EQ(m.find(asBytes("10")), nullptr);
  EXPECT_FALSE(m.erase(asBytes("10")));
  size_t n = 0;
  std::string prev;
  for (PersistentMap::Cursor c(m, {}, {}); c.valid(); c.next(), ++n) {
    std::string k = toString(c.entry().key());
    // Keys are in text order, not number order: "101" comes before "11". prev starts empty, which
    // is less than any key here.
    EXPECT_LT(prev, k);
    prev = k;
  }
  EXPECT_EQ(n, 500u);
}

// Versions kept while the map goes on changing must each stay what they were.
TEST(PersistentMap, EveryKeptVersionMatchesItsModel) {
  std::mt19937 rng(11);
  PersistentMap m;
  std::map<std::string, std::string> model;
  std::vector<std::pair<PersistentMap, std::map<std::string, std::string>>> versions;
  for (int i = 0; i < 6000; ++i) {
    std::string k = std::to_string(rng() % 400);
    if (rng() % 2 == 0) {
      EXPECT_EQ(m.erase(asBytes(k)), model.erase(k) == 1);
    } else {
      std::string v(rng() % 40, static_cast<char>('a' + rng() % 26));
      m.insert(asBytes(k), asBytes(v));
      model[k] = v;
    }
    if (i % 500 == 0) versions.emplace_back(m, model);
    // At i = 0 this drops the version just added. By the end 12 were added and 4 dropped, so with
    // the final one 9 are compared.
    if (i % 1700 == 0 && !versions.empty()) versions.erase(versions.begin());  // drop an old one
  }
  versions.emplace_back(m, model);
  for (const auto& [map, want] : versions) {
    ASSERT_EQ(map.size(), want.size());
    auto it = want.begin();
    for (PersistentMap::Cursor c(map, {}, {}); c.valid(); c.next(), ++it) {
      ASSERT_NE(it, want.end());
      EXPECT_EQ(toString(c.entry().key()), it->first);
      EXPECT_EQ(toString(c.entry().value()), it->second);
    }
    EXPECT_EQ(it, want.end());
    // The walk above checks order and completeness; this checks that find() reaches the same
    // entries by key.
    for (const auto& [k, v] : want) {
      const auto* e = map.find(asBytes(k));
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(toString(e->value()), v);
    }
  }
}

}  // namespace
}  // namespace korvel::chain
