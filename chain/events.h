#pragma once
// Events a message or block hook emits: plain events with ordered string attributes, and typed
// events made from a protobuf record.

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "util/error.h"

namespace korvel::chain {

struct Attribute {
  std::string key;
  std::string value;
  bool operator==(const Attribute&) const = default;
};

struct Event {
  std::string type;
  std::vector<Attribute> attributes;

  // The first attribute under key, or null.
  const std::string* find(std::string_view key) const;
  bool operator==(const Event&) const = default;
};

// A typed event: type = the record's full name, one attribute per field that the JSON mapping
// prints (schema field names, defaults included), its value the field's JSON text.
Result<Event> typedEvent(const google::protobuf::Message& record);
// Reads a typed event back into its record, for tests and clients.
Result<void> parseTypedEvent(const Event& event, google::protobuf::Message& record);

class EventManager {
 public:
  void emit(Event event) { events_.push_back(std::move(event)); }
  void emit(std::string type, std::vector<Attribute> attributes) {
    events_.push_back(Event{std::move(type), std::move(attributes)});
  }
  Result<void> emitTyped(const google::protobuf::Message& record);

  const std::vector<Event>& events() const { return events_; }
  std::vector<Event> take() { return std::exchange(events_, {}); }
  void append(std::vector<Event> events);

 private:
  std::vector<Event> events_;
};

}  // namespace korvel::chain
