/*
 * Converts protobuf records to events and back through their JSON form, and collects events in
 * emission order. The two conversions mirror each other: each attribute value is a piece of JSON
 * text, which the reader parses and reassembles into one object.
 */
#include "chain/events.h"

#include <nlohmann/json.hpp>

#include "chain/codec.h"
#include "chain/errors.h"

namespace korvel::chain {

const std::string* Event::find(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

Result<Event> typedEvent(const google::protobuf::Message& record) {
  auto json = toJson(record);
  if (!json) return fail(json.error());
  // With exceptions off, a parse failure yields a discarded value, which the object check below
  // also catches.
  auto doc = nlohmann::ordered_json::parse(*json, nullptr, false);
  if (!doc.is_object()) {
    return fail(wrapf(kErrInternal, "typed event {}: not a JSON object", record.GetTypeName()));
  }
  Event e{record.GetDescriptor()->full_name(), {}};
  // dump() keeps JSON quoting: a string field abc is stored with its quotes, while a number 5 is
  // stored as 5.
  for (const auto& [key, value] : doc.items()) e.attributes.push_back({key, value.dump()});
  return e;
}

Result<void> parseTypedEvent(const Event& event, google::protobuf::Message& record) {
  if (event.type != record.GetDescriptor()->full_name()) {
    return fail(wrapf(kErrInvalidType, "event {} is not a {}", event.type,
                      record.GetDescriptor()->full_name()));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& a : event.attributes) {
    auto value = nlohmann::ordered_json::parse(a.value, nullptr, false);
    if (value.is_discarded()) {
      return fail(wrapf(kErrTxDecode, "event {} attribute {} is not JSON", event.type, a.key));
    }
    // If a key repeats, the last attribute wins, unlike find, which returns the first.
    doc[a.key] = std::move(value);
  }
  return fromJson(doc.dump(), record);
}

Result<void> EventManager::emitTyped(const google::protobuf::Message& record) {
  auto e = typedEvent(record);
  if (!e) return fail(e.error());
  events_.push_back(std::move(*e));
  return {};
}

void EventManager::append(std::vector<Event> events) {
  // An empty manager takes over the whole vector and moves no single event.
  if (events_.empty()) {
    events_ = std::move(events);
    return;
  }
  events_.insert(events_.end(), std::make_move_iterator(events.begin()),
                 std::make_move_iterator(events.end()));
}

}  // namespace korvel::chain
