/*
 * Exercises the replay cache with fixed times passed in as arguments, so expiry is tested without
 * waiting. The cases cover the exact expiry instant, the total and per-signer limits, the refusal
 * texts, and threads racing for the same pairs.
 */
#include "uploadauth/nonce_cache.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::uploadauth {
namespace nonce_cache_test {

using std::chrono::seconds;
using TimePoint = NonceCache::TimePoint;
using Outcome = NonceCache::Outcome;

const TimePoint kNow = TimePoint(seconds(1'704'067'200));

// Distinct addresses that differ only in the last byte.
EthAddress signer(uint8_t n) {
  EthAddress a{};
  a[19] = n;
  a[0] = 0xaa;
  return a;
}

TEST(NonceCache, AdmitsEachPairOnceWhileAlive) {
  NonceCache cache(10);
  EXPECT_TRUE(cache.Accept(signer(1), 5, kNow + seconds(60), kNow));
  EXPECT_FALSE(cache.Accept(signer(1), 5, kNow + seconds(60), kNow));
  // One second before expiry the pair is still held; at +60 below it is gone.
  EXPECT_EQ(cache.admit(signer(1), 5, kNow + seconds(60), kNow + seconds(59)), Outcome::kReplayed);
  // Another signer's same nonce is its own pair.
  EXPECT_TRUE(cache.Accept(signer(2), 5, kNow + seconds(60), kNow));
  // Once the expiry has passed the pair can be used again (a new envelope with it would have
  // to be signed anew).
  EXPECT_TRUE(cache.Accept(signer(1), 5, kNow + seconds(200), kNow + seconds(60)));
  EXPECT_EQ(cache.size(), 1u);  // signer 2's entry expired too
}

TEST(NonceCache, FullCacheRefusesUntilRoomFrees) {
  NonceCache cache(2);
  ASSERT_TRUE(cache.Accept(signer(1), 1, kNow + seconds(100), kNow));
  ASSERT_TRUE(cache.Accept(signer(2), 2, kNow + seconds(10), kNow));
  // Both places are taken by live entries, and no signer limit was given, so the total is what
  // refuses.
  EXPECT_EQ(cache.admit(signer(3), 3, kNow + seconds(100), kNow), Outcome::kFull);
  // The later entry expires first: its room is free although an older live one stands
  // behind it.
  EXPECT_EQ(cache.admit(signer(3), 3, kNow + seconds(100), kNow + seconds(10)), Outcome::kAdmitted);
  // Signer 1's entry and the new one from signer 3 both run to +100, so at +11 nothing can be
  // pruned.
  EXPECT_EQ(cache.admit(signer(4), 4, kNow + seconds(100), kNow + seconds(11)), Outcome::kFull);
  // At +100 both of those expire together, which leaves the cache empty before signer 4 enters.
  EXPECT_EQ(cache.admit(signer(4), 4, kNow + seconds(200), kNow + seconds(100)),
            Outcome::kAdmitted);
}

TEST(NonceCache, SignerLimitLeavesRoomForOthers) {
  NonceCache cache(10, 3);
  for (uint64_t n = 0; n < 3; ++n) {
    ASSERT_EQ(cache.admit(signer(1), n, kNow + seconds(60), kNow), Outcome::kAdmitted);
  }
  // Three of ten places are used, so it is the signer's own limit that refuses, not the capacity.
  EXPECT_EQ(cache.admit(signer(1), 3, kNow + seconds(60), kNow), Outcome::kSignerFull);
  // A replay is still named a replay at the limit.
  EXPECT_EQ(cache.admit(signer(1), 0, kNow + seconds(60), kNow), Outcome::kReplayed);
  EXPECT_EQ(cache.admit(signer(2), 0, kNow + seconds(60), kNow), Outcome::kAdmitted);
  EXPECT_EQ(cache.heldBy(signer(1)), 3u);
  // At +60 the three entries of signer 1 and the one of signer 2 are pruned first, so nonce 3 is
  // now the only entry. The counts below show that pruning lowers the per-signer tally too.
  EXPECT_EQ(cache.admit(signer(1), 3, kNow + seconds(60), kNow + seconds(60)), Outcome::kAdmitted);
  EXPECT_EQ(cache.heldBy(signer(1)), 1u);
  EXPECT_EQ(cache.heldBy(signer(2)), 0u);

  NonceCache miner = NonceCache::forMiner();
  EXPECT_EQ(miner.capacity(), 100'000u);
  EXPECT_EQ(miner.signerLimit(), 10'000u);
}

TEST(NonceCache, SeenSpendsNothing) {
  // With room for a single entry, a lookup that stored anything would make the spend below fail.
  NonceCache cache(1);
  EXPECT_FALSE(cache.seen(signer(1), 9, kNow));
  EXPECT_TRUE(cache.checkUnused(signer(1), 9, kNow));
  EXPECT_EQ(cache.size(), 0u);
  // This expiry is kNow + 60 seconds, which is why the last check at +60 no longer finds the pair.
  ASSERT_TRUE(cache.spend(signer(1), 9, 1'704'067'260, kNow));
  EXPECT_TRUE(cache.seen(signer(1), 9, kNow));
  auto again = cache.checkUnused(signer(1), 9, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "upload authorization nonce 9 was already used by " + toChecksumAddress(signer(1)));
  EXPECT_FALSE(cache.seen(signer(1), 9, kNow + seconds(60)));
}

TEST(NonceCache, SpendSaysWhatStoppedIt) {
  // Room for two entries but one per signer, so the three refusals can be reached in turn: signer
  // 1 repeats a nonce, signer 1 tries a second nonce with one place still free, then signer 3
  // arrives after signer 2 has taken that place.
  NonceCache cache(2, 1);
  ASSERT_TRUE(cache.spend(signer(1), 1, 1'704'067'260, kNow));
  EXPECT_EQ(cache.spend(signer(1), 1, 1'704'067'260, kNow).error().text(),
            "upload authorization nonce 1 was already used by " + toChecksumAddress(signer(1)));
  EXPECT_EQ(cache.spend(signer(1), 2, 1'704'067'260, kNow).error().text(),
            "upload authorizations of " + toChecksumAddress(signer(1)) +
                " are at the limit of 1 live nonces; retry once earlier ones expire");
  ASSERT_TRUE(cache.spend(signer(2), 1, 1'704'067'260, kNow));
  EXPECT_EQ(cache.spend(signer(3), 1, 1'704'067'260, kNow).error().text(),
            "upload replay cache is full (2 live nonces); retry once earlier authorizations "
            "expire");
  // An expiry past what a time point holds is kept, not wrapped into the past.
  NonceCache far(1);
  // The largest uint64 saturates to the latest time point, so the entry is still live a billion
  // seconds, about 31 years, later.
  ASSERT_TRUE(far.spend(signer(1), 1, ~uint64_t{0}, kNow));
  EXPECT_TRUE(far.seen(signer(1), 1, kNow + seconds(1'000'000'000)));
}

// Eight threads offer the same 200 nonces, 1600 attempts for 200 distinct pairs. Capacity and
// signer limit are both 1000, so a refusal can only mean a replay, and exactly 200 admissions show
// that check and insertion are one step.
TEST(NonceCache, ConcurrentCopiesOfOneEnvelopeAdmitOne) {
  NonceCache cache(1000);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (uint64_t n = 0; n < 200; ++n) {
        if (cache.Accept(signer(1), n, kNow + seconds(60), kNow)) admitted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 200);
  EXPECT_EQ(cache.size(), 200u);
}

}  // namespace
}  // namespace korvel::uploadauth
