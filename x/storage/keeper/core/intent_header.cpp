/*
 * Reads a few fields of an Intent directly from protobuf wire data. The decoder loops over tags,
 * copies the values it wants into a header and lets the reader step over the rest, so skipped
 * fields must still be well formed. A failed read at any point gives up the whole result.
 */
#include "x/storage/keeper/core/intent_header.h"

#include <cstdint>
#include <string>

namespace korvel::storage {
namespace {

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// Groups nest; past this depth the data is refused rather than walked.
constexpr int kMaxGroupDepth = 64;

// A cursor over borrowed bytes, which must outlive it. The position never passes the end. After a
// failed read it may stand partway through a value, so the caller has to stop.
class WireReader {
 public:
  explicit WireReader(BytesView data) : data_(data) {}

  bool done() const { return pos_ == data_.size(); }

  // At most 10 bytes; bits past the 64th are dropped, as the protobuf parsers do.
  bool varint(uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return false;
      uint8_t b = data_[pos_++];
      // The lowest seven bits come first: AC 02 gives 44 + (2 << 7) = 300.
      out |= uint64_t{b & 0x7fu} << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // Splits a tag into field number and wire type: 162 is field 20 with type 2. Field 0 is refused.
  bool tag(uint32_t& field, uint8_t& wire) {
    uint64_t t = 0;
    if (!varint(t) || t > UINT32_MAX) return false;
    field = static_cast<uint32_t>(t >> 3);
    wire = static_cast<uint8_t>(t & 7);
    return field != 0;
  }

  bool bytes(BytesView& out) {
    uint64_t n = 0;
    // Comparing with the bytes left avoids adding pos_ and n, which could wrap for a huge length.
    if (!varint(n) || n > data_.size() - pos_) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

  bool skip(size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  // Skips the value of a field of this wire type; a group up to its matching end.
  bool skipValue(uint32_t field, uint8_t wire, int depth) {
    switch (wire) {
      case kVarint: {
        uint64_t v = 0;
        return varint(v);
      }
      case kFixed64:
        return skip(8);
      case kLengthDelimited: {
        BytesView v;
        return bytes(v);
      }
      case kFixed32:
        return skip(4);
      case kStartGroup: {
        // Depth starts at 0, so 64 nested groups pass and a 65th is refused, which bounds the
        // recursion.
        if (depth >= kMaxGroupDepth) return false;
        for (;;) {
          uint32_t f = 0;
          uint8_t w = 0;
          if (!tag(f, w)) return false;
          if (w == kEndGroup) return f == field;
          if (!skipValue(f, w, depth + 1)) return false;
        }
      }
      default:
        return false;  // an end group without its start, or wire types 6 and 7
    }
  }

 private:
  BytesView data_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<v1::Intent> decodeIntentHeader(BytesView stored) {
  v1::Intent header;
  WireReader in(stored);
  while (!in.done()) {
    uint32_t field = 0;
    uint8_t wire = 0;
    if (!in.tag(field, wire)) return std::nullopt;
    const bool text = field == 1 || field == 2 || field == 20 || field == 21;
    const bool number = field == 18 || field == 22;
    // A wanted field with another wire type falls through to skipValue and stays unset.
    if (text && wire == kLengthDelimited) {
      BytesView v;
      if (!in.bytes(v)) return std::nullopt;
      std::string s(asChars(v));
      if (field == 1) header.set_intent_id(std::move(s));
      if (field == 2) header.set_user(std::move(s));
      if (field == 20) header.set_status(std::move(s));
      if (field == 21) header.set_storage_status(std::move(s));
    } else if (number && wire == kVarint) {
      uint64_t v = 0;
      if (!in.varint(v)) return std::nullopt;
      if (field == 18) header.set_uploaded_size(static_cast<int64_t>(v));
      if (field == 22) header.set_expires_at_unix(static_cast<int64_t>(v));
    } else if (!in.skipValue(field, wire, 0)) {
      return std::nullopt;
    }
  }
  // Empty input also ends here and gives a header with no fields set, not an empty optional.
  return header;
}

}  // namespace korvel::storage
