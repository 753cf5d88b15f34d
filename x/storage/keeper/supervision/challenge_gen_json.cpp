#include "x/storage/keeper/supervision/challenge_gen_json.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_writer.h"

namespace korvel::storage {
namespace {

using nlohmann::json;

void writeCount(JsonWriter& w, const ChallengeGenCount& c) {
  w.beginObject().key("miner").string(c.miner).key("count").int64(c.count).endObject();
}

void writePick(JsonWriter& w, const ChallengeGenPick& p) {
  w.beginObject();
  w.key("miner").string(p.miner).key("last_challenged").int64(p.lastChallenged);
  w.endObject();
}

// A value that does not fit its field.
struct WrongType : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

[[noreturn]] void wrongType(std::string_view field, const json& v, std::string_view want) {
  throw WrongType(fmt::format("{}: cannot read {} as {}", field, kindOf(v), want));
}

// Null leaves the zero value in place, as for a missing key.
void read(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) wrongType(field, v, "string");
  out = v.get<std::string>();
}

void read(const json& v, std::string_view field, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) wrongType(field, v, "bool");
  out = v.get<bool>();
}

void read(const json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      wrongType(field, v, "int64");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v.is_number_integer()) wrongType(field, v, "int64");
  out = v.get<int64_t>();
}

void read(const json& v, std::string_view field, uint64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return;
  }
  wrongType(field, v, "uint64");
}

// Calls fn(key, value) for each member of an object; null is an empty object.
template <class Fn>
void members(const json& v, std::string_view field, Fn&& fn) {
  if (v.is_null()) return;
  if (!v.is_object()) wrongType(field, v, "object");
  for (const auto& [key, value] : v.items()) fn(key, value);
}

template <class T, class Fn>
void readList(const json& v, std::string_view field, std::optional<std::vector<T>>& out,
              Fn&& readItem) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_array()) wrongType(field, v, "list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    readItem(element, item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

ChallengeGenState fromJson(const json& doc) {
  // Missing keys stay zero: phase 0, not the 1 of a new generation.
  ChallengeGenState s;
  s.phase = 0;
  members(doc, "document", [&](const std::string& key, const json& v) {
    if (key == "epoch_id") {
      read(v, key, s.epochId);
    } else if (key == "seed") {
      read(v, key, s.seed);
    } else if (key == "now") {
      read(v, key, s.now);
    } else if (key == "count") {
      read(v, key, s.count);
    } else if (key == "rotation") {
      read(v, key, s.rotation);
    } else if (key == "proof_deadline_seconds") {
      read(v, key, s.proofDeadlineSeconds);
    } else if (key == "capacity_bytes_per_kvl") {
      read(v, key, s.capacityBytesPerKvl);
    } else if (key == "degraded_limit") {
      read(v, key, s.degradedLimit);
    } else if (key == "total_weight") {
      read(v, key, s.totalWeight);
    } else if (key == "phase") {
      read(v, key, s.phase);
    } else if (key == "slot") {
      read(v, key, s.slot);
    } else if (key == "created") {
      read(v, key, s.created);
    } else if (key == "rotated") {
      read(v, key, s.rotated);
    } else if (key == "cursor") {
      read(v, key, s.cursor);
    } else if (key == "cum") {
      read(v, key, s.cum);
    } else if (key == "probing") {
      read(v, key, s.probing);
    } else if (key == "start_addr") {
      read(v, key, s.startAddr);
    } else if (key == "wrapped") {
      read(v, key, s.wrapped);
    } else if (key == "picked") {
      readList(v, key, s.picked, [&](const json& e, std::string& out) { read(e, key, out); });
    } else if (key == "counts") {
      readList(v, key, s.counts, [&](const json& e, ChallengeGenCount& out) {
        members(e, "counts", [&](const std::string& k, const json& m) {
          if (k == "miner") read(m, "counts.miner", out.miner);
          if (k == "count") read(m, "counts.count", out.count);
        });
      });
    } else if (key == "rot_scanning") {
      read(v, key, s.rotScanning);
    } else if (key == "rot_cursor") {
      read(v, key, s.rotCursor);
    } else if (key == "rot_top") {
      readList(v, key, s.rotTop, [&](const json& e, ChallengeGenPick& out) {
        members(e, "rot_top", [&](const std::string& k, const json& m) {
          if (k == "miner") read(m, "rot_top.miner", out.miner);
          if (k == "last_challenged") read(m, "rot_top.last_challenged", out.lastChallenged);
        });
      });
    } else if (key == "rot_next") {
      read(v, key, s.rotNext);
    } else if (key == "roll") {
      members(v, key, [&](const std::string& k, const json& m) {
        if (k == "closed_epoch") read(m, "roll.closed_epoch", s.roll.closedEpoch);
        if (k == "distributed") read(m, "roll.distributed", s.roll.distributed);
      });
    }
  });
  return s;
}

}  // namespace

std::string encodeChallengeGenState(const ChallengeGenState& s) {
  JsonWriter w;
  w.beginObject();
  w.key("epoch_id").string(s.epochId);
  w.key("seed").uint64(s.seed);
  w.key("now").int64(s.now);
  w.key("count").int64(s.count);
  w.key("rotation").int64(s.rotation);
  w.key("proof_deadline_seconds").int64(s.proofDeadlineSeconds);
  w.key("capacity_bytes_per_kvl").uint64(s.capacityBytesPerKvl);
  w.key("degraded_limit").int64(s.degradedLimit);
  w.key("total_weight").uint64(s.totalWeight);
  w.key("phase").int64(s.phase);
  w.key("slot").int64(s.slot);
  w.key("created").int64(s.created);
  w.key("rotated").int64(s.rotated);
  w.key("cursor").string(s.cursor);
  w.key("cum").uint64(s.cum);
  w.key("probing").boolean(s.probing);
  w.key("start_addr").string(s.startAddr);
  w.key("wrapped").boolean(s.wrapped);
  w.key("picked").stringList(s.picked);
  w.key("counts").list(s.counts, writeCount);
  w.key("rot_scanning").boolean(s.rotScanning);
  w.key("rot_cursor").string(s.rotCursor);
  w.key("rot_top").list(s.rotTop, writePick);
  w.key("rot_next").int64(s.rotNext);
  w.key("roll").beginObject();
  w.key("closed_epoch").string(s.roll.closedEpoch);
  w.key("distributed").string(s.roll.distributed);
  w.endObject();
  w.endObject();
  return w.take();
}

Result<ChallengeGenState> decodeChallengeGenState(std::string_view text) {
  try {
    return fromJson(json::parse(text));
  } catch (const json::exception& e) {
    // Drop the library's "[json.exception.<kind>.<id>] " tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (const size_t close = what.find("] "); close != std::string_view::npos) {
        what.remove_prefix(close + 2);
      }
    }
    return fail(wrap(Error(std::string(what)), "challenge generation state"));
  } catch (const WrongType& e) {
    return fail(wrap(Error(e.what()), "challenge generation state"));
  }
}

}  // namespace korvel::storage
