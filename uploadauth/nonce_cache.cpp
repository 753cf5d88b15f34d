/*
 * Remembers spent (signer, nonce) pairs until their envelopes expire, in three containers guarded
 * by one mutex: the pairs, the same pairs ordered by expiry, and a live count per signer.
 * Admission and lookup first drop what has expired, so the limits weigh live entries only. The
 * three containers must change together under the lock.
 */
#include "uploadauth/nonce_cache.h"

#include <limits>

namespace korvel::uploadauth {

NonceCache::TimePoint unixTime(uint64_t seconds) {
  using std::chrono::duration_cast;
  using Duration = NonceCache::TimePoint::duration;
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(duration_cast<std::chrono::seconds>(Duration::max()).count());
  // Converting a larger value would overflow the clock's duration and could land in the past,
  // where the entry would be pruned at once and its nonce could be used again.
  if (seconds >= kMaxSeconds) return NonceCache::TimePoint::max();
  return NonceCache::TimePoint(
      duration_cast<Duration>(std::chrono::seconds(static_cast<int64_t>(seconds))));
}

Error replayError(uint64_t nonce, const EthAddress& signer) {
  return errorf("upload authorization nonce {} was already used by {}", nonce,
                toChecksumAddress(signer));
}

NonceCache::NonceCache(size_t capacity, size_t signerLimit)
    : capacity_(capacity), signerLimit_(signerLimit == 0 ? capacity : signerLimit) {}

NonceCache::NonceCache(NonceCache&& other) noexcept
    : capacity_(other.capacity_), signerLimit_(other.signerLimit_) {
  // Only the containers need the lock; the two limits never change after construction. The mutex
  // cannot be moved, so the new cache has its own.
  std::lock_guard lock(other.mu_);
  entries_ = std::move(other.entries_);
  byExpiry_ = std::move(other.byExpiry_);
  perSigner_ = std::move(other.perSigner_);
}

void NonceCache::pruneLocked(TimePoint now) {
  // Exactly the expired entries go, whatever order they came in: a dead entry must not hold
  // room that a live envelope needs.
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    // Copied first, because erasing the set element destroys the key it holds.
    const Key key = byExpiry_.begin()->second;
    byExpiry_.erase(byExpiry_.begin());
    entries_.erase(key);
    auto it = perSigner_.find(key.first);
    // Dropping a count that reaches zero keeps this map to signers with live entries, so it cannot
    // outgrow the cache.
    if (it != perSigner_.end() && --it->second == 0) perSigner_.erase(it);
  }
}

NonceCache::Outcome NonceCache::admit(const EthAddress& signer, uint64_t nonce, TimePoint expiry,
                                      TimePoint now) {
  // Held from the lookup through the insertion, so two threads with the same pair cannot both be
  // admitted.
  std::lock_guard lock(mu_);
  pruneLocked(now);
  const Key key{signer, nonce};
  // Tested before the limits, so a repeat is reported as a replay even when the signer or the
  // cache is full.
  if (entries_.contains(key)) return Outcome::kReplayed;
  auto held = perSigner_.find(signer);
  if (held != perSigner_.end() && held->second >= signerLimit_) return Outcome::kSignerFull;
  if (entries_.size() >= capacity_) return Outcome::kFull;
  entries_.emplace(key, expiry);
  byExpiry_.emplace(expiry, key);
  ++perSigner_[signer];
  return Outcome::kAdmitted;
}

bool NonceCache::seen(const EthAddress& signer, uint64_t nonce, TimePoint now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
  return entries_.contains(Key{signer, nonce});
}

// A pass here reserves nothing: another thread may take the nonce before spend is called, and the
// answer of spend is the one that counts.
Result<void> NonceCache::checkUnused(const EthAddress& signer, uint64_t nonce, TimePoint now) {
  if (seen(signer, nonce, now)) return fail(replayError(nonce, signer));
  return {};
}

Result<void> NonceCache::spend(const EthAddress& signer, uint64_t nonce, uint64_t expiryUnix,
                               TimePoint now) {
  switch (admit(signer, nonce, unixTime(expiryUnix), now)) {
    case Outcome::kAdmitted:
      return {};
    case Outcome::kReplayed:
      return fail(replayError(nonce, signer));
    case Outcome::kSignerFull:
      return failf(
          "upload authorizations of {} are at the limit of {} live nonces; retry once earlier "
          "ones expire",
          toChecksumAddress(signer), signerLimit_);
    case Outcome::kFull:
      return failf(
          "upload replay cache is full ({} live nonces); retry once earlier authorizations "
          "expire",
          capacity_);
  }
  // The switch returns for each listed outcome; this line refuses should a value outside the enum
  // ever turn up.
  return fail(replayError(nonce, signer));
}

size_t NonceCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t NonceCache::heldBy(const EthAddress& signer) const {
  std::lock_guard lock(mu_);
  auto it = perSigner_.find(signer);
  return it == perSigner_.end() ? 0 : it->second;
}

}  // namespace korvel::uploadauth
