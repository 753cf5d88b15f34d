#pragma once
// Values kept under record keys ("/<namespace>/<rest>"), each checked by its namespace's
// validator before it is stored or believed. A namespace without a validator takes nothing.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/io/task.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p::kad {

class Validator {
 public:
  virtual ~Validator() = default;
  virtual Result<> validate(BytesView key, BytesView value) const = 0;
  // Index of the best of several valid values for key.
  virtual size_t select(BytesView key, std::span<const Bytes> values) const = 0;
};

// "/pk/<binary peer id>": the value is a PublicKey protobuf whose peer id is the key's.
class PublicKeyValidator : public Validator {
 public:
  Result<> validate(BytesView key, BytesView value) const override;
  size_t select(BytesView, std::span<const Bytes>) const override { return 0; }
};

// Dispatches by namespace.
class NamespacedValidator : public Validator {
 public:
  // The standard set: "pk".
  static std::shared_ptr<const NamespacedValidator> standard();

  void add(std::string ns, std::shared_ptr<const Validator> validator);
  Result<> validate(BytesView key, BytesView value) const override;
  size_t select(BytesView key, std::span<const Bytes> values) const override;

 private:
  const Validator* find(BytesView key) const;
  std::map<std::string, std::shared_ptr<const Validator>, std::less<>> byNamespace_;
};

// The namespace of a record key: the text between its first two '/'; nullopt when it has none.
std::optional<std::string_view> recordNamespace(BytesView key);
// The record key of a peer's public key.
Bytes publicKeyRecordKey(BytesView peerIdBytes);

struct RecordLimits {
  std::chrono::seconds maxAge{36 * 3600};
  size_t maxRecords = 4096;
  size_t maxKeySize = 1024;
  size_t maxValueSize = 16 * 1024;
};

struct StoredValue {
  Bytes value;
  std::string timeReceived;  // RFC 3339, UTC
};

// Validated values kept for the network. Safe from any thread.
class RecordStore {
 public:
  RecordStore(std::shared_ptr<const Validator> validator, RecordLimits limits = {})
      : validator_(std::move(validator)), limits_(limits) {}

  // Validates and stores (replacing an older value when the validator prefers the new one).
  Result<> put(BytesView key, BytesView value, TimePoint now);
  std::optional<StoredValue> get(BytesView key, TimePoint now) const;
  size_t sweep(TimePoint now);
  size_t size() const;
  const Validator& validator() const { return *validator_; }

 private:
  struct Entry {
    StoredValue stored;
    TimePoint expires;
  };
  std::shared_ptr<const Validator> validator_;
  RecordLimits limits_;
  mutable std::mutex mu_;
  std::map<Bytes, Entry> records_;
};

}  // namespace korvel::libp2p::kad
