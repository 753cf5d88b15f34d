// Kademlia DHT input from peers: request and reply messages (first byte even), and records a
// peer asks us to store (first byte odd: a 16-bit big-endian key length, key, value). Messages
// survive encoding; a record is stored only when its validator takes it, and then reads back as
// stored.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/memory_stream.h"
#include "fuzz/quiet_protobuf.h"
#include "libp2p/kad/message.h"
#include "libp2p/kad/records.h"

using namespace korvel;
using namespace korvel::libp2p;
using namespace korvel::libp2p::kad;
using korvel::fuzz::check;

namespace {

// Compares position by position, so a change of order fails as well as a change of content. A
// decoded peer must also have a non-empty id.
void checkPeers(const std::vector<WirePeer>& a, const std::vector<WirePeer>& b) {
  check(a.size() == b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    check(a[i].id == b[i].id && a[i].connection == b[i].connection);
    check(a[i].addrs.size() == b[i].addrs.size());
    for (size_t j = 0; j < a[i].addrs.size(); ++j) check(a[i].addrs[j] == b[i].addrs[j]);
    check(!a[i].id.empty());
  }
}

// The first encoding is compared with the second, not with the input, since protobuf allows
// several byte forms of one message.
void fuzzMessage(BytesView in) {
  auto msg = decode(in);
  if (!msg) return;
  const Bytes once = encode(*msg);
  auto again = decode(once);
  check(again.has_value());
  check(again->type == msg->type && again->key == msg->key);
  check(again->record.has_value() == msg->record.has_value());
  if (msg->record) {
    check(again->record->key == msg->record->key && again->record->value == msg->record->value &&
          again->record->timeReceived == msg->record->timeReceived);
  }
  checkPeers(again->closerPeers, msg->closerPeers);
  checkPeers(again->providerPeers, msg->providerPeers);
  check(encode(*again) == once);
}

void fuzzRecord(BytesView in) {
  static const auto validator = NamespacedValidator::standard();
  if (in.size() < 2) return;
  // A length beyond the input is cut to what is there: 00 05 and three more bytes give a 3-byte
  // key and an empty value. The size check above keeps the subtraction from wrapping.
  const size_t keySize = std::min<size_t>((size_t{in[0]} << 8) | in[1], in.size() - 2);
  const BytesView key = in.subspan(2, keySize);
  const BytesView value = in.subspan(2 + keySize);

  if (auto ns = recordNamespace(key)) {
    check(!ns->empty() && ns->find('/') == std::string_view::npos);
  }
  const bool valid = validator->validate(key, value).has_value();
  // A key in another namespace, or in none, must never validate.
  if (valid) check(recordNamespace(key) == std::optional<std::string_view>("pk"));
  const Bytes values[] = {Bytes(value.begin(), value.end()), Bytes(key.begin(), key.end())};
  // The key's bytes serve as a rival value, so select has two candidates and must return index 0
  // or 1, or fail.
  check(validator->select(key, values) < 2);

  RecordStore store(validator);
  const TimePoint now = Clock::now();
  const bool stored = store.put(key, value, now).has_value();
  // The store may refuse a valid record only for its size, and may not accept an invalid one.
  check(stored == (valid && key.size() <= RecordLimits{}.maxKeySize &&
                   value.size() <= RecordLimits{}.maxValueSize));
  auto got = store.get(key, now);
  check(got.has_value() == stored);
  if (got) check(equal(got->value, value));
  // A record exactly maxAge old already counts as expired, so the sweep removes the one stored, if
  // any, and leaves the store empty.
  check(store.sweep(now + RecordLimits{}.maxAge) == (stored ? 1u : 0u) && store.size() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is the selector, so an empty input has nothing to run; a single byte gives an
  // empty rest.
  if (size < 1) return 0;
  const BytesView rest(data + 1, size - 1);
  if (data[0] & 1) {
    fuzzRecord(rest);
  } else {
    fuzzMessage(rest);
  }
  return 0;
}
