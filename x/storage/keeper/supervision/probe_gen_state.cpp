/*
 * Turns the probe generation state into its stored JSON text and back. Writer and reader share
 * nothing but the key names, so both must change together: a key renamed on one side is skipped on
 * reading and its field stays zero.
 */
#include "x/storage/keeper/supervision/probe_gen_state.h"

#include "util/json_writer.h"
#include "x/storage/keeper/supervision/state_json.h"

namespace korvel::storage {

namespace {

using nlohmann::json;

// Starts from a zeroed state and fills in the keys it meets, so their order in the text does not
// matter.
ProbeGenState probeStateFromJson(const json& doc) {
  if (!doc.is_object()) jsonWrongType("document", doc, "object");
  ProbeGenState s;
  for (const auto& [key, v] : doc.items()) {
    if (key == "epoch_id") {
      readJsonField(v, key, s.epochId);
    } else if (key == "epoch_index") {
      readJsonField(v, key, s.epochIndex);
    } else if (key == "seed") {
      readJsonField(v, key, s.seed);
    } else if (key == "total") {
      readJsonField(v, key, s.total);
    } else if (key == "count") {
      readJsonField(v, key, s.count);
    } else if (key == "attempts") {
      readJsonField(v, key, s.attempts);
    } else if (key == "cursor") {
      readJsonField(v, key, s.cursor);
    } else if (key == "created") {
      readJsonField(v, key, s.created);
    }
  }
  return s;
}

}  // namespace

std::string encodeProbeGenState(const ProbeGenState& s) {
  JsonWriter w;
  w.beginObject();
  w.key("epoch_id").string(s.epochId);
  w.key("epoch_index").uint64(s.epochIndex);
  w.key("seed").uint64(s.seed);
  w.key("total").uint64(s.total);
  w.key("count").int64(s.count);
  w.key("attempts").int64(s.attempts);
  w.key("cursor").int64(s.cursor);
  w.key("created").int64(s.created);
  w.endObject();
  return w.take();
}

// The shared decoder parses the text, uses probeStateFromJson to fill the state and takes the
// label for its errors.
Result<ProbeGenState> decodeProbeGenState(std::string_view text) {
  return decodeJsonState<ProbeGenState>(text, "probe generation state", probeStateFromJson);
}

}  // namespace korvel::storage
