/*
 * Turns a challenge generation's state into JSON text and back. Encoding walks the fields in a
 * fixed sequence, so equal states give equal bytes, while decoding picks the field by key name and
 * does not depend on order. The key strings are spelled out on both sides with nothing tying them
 * together, so a field added to one side alone is lost across a save and load. Lists are
 * optionals, and both directions keep an absent list apart from an empty one.
 */
#include "x/storage/keeper/supervision/challenge_gen_json.h"

#include "util/json_writer.h"
#include "x/storage/keeper/supervision/state_json.h"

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

// Reads a list into an optional: null leaves it absent, while [] gives a present but empty list,
// so re-encoding yields the same text. readItem fills one element; field is the name used when the
// value is not a list.
template <class T, class Fn>
void readList(const json& v, std::string_view field, std::optional<std::vector<T>>& out,
              Fn&& readItem) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  // This must come before the loop: iterating a JSON scalar visits the scalar itself once, so
  // "picked":"kv1a" would otherwise pass as a one-element list.
  if (!v.is_array()) jsonWrongType(field, v, "list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    // Value-initialized, so a null element or a missing member reads as zero or empty:
    // ["kv1a",null] becomes "kv1a" and "".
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
  // The chain has no final else, which is what lets unknown keys pass. Each key must match the one
  // written by encodeChallengeGenState exactly, since a misspelt one would be skipped in silence
  // and its field left at the default.
  jsonMembers(doc, "document", [&](const std::string& key, const json& v) {
    if (key == "epoch_id") {
      readJsonField(v, key, s.epochId);
    } else if (key == "seed") {
      readJsonField(v, key, s.seed);
    } else if (key == "now") {
      readJsonField(v, key, s.now);
    } else if (key == "count") {
      readJsonField(v, key, s.count);
    } else if (key == "rotation") {
      readJsonField(v, key, s.rotation);
    } else if (key == "proof_deadline_seconds") {
      readJsonField(v, key, s.proofDeadlineSeconds);
    } else if (key == "capacity_bytes_per_kvl") {
      readJsonField(v, key, s.capacityBytesPerKvl);
    } else if (key == "degraded_limit") {
      readJsonField(v, key, s.degradedLimit);
    } else if (key == "total_weight") {
      readJsonField(v, key, s.totalWeight);
    } else if (key == "phase") {
      readJsonField(v, key, s.phase);
    } else if (key == "slot") {
      readJsonField(v, key, s.slot);
    } else if (key == "created") {
      readJsonField(v, key, s.created);
    } else if (key == "rotated") {
      readJsonField(v, key, s.rotated);
    } else if (key == "cursor") {
      readJsonField(v, key, s.cursor);
    } else if (key == "cum") {
      readJsonField(v, key, s.cum);
    } else if (key == "probing") {
      readJsonField(v, key, s.probing);
    } else if (key == "start_addr") {
      readJsonField(v, key, s.startAddr);
    } else if (key == "wrapped") {
      readJsonField(v, key, s.wrapped);
    } else if (key == "picked") {
      // Elements have no key of their own, so an error in one carries the list's key.
      readList(v, key, s.picked,
               [&](const json& e, std::string& out) { readJsonField(e, key, out); });
    } else if (key == "counts") {
      readList(v, key, s.counts, [&](const json& e, ChallengeGenCount& out) {
        // Members inside an element are reported with a dotted name, such as counts.count, to tell
        // them from the top-level count.
        jsonMembers(e, "counts", [&](const std::string& k, const json& m) {
          if (k == "miner") readJsonField(m, "counts.miner", out.miner);
          if (k == "count") readJsonField(m, "counts.count", out.count);
        });
      });
    } else if (key == "rot_scanning") {
      readJsonField(v, key, s.rotScanning);
    } else if (key == "rot_cursor") {
      readJsonField(v, key, s.rotCursor);
    } else if (key == "rot_top") {
      readList(v, key, s.rotTop, [&](const json& e, ChallengeGenPick& out) {
        jsonMembers(e, "rot_top", [&](const std::string& k, const json& m) {
          if (k == "miner") readJsonField(m, "rot_top.miner", out.miner);
          if (k == "last_challenged")
            readJsonField(m, "rot_top.last_challenged", out.lastChallenged);
        });
      });
    } else if (key == "rot_next") {
      readJsonField(v, key, s.rotNext);
    } else if (key == "roll") {
      // Filled in place, so a roll holding only closed_epoch leaves distributed empty.
      jsonMembers(v, key, [&](const std::string& k, const json& m) {
        if (k == "closed_epoch") readJsonField(m, "roll.closed_epoch", s.roll.closedEpoch);
        if (k == "distributed") readJsonField(m, "roll.distributed", s.roll.distributed);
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
  // Unsigned fields need the unsigned writer: the largest seed, 18446744073709551615, would come
  // out of int64 as -1, which the decoder refuses for a uint64.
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
  // The optional itself is handed over, not its contents, so the writer can choose between null
  // and [].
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

// The label becomes the prefix of every error text, and the tests compare it literally.
Result<ChallengeGenState> decodeChallengeGenState(std::string_view text) {
  return decodeJsonState<ChallengeGenState>(text, "challenge generation state", fromJson);
}

}  // namespace korvel::storage
