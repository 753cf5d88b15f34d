#pragma once
// The compact JSON writer for bytes that are signed or stored: members in the order the
// caller writes them, no white space, 64-bit integers exact, and strings escaped the way
// the common JSON encoder does it (", \, \n, \r, \t short; other controls \u00XX; <, >, &
// and U+2028, U+2029 as \u escapes; bytes that are not UTF-8 become \ufffd).
//
// Structure errors (a value without a key inside an object, an unbalanced end, a second
// top-level value) are programming faults and throw std::logic_error.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvel {

// Appends text as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  JsonWriter& int64(int64_t v);
  JsonWriter& uint64(uint64_t v);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonWriter& integer(T v) {
    if constexpr (std::is_signed_v<T>) {
      return int64(v);
    } else {
      return uint64(v);
    }
  }
  // Inserts one pre-encoded JSON value as it stands.
  JsonWriter& raw(std::string_view json);

  // A list: each element through write(*this, element); [] when empty.
  template <class T, class Fn>
  JsonWriter& list(const std::vector<T>& items, Fn&& write) {
    beginArray();
    for (const auto& item : items) write(*this, item);
    return endArray();
  }
  // An absent list is null; a present empty one is [].
  template <class T, class Fn>
  JsonWriter& list(const std::optional<std::vector<T>>& items, Fn&& write) {
    if (!items) return null();
    return list(*items, write);
  }
  template <class T, class Fn>
  JsonWriter& list(const std::vector<T>* items, Fn&& write) {
    if (items == nullptr) return null();
    return list(*items, write);
  }
  JsonWriter& stringList(const std::vector<std::string>& items);
  JsonWriter& stringList(const std::optional<std::vector<std::string>>& items);

  // True once one complete top-level value has been written.
  bool complete() const { return done_ && stack_.empty(); }
  // The text so far; take() hands it over and requires a complete value.
  const std::string& str() const { return out_; }
  std::string take();

 private:
  enum class Frame : uint8_t { Object, Array };
  void beforeValue();
  void close(Frame frame);

  std::string out_;
  std::vector<Frame> stack_;
  bool first_ = true;   // no member/element yet in the innermost container
  bool keyed_ = false;  // inside an object: a key is waiting for its value
  bool done_ = false;   // a top-level value has been written
};

}  // namespace korvel
