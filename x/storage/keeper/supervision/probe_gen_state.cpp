#include "x/storage/keeper/supervision/probe_gen_state.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_writer.h"

namespace korvel::storage {

namespace {

using nlohmann::json;

struct WrongType : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void wrongType(std::string_view field, std::string_view want) {
  throw WrongType(fmt::format("{}: cannot read value as {}", field, want));
}

void read(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) wrongType(field, "string");
  out = v.get<std::string>();
}

void read(const json& v, std::string_view field, uint64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    wrongType(field, "uint64");
  }
}

void read(const json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) wrongType(field, "int64");
    out = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
  } else {
    wrongType(field, "int64");
  }
}

ProbeGenState fromJson(const json& doc) {
  if (!doc.is_object()) wrongType("document", "object");
  ProbeGenState s;
  for (const auto& [key, v] : doc.items()) {
    if (key == "epoch_id") {
      read(v, key, s.epochId);
    } else if (key == "epoch_index") {
      read(v, key, s.epochIndex);
    } else if (key == "seed") {
      read(v, key, s.seed);
    } else if (key == "total") {
      read(v, key, s.total);
    } else if (key == "count") {
      read(v, key, s.count);
    } else if (key == "attempts") {
      read(v, key, s.attempts);
    } else if (key == "cursor") {
      read(v, key, s.cursor);
    } else if (key == "created") {
      read(v, key, s.created);
    }
  }
  return s;
}

Error decodeError(std::string_view what) {
  // Drop the library's "[json.exception.<kind>.<id>] " tag.
  if (what.starts_with('[')) {
    if (const size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return wrap(Error(std::string(what)), "probe generation state");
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

Result<ProbeGenState> decodeProbeGenState(std::string_view text) {
  try {
    return fromJson(json::parse(text));
  } catch (const json::exception& e) {
    return fail(decodeError(e.what()));
  } catch (const WrongType& e) {
    return fail(decodeError(e.what()));
  }
}

}  // namespace korvel::storage
