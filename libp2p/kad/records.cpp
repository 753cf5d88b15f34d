/*
 * Checks records against the validator of their namespace and keeps the accepted ones in memory
 * until they age out. A put passes the size limits, then the validator, and only then takes the
 * lock and touches the map. NamespacedValidator reads the namespace from the key and hands the
 * work to the validator registered for it. Expired records are hidden from get at once but hold
 * their place until sweep removes them or a put replaces them.
 */
#include "libp2p/kad/records.h"

#include <ctime>

#include "libp2p/crypto/peer_id.h"
#include "util/rfc3339.h"

namespace korvel::libp2p::kad {

namespace {

constexpr std::string_view kPkPrefix = "/pk/";

}  // namespace

// "/pk/abc" gives "pk": the second slash is at 3, so two characters are taken from index 1.
// "plainkey", "/pk" and "//x" give nullopt. Later slashes do not matter, so the binary rest may
// contain that byte. The view points into key and must not outlive it.
std::optional<std::string_view> recordNamespace(BytesView key) {
  std::string_view k = asChars(key);
  if (k.size() < 2 || k[0] != '/') return std::nullopt;
  const size_t end = k.find('/', 1);
  if (end == std::string_view::npos || end == 1) return std::nullopt;
  return k.substr(1, end - 1);
}

Bytes publicKeyRecordKey(BytesView peerIdBytes) { return concat(asBytes(kPkPrefix), peerIdBytes); }

// The key carries the peer id as raw bytes after the four of the prefix. Both sides must decode
// before they are compared, and a key that fits another peer is refused.
Result<> PublicKeyValidator::validate(BytesView key, BytesView value) const {
  std::string_view k = asChars(key);
  if (!k.starts_with(kPkPrefix)) return fail("pk record: key does not start with /pk/");
  auto id = PeerId::fromBytes(key.subspan(kPkPrefix.size()));
  if (!id || id->empty()) return fail("pk record: key does not hold a peer id");
  auto pub = PublicKey::unmarshal(value);
  if (!pub) return fail(wrap(pub.error(), "pk record"));
  if (!id->matches(*pub)) return fail("pk record: public key does not match the peer id");
  return {};
}

std::shared_ptr<const NamespacedValidator> NamespacedValidator::standard() {
  auto v = std::make_shared<NamespacedValidator>();
  v->add("pk", std::make_shared<PublicKeyValidator>());
  return v;
}

// A second validator for the same namespace replaces the first.
void NamespacedValidator::add(std::string ns, std::shared_ptr<const Validator> validator) {
  byNamespace_[std::move(ns)] = std::move(validator);
}

// The pointer is still owned by the map, so it is good only while that entry stays in place.
const Validator* NamespacedValidator::find(BytesView key) const {
  auto ns = recordNamespace(key);
  if (!ns) return nullptr;
  auto it = byNamespace_.find(*ns);
  return it == byNamespace_.end() ? nullptr : it->second.get();
}

Result<> NamespacedValidator::validate(BytesView key, BytesView value) const {
  auto ns = recordNamespace(key);
  if (!ns) return fail("record key has no namespace");
  const Validator* v = find(key);
  if (!v) return failf("no validator for record namespace {}", *ns);
  return v->validate(key, value);
}

// Falls back to index 0 when no validator is found; callers that need validity must call validate
// first.
size_t NamespacedValidator::select(BytesView key, std::span<const Bytes> values) const {
  const Validator* v = find(key);
  return v ? v->select(key, values) : 0;
}

Result<> RecordStore::put(BytesView key, BytesView value, TimePoint now) {
  if (key.size() > limits_.maxKeySize) return fail("record key too large");
  if (value.size() > limits_.maxValueSize) return fail("record value too large");
  // Runs before the lock is taken, so decoding a key does not hold up other threads.
  if (auto ok = validator_->validate(key, value); !ok) return ok;
  Bytes k(key.begin(), key.end());
  Bytes v(value.begin(), value.end());
  std::lock_guard lock(mu_);
  auto it = records_.find(k);
  if (it == records_.end()) {
    // Only a new key can meet this limit; a held key can be replaced in a full store. Expired
    // records count until they are swept.
    if (records_.size() >= limits_.maxRecords) return fail("record store full");
  } else if (it->second.expires > now && it->second.stored.value != v) {
    // The held value goes first, so an answer of 0 means keep it, with its expiry unchanged. An
    // equal value skips this step and renews the record, and an expired one is replaced without
    // asking.
    const Bytes both[] = {it->second.stored.value, v};
    if (validator_->select(key, both) == 0) return {};  // the value held is the better one
  }
  // The readable time comes from the wall clock, while expiry is reckoned from the caller's now.
  records_[std::move(k)] =
      Entry{{std::move(v), rfc3339Utc(std::time(nullptr))}, now + limits_.maxAge};
  return {};
}

std::optional<StoredValue> RecordStore::get(BytesView key, TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(Bytes(key.begin(), key.end()));
  // A record is already gone at the very instant it expires, the same boundary that put and sweep
  // use.
  if (it == records_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.stored;
}

size_t RecordStore::sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  return std::erase_if(records_, [now](const auto& kv) { return kv.second.expires <= now; });
}

size_t RecordStore::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace korvel::libp2p::kad
