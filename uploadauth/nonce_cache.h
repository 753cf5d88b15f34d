#pragma once
// The replay cache: each (signer, nonce) pair is admitted once while its envelope can still
// pass the lifetime check. Bounded in total and per signer; an entry leaves once its expiry
// has passed. Thread-safe: one lock per cache, held for each call and never across a call out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "crypto/eth_address.h"
#include "util/error.h"

namespace korvel::uploadauth {

class NonceCache {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  enum class Outcome {
    kAdmitted,
    kReplayed,    // the pair is held: seen before
    kSignerFull,  // this signer holds its limit of live entries
    kFull,        // the cache holds its capacity of live entries
  };

  // The miner's bounds: a signer may hold a tenth of the cache, so one busy or hostile signer
  // cannot take the room every other uploader needs.
  static constexpr size_t kMinerCapacity = 100'000;
  static constexpr size_t kMinerSignerLimit = 10'000;

  // A signer limit of 0 means the capacity.
  explicit NonceCache(size_t capacity, size_t signerLimit = 0);
  static NonceCache forMiner() { return NonceCache(kMinerCapacity, kMinerSignerLimit); }

  NonceCache(NonceCache&& other) noexcept;
  NonceCache(const NonceCache&) = delete;
  NonceCache& operator=(const NonceCache&) = delete;

  // Prunes expired entries, then admits the pair or says why not.
  Outcome admit(const EthAddress& signer, uint64_t nonce, TimePoint expiry, TimePoint now);
  // True when admitted.
  bool Accept(const EthAddress& signer, uint64_t nonce, TimePoint expiry, TimePoint now) {
    return admit(signer, nonce, expiry, now) == Outcome::kAdmitted;
  }
  // Whether the pair is held (prunes first); admits nothing.
  bool seen(const EthAddress& signer, uint64_t nonce, TimePoint now);

  // The refusal texts of an upload check. checkUnused spends nothing, so it can run before the
  // signer is known to be allowed; spend admits the pair and says what stopped it otherwise.
  Result<void> checkUnused(const EthAddress& signer, uint64_t nonce, TimePoint now);
  Result<void> spend(const EthAddress& signer, uint64_t nonce, uint64_t expiryUnix, TimePoint now);

  size_t size() const;
  size_t heldBy(const EthAddress& signer) const;
  size_t capacity() const { return capacity_; }
  size_t signerLimit() const { return signerLimit_; }

 private:
  using Key = std::pair<EthAddress, uint64_t>;
  void pruneLocked(TimePoint now);

  size_t capacity_;
  size_t signerLimit_;
  mutable std::mutex mu_;
  std::map<Key, TimePoint> entries_;
  std::set<std::pair<TimePoint, Key>> byExpiry_;
  std::map<EthAddress, size_t> perSigner_;
};

// Unix seconds as a time point, saturating far in the future.
NonceCache::TimePoint unixTime(uint64_t seconds);

// "upload authorization nonce %d was already used by %s" (the signer in EIP-55 form).
Error replayError(uint64_t nonce, const EthAddress& signer);

}  // namespace korvel::uploadauth
