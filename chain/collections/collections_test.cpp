/*
 * Pins the raw key bytes of the typed collections and the behaviour of maps, key sets and
 * sequences built on them. The codec tests need no store; the others share a fixture with one
 * mounted module store. They write through the typed calls and check the bytes in that store
 * directly, or plant raw bytes there to provoke decode errors. Because stored data depends on
 * these encodings, a changed hex string here means existing keys would no longer be found.
 */
#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include "chain/collections/map.h"
#include "util/hex.h"

namespace korvel::chain::collections {
namespace {

using Triple = std::tuple<std::string, uint32_t, uint32_t>;

class CollectionsTest : public ::testing::Test {
 protected:
  // The context is built over root_ itself, so what a collection writes through ctx_ shows up at
  // once in the direct reads below.
  CollectionsTest()
      : key_(root_.mount("mod")),
        ctx_(std::make_shared<BlockHeader>(), root_, events_, Logger(), false) {}

  // Goes around the typed codecs, so a mistake made alike in encoding and decoding cannot hide.
  std::string hexOfStore(BytesView key) const {
    auto v = root_.memStore(key_).get(key);
    return v ? hexEncode(*v) : "absent";
  }
  std::vector<std::string> rawKeys() {
    std::vector<std::string> out;
    for (auto it = root_.memStore(key_).iterator({}, {}); it->valid(); it->next()) {
      out.push_back(hexEncode(it->key()));
    }
    return out;
  }

  // Declaration order is initialization order: key_ refers to what root_ hands out, and ctx_ takes
  // root_ and events_, so both must exist first.
  RootMultiStore root_;
  const StoreKey& key_;
  EventManager events_;
  Context ctx_;
};

TEST(KeyCodecs, EncodingsByteForByte) {
  auto hex = [](const Result<Bytes>& r) {
    return r ? hexEncode(*r) : "error: " + r.error().text();
  };
  EXPECT_EQ(hex(encodeKey<std::string>("ab")), "6162");
  EXPECT_EQ(hex(encodeKey<std::string>(std::string("a\0b", 3))), "610062");  // terminal: as is
  EXPECT_EQ(hex(encodeKey<std::string>("")), "");
  EXPECT_EQ(hex(encodeKey<uint32_t>(0x01020304)), "01020304");
  // 258 is 0x0102. Big-endian, fixed-width integers make byte order equal numeric order, which
  // ordered walks depend on.
  EXPECT_EQ(hex(encodeKey<uint64_t>(258)), "0000000000000102");
  EXPECT_EQ(hex(encodeKey<std::pair<std::string, std::string>>({"ab", "cd"})), "6162006364");
  // An empty first text leaves just its 0x00 terminator, followed by the eight integer bytes: nine
  // in total.
  EXPECT_EQ(hex(encodeKey<std::pair<std::string, uint64_t>>({"", 1})), "000000000000000001");
  // No separator follows the integer, since its fixed width already marks where the text begins.
  EXPECT_EQ(hex(encodeKey<std::pair<uint32_t, std::string>>({7, "x"})), "0000000778");
  // The receipts-by-miner form: miner, 0x00, intent, 0x00, BE32 segment, BE32 shard.
  EXPECT_EQ(hex(encodeKey<std::pair<std::string, Triple>>({"m", {"i", 2, 3}})),
            "6d0069000000000200000003");
  EXPECT_EQ(hex(encodeKey<Triple>({"i", 2, 3})), "69000000000200000003");
  // If this were allowed, decoding would end the first text at the embedded 0x00 and give the rest
  // to the second part.
  EXPECT_EQ(hex(encodeKey<std::pair<std::string, std::string>>({std::string("a\0", 2), "b"})),
            "error: a key text that is followed by more parts may not hold 0x00: "
            "collections: encoding error");
}

TEST(KeyCodecs, DecodeRefusesMalformedRawKeys) {
  struct Case {
    std::string hex;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"6162006364", true},  // ("ab", "cd")
      {"616263", false},     // no terminator for the first text
      {"0063", true},        // ("", "c")
  };
  for (const auto& c : cases) {
    auto raw = hexDecode(c.hex);
    ASSERT_TRUE(raw);
    auto k = decodeKey<std::pair<std::string, std::string>>(*raw);
    EXPECT_EQ(k.has_value(), c.ok) << c.hex;
  }
  // An integer in last position must fill its width exactly: three bytes are too few for eight,
  // and below, five are too many for four.
  EXPECT_FALSE(decodeKey<uint64_t>(Bytes{1, 2, 3}));
  EXPECT_FALSE(decodeKey<uint32_t>(Bytes{0, 0, 0, 1, 9}));  // trailing byte
  auto t = decodeKey<Triple>(*hexDecode("69000000000200000003"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Triple{"i", 2, 3}));
}

TEST_F(CollectionsTest, MapStoresUnderPrefixAndDistinguishesNotFound) {
  Map<std::string, google::protobuf::StringValue> m(key_, Bytes{0x07}, "names");
  google::protobuf::StringValue v;
  v.set_value("x");
  ASSERT_TRUE(m.set(ctx_, "k", v));
  EXPECT_EQ(rawKeys(), (std::vector<std::string>{"076b"}));
  // 0x0a is field 1 as length-delimited, 0x01 the length and 0x78 the letter x.
  EXPECT_EQ(hexOfStore(Bytes{0x07, 'k'}), "0a0178");

  auto got = m.get(ctx_, "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value(), "x");

  auto missing = m.get(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));

  root_.memStore(key_).set(Bytes{0x07, 'b'}, Bytes{0xff});  // not a StringValue
  auto bad = m.get(ctx_, "b");
  ASSERT_FALSE(bad);
  // Callers can treat a missing key as normal, so a corrupt value must not look like one.
  EXPECT_FALSE(bad.error().is(ErrNotFound));
  EXPECT_TRUE(bad.error().is(ErrEncoding));

  EXPECT_TRUE(*m.has(ctx_, "k"));
  ASSERT_TRUE(m.remove(ctx_, "k"));
  // Repeated on purpose: removing an absent key succeeds.
  ASSERT_TRUE(m.remove(ctx_, "k"));
  EXPECT_FALSE(*m.has(ctx_, "k"));
}

TEST_F(CollectionsTest, PrefixWalksStayInsideTheirFirstPart) {
  KeySet<std::pair<std::string, std::string>> set(key_, Bytes{0x20}, "pairs");
  // "a" is a byte prefix of "ab": the 0x00 terminator keeps their walks apart.
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"a", "2"}, {"a", "1"}, {"ab", "1"}, {"b", "9"}, {"", "0"}}) {
    ASSERT_TRUE(set.set(ctx_, {a, b}));
  }
  // Unrelated keys next to the collection's prefix.
  root_.memStore(key_).set(Bytes{0x1f, 0x01}, {});
  root_.memStore(key_).set(Bytes{0x21}, {});

  // Collects one first part's keys in walk order; returning false means carry on. For "a" the
  // range runs from 61 00 up to but excluding 61 01, while keys under "ab" start with 61 62.
  auto walkOf = [&](const std::string& first) {
    std::vector<std::string> out;
    auto r = set.prefixRange(first);
    EXPECT_TRUE(r);
    EXPECT_TRUE(set.walk(ctx_, *r, [&](const auto& k) {
      out.push_back(k.first + "/" + k.second);
      return false;
    }));
    return out;
  };
  EXPECT_EQ(walkOf("a"), (std::vector<std::string>{"a/1", "a/2"}));
  EXPECT_EQ(walkOf("ab"), (std::vector<std::string>{"ab/1"}));
  // An empty first part still encodes to its terminator, so this walk does not widen to the whole
  // set.
  EXPECT_EQ(walkOf(""), (std::vector<std::string>{"/0"}));
  EXPECT_EQ(walkOf("c"), (std::vector<std::string>{}));

  std::vector<std::string> all;
  ASSERT_TRUE(set.walk(ctx_, Range::all(), [&](const auto& k) {
    all.push_back(k.first + "/" + k.second);
    // The key is added before the answer is given, so the fourth key is included and b/9 is not
    // reached. The planted key 1f 01 sorts before all of these and must not appear.
    return all.size() == 4;  // stop early
  }));
  EXPECT_EQ(all, (std::vector<std::string>{"/0", "a/1", "a/2", "ab/1"}));
}

TEST_F(CollectionsTest, WalkResumesFromARawKey) {
  KeySet<std::pair<std::string, Triple>> byMiner(key_, Bytes{0x2a}, "receipts_by_miner");
  for (uint32_t seg = 0; seg < 3; ++seg) {
    for (uint32_t shard = 0; shard < 2; ++shard) {
      ASSERT_TRUE(byMiner.set(ctx_, {"m1", {"i1", seg, shard}}));
    }
  }
  // Sorts directly after m1's keys, so a resumed walk that ran too far would pick it up.
  ASSERT_TRUE(byMiner.set(ctx_, {"m2", {"i1", 0, 0}}));

  // Take the raw key of the third entry, then resume from it with a raw range that ends where
  // m1's keys end.
  auto r = byMiner.prefixRange("m1");
  ASSERT_TRUE(r);
  Bytes resumeAt;
  int n = 0;
  for (auto it = byMiner.iterate(ctx_, *r); it.valid(); it.next()) {
    if (++n == 3) {
      // Copied because rawKey() is only a view and the iterator is gone once the loop ends.
      resumeAt = Bytes(it.rawKey().begin(), it.rawKey().end());
      break;
    }
  }
  auto decoded = byMiner.decodeKey(resumeAt);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->second, (Triple{"i1", 1, 0}));

  std::vector<Triple> rest;
  // The start is inclusive, so the third entry is visited again: four of the six remain. Both
  // bounds leave out the 0x2a prefix, which iterate() adds itself.
  for (auto it = byMiner.iterate(ctx_, Range::raw(resumeAt, r->end)); it.valid(); it.next()) {
    auto k = it.key();
    ASSERT_TRUE(k);
    rest.push_back(k->second);
  }
  EXPECT_EQ(rest, (std::vector<Triple>{{"i1", 1, 0}, {"i1", 1, 1}, {"i1", 2, 0}, {"i1", 2, 1}}));

  // A triple key walked over its first two parts.
  KeySet<Triple> slots(key_, Bytes{0x2b}, "slots");
  ASSERT_TRUE(slots.set(ctx_, {"x", 1, 5}));
  ASSERT_TRUE(slots.set(ctx_, {"x", 1, 6}));
  ASSERT_TRUE(slots.set(ctx_, {"x", 2, 1}));
  // The integer is part of the prefix: 78 00 00000001 up to 78 00 00000002, which leaves out the
  // entry with 2 in the middle.
  auto r2 = slots.prefixRange("x", 1);
  ASSERT_TRUE(r2);
  std::vector<uint32_t> shards;
  ASSERT_TRUE(slots.walk(ctx_, *r2, [&](const Triple& k) {
    shards.push_back(std::get<2>(k));
    return false;
  }));
  EXPECT_EQ(shards, (std::vector<uint32_t>{5, 6}));
}

TEST_F(CollectionsTest, WalkReportsCallbackAndDecodeErrors) {
  Map<uint64_t, std::string> m(key_, Bytes{0x30}, "texts");
  ASSERT_TRUE(m.set(ctx_, 1, "a"));
  ASSERT_TRUE(m.set(ctx_, 2, "b"));
  // This callback returns Result<bool>, and its error must come out of walk() unchanged. The later
  // one returns plain bool, which takes the other branch.
  auto r = m.walk(ctx_, Range::all(), [](uint64_t k, const std::string&) -> Result<bool> {
    if (k == 2) return fail("stop here");
    return false;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stop here");

  // 30 01 sorts after both valid keys, whose second byte is 00, so the walk passes them before it
  // fails on this one.
  root_.memStore(key_).set(Bytes{0x30, 0x01}, {});  // a key of the wrong width
  auto bad = m.walk(ctx_, Range::all(), [](uint64_t, const std::string&) { return false; });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrEncoding));
}

TEST_F(CollectionsTest, SequenceCountsFromZero) {
  Sequence seq(key_, Bytes{0x40}, "ids");
  EXPECT_EQ(*seq.peek(ctx_), 0u);
  // next() returns the value from before the step, so two calls give 0 and 1 and leave 2 stored.
  EXPECT_EQ(*seq.next(ctx_), 0u);
  EXPECT_EQ(*seq.next(ctx_), 1u);
  EXPECT_EQ(hexOfStore(Bytes{0x40}), "0000000000000002");
  ASSERT_TRUE(seq.set(ctx_, UINT64_MAX));
  // At the maximum the call fails before writing, so the counter does not wrap to 0 and hand out
  // used numbers again.
  EXPECT_FALSE(seq.next(ctx_));
}

}  // namespace
}  // namespace korvel::chain::collections
