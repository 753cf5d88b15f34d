#include "p2pnet/verify_shard.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multicodec.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::p2pnet {
namespace verify_shard_test {

using libp2p::Cid;
using libp2p::Multihash;

std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST(VerifyShardTest, HashAndCidAgainstTheBytes) {
  // Over two leaves, so a flat sha256 of the bytes would not pass as the root.
  Bytes shard(4096 + 17);
  for (size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<uint8_t>(i * 7);
  const std::string root = storage::ShardHash(shard);
  const std::string cid = Cid::rawSha256(shard).toString();
  Bytes other = shard;
  other.back() ^= 1;
  const std::string otherRoot = storage::ShardHash(other);
  const std::string otherCid = Cid::rawSha256(other).toString();
  // The sha2-256 digest of the bytes under another multihash code still matches: the code is
  // not judged here.
  const std::string sha3Coded =
      Cid::v1(libp2p::multicodec::kRaw, Multihash::wrap(0x16, Multihash::sha2_256(shard).digest()))
          .toString();
  // A 32-byte digest that is not the sha2-256 of the bytes.
  const std::string rootAsDigest =
      Cid::v1(libp2p::multicodec::kRaw,
              Multihash::wrap(0x16, Bytes(root.begin(), root.begin() + 32)))
          .toString();
  const std::string shortDigest =
      Cid::v1(libp2p::multicodec::kRaw,
              Multihash::wrap(libp2p::multicodec::kSha2_256,
                              BytesView(Multihash::sha2_256(shard).digest()).first(20)))
          .toString();

  struct Case {
    std::string name, hash, cid;
    std::string error;  // empty: passes; else the error text starts with it
  };
  const Case cases[] = {
      {"both empty", "", "", ""},
      {"hash", root, "", ""},
      {"hash with 0x", "0x" + root, "", ""},
      {"upper-case hash with 0x", "0x" + upper(root), "", ""},
      {"upper-case 0X is not a prefix", "0X" + root, "",
       "shard hash mismatch: got " + root + " want 0X" + root},
      {"wrong hash", otherRoot, "", "shard hash mismatch: got " + root + " want " + otherRoot},
      {"cid", "", cid, ""},
      {"hash and cid", root, cid, ""},
      {"cid of other bytes", "", otherCid, "shard cid does not match content"},
      {"good hash, wrong cid", root, otherCid, "shard cid does not match content"},
      {"wrong hash, good cid", otherRoot, cid, "shard hash mismatch"},
      {"digest under another code", "", sha3Coded, ""},
      {"other 32-byte digest", "", rootAsDigest, "shard cid does not match content"},
      {"short digest", "", shortDigest, "shard cid does not match content"},
      {"not a cid", "", "not-a-cid", "invalid shard cid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyShard(c.hash, c.cid, shard);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
  }
}

// The streaming check fed in uneven pieces gives VerifyShard's answer, text for text, whatever
// byte was changed: in the first leaf, on a leaf boundary, in the last short leaf.
TEST(ShardVerifierTest, PiecesGiveTheWholeShardAnswer) {
  Bytes shard(3 * 4096 + 100);
  for (size_t i = 0; i < shard.size(); ++i) shard[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::string root = storage::ShardHash(shard);
  const std::string cid = Cid::rawSha256(shard).toString();
  const size_t tampered[] = {0, 4095, 4096, shard.size() - 100, shard.size() - 1};
  const size_t pieceSizes[] = {1, 4095, 4097, 65536, shard.size()};
  struct Request {
    std::string name, hash, cid;
    bool passes;  // for the untouched shard
  };
  const Request requests[] = {{"hash", root, "", true},
                              {"cid", "", cid, true},
                              {"both", "0x" + upper(root), cid, true},
                              {"bad cid", root, "x", false},
                              {"only one 0x is taken off", "0x0x" + root, "", false}};
  auto streamed = [](const Request& req, BytesView bytes, size_t piece) {
    ShardVerifier v(req.hash, req.cid);
    for (size_t off = 0; off < bytes.size(); off += piece) {
      v.update(bytes.subspan(off, std::min(piece, bytes.size() - off)));
    }
    return v.finish();
  };
  for (const auto& req : requests) {
    for (size_t piece : pieceSizes) {
      SCOPED_TRACE(req.name + " in pieces of " + std::to_string(piece));
      auto good = streamed(req, shard, piece);
      ASSERT_EQ(good.has_value(), req.passes);
      if (!req.passes) {
        EXPECT_EQ(good.error().text(), VerifyShard(req.hash, req.cid, shard).error().text());
      }
      for (size_t at : tampered) {
        Bytes bad = shard;
        bad[at] ^= 0x40;
        auto got = streamed(req, bad, piece);
        auto whole = VerifyShard(req.hash, req.cid, bad);
        ASSERT_FALSE(got.has_value()) << "byte " << at;
        ASSERT_FALSE(whole.has_value());
        EXPECT_EQ(got.error().text(), whole.error().text()) << "byte " << at;
      }
    }
  }
  // Empty data has one empty leaf; "0x" alone is a hash that matches nothing.
  ShardVerifier empty(storage::ShardHash({}), Cid::rawSha256({}).toString());
  EXPECT_TRUE(empty.finish().has_value());
  ShardVerifier bare("0x", "");
  bare.update(shard);
  ASSERT_FALSE(bare.finish().has_value());
  EXPECT_EQ(VerifyShard("0x", "", shard).error().text(),
            "shard hash mismatch: got " + root + " want ");
}

TEST(VerifyShardTest, EmptyHashAndCidPassAnyBytes) {
  EXPECT_TRUE(VerifyShard("", "", {}).has_value());
  EXPECT_TRUE(VerifyShard("", "", asBytes("anything")).has_value());
}

}  // namespace verify_shard_test
}  // namespace korvel::p2pnet
