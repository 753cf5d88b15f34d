/*
 * Drives authorizeSigner with real keys and signatures, a fixed time and a permission check chosen
 * by each test. The helpers sign a shard message and hand back its headers, and the test passes
 * those along with its own copy of the message. After a refusal, the cache size, the number of
 * permission calls or a further attempt shows how far the envelope got.
 */
#include "uploadauth/authorize.h"

#include <gtest/gtest.h>

#include "crypto/keccak.h"

namespace korvel::uploadauth {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

constexpr uint64_t kChain = 9000;
constexpr int64_t kT = 1'704'067'200;
const TimePoint kNow = TimePoint(seconds(kT));

// The key is the hash of the seed, so the same seed gives the same key and address in each run.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}

UploadMessage shardMessage() {
  UploadMessage m;
  m.IntentID = keccak256(asBytes("intent"));
  m.ShardHash = keccak256(asBytes("shard"));
  m.ShardSize = 1024;
  m.Miner = ethAddress(keyOf("miner").publicKey());
  return m;
}

// m is a copy, so the nonce and expiry set here do not reach the caller's message; authorizeSigner
// fills them in from the headers before it recovers the signer. An expiry 600 seconds ahead lies
// within the 900 allowed.
Headers signedBy(const Secp256k1PrivateKey& key, uint64_t nonce, UploadMessage m = shardMessage()) {
  m.Nonce = nonce;
  m.Expiry = kT + 600;
  return Headers{Sign(kChain, key, m), m.Nonce, m.Expiry};
}

// The owner alone may upload, as the chain would say.
struct OwnerOnly {
  EthAddress owner;
  // The tests pass the check through std::ref because std::function copies what it is given, and
  // the count would then grow in the copy.
  int calls = 0;
  Result<void> operator()(const EthAddress& signer) {
    ++calls;
    if (signer == owner) return {};
    return failf("signer {} is not the owner of intent x or its Agent Key",
                 toChecksumAddress(signer));
  }
};

TEST(AuthorizeSigner, StrangersCannotFillTheCache) {
  const auto owner = keyOf("owner");
  OwnerOnly check{ethAddress(owner.publicKey())};
  // Room for a handful of nonces only: a flood that could spend nonces would fill it.
  NonceCache cache(8, 4);
  // Each round signs correctly with a fresh key, so recovery succeeds and the permission check is
  // what refuses.
  for (int i = 0; i < 300; ++i) {
    auto stranger = *Secp256k1PrivateKey::generate();
    auto r = authorizeSigner(cache, kChain, signedBy(stranger, static_cast<uint64_t>(i)),
                             shardMessage(), kNow, std::ref(check));
    ASSERT_FALSE(r);
    // This prefix comes from OwnerOnly, which shows that no stranger was stopped by a full cache
    // instead.
    EXPECT_TRUE(r.error().text().starts_with("signer 0x")) << r.error().text();
  }
  EXPECT_EQ(cache.size(), 0u);

  auto ok =
      authorizeSigner(cache, kChain, signedBy(owner, 1), shardMessage(), kNow, std::ref(check));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, check.owner);
}

TEST(AuthorizeSigner, ReplayRefusedBeforeTheLookup) {
  const auto owner = keyOf("owner");
  OwnerOnly check{ethAddress(owner.publicKey())};
  NonceCache cache = NonceCache::forMiner();
  const Headers h = signedBy(owner, 77);
  ASSERT_TRUE(authorizeSigner(cache, kChain, h, shardMessage(), kNow, std::ref(check)));
  // The count is 1 here and must still be 1 after the replay, since checkUnused refuses before the
  // check is called.
  const int lookups = check.calls;
  auto replay =
      authorizeSigner(cache, kChain, h, shardMessage(), kNow + seconds(1), std::ref(check));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().text(),
            "upload authorization nonce 77 was already used by " + toChecksumAddress(check.owner));
  EXPECT_EQ(check.calls, lookups);
}

TEST(AuthorizeSigner, FailedLookupLeavesTheNonceUnspent) {
  const auto owner = keyOf("owner");
  NonceCache cache = NonceCache::forMiner();
  const Headers h = signedBy(owner, 5);
  // The check's error must come back unchanged, and it comes before spend, so the nonce stays free
  // for the retry.
  auto busy = authorizeSigner(cache, kChain, h, shardMessage(), kNow, [](const EthAddress&) {
    return Result<void>(fail("upload auth lookup is busy; retry shortly"));
  });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "upload auth lookup is busy; retry shortly");
  EXPECT_EQ(cache.size(), 0u);
  // The uploader's retry of the same envelope goes through.
  OwnerOnly check{ethAddress(owner.publicKey())};
  EXPECT_TRUE(authorizeSigner(cache, kChain, h, shardMessage(), kNow, std::ref(check)));
}

TEST(AuthorizeSigner, TamperedMessageRecoversSomeoneElse) {
  const auto owner = keyOf("owner");
  OwnerOnly check{ethAddress(owner.publicKey())};
  NonceCache cache = NonceCache::forMiner();
  UploadMessage other = shardMessage();
  other.ShardSize = 2048;  // the uploader claims a bigger shard than it signed
  // The signature covers a size of 1024. Recovery over 2048 yields some other address rather than
  // an error, so the refusal comes from the permission check.
  auto r = authorizeSigner(cache, kChain, signedBy(owner, 1), other, kNow, std::ref(check));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().find("is not the owner") != std::string::npos);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(AuthorizeSigner, AnAllowedFloodMeetsItsOwnLimit) {
  const auto owner = keyOf("owner");
  const auto heavy = keyOf("agent");
  const EthAddress ownerAddr = ethAddress(owner.publicKey());
  const EthAddress heavyAddr = ethAddress(heavy.publicKey());
  auto allowed = [&](const EthAddress& s) -> Result<void> {
    if (s == ownerAddr || s == heavyAddr) return {};
    return fail("not allowed");
  };
  NonceCache cache(10, 4);
  uint64_t n = 0;
  Result<EthAddress> r;
  // Nonces 1 to 4 fill this signer's share of the cache, so nonce 5 is refused although the signer
  // is allowed.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        authorizeSigner(cache, kChain, signedBy(heavy, ++n), shardMessage(), kNow, allowed));
  }
  r = authorizeSigner(cache, kChain, signedBy(heavy, ++n), shardMessage(), kNow, allowed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("are at the limit of 4 live nonces"), std::string::npos);
  // The other signer already used nonce 1. The owner may use it too, because a nonce counts per
  // signer, and one signer's limit does not hold up another.
  EXPECT_TRUE(authorizeSigner(cache, kChain, signedBy(owner, 1), shardMessage(), kNow, allowed));
}

}  // namespace
}  // namespace korvel::uploadauth
