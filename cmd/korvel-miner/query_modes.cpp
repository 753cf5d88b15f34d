/*
 * Fetches the asked parts from the gateway, gathers them in a QueryResult and renders that as text
 * or JSON. runQueryMode checks the options and calls printQuery once or per tick; printQuery
 * writes only after its last read has succeeded. Status, miner and rewards pass through getJSON as
 * generic values with double numbers, while challenges are parsed into protobuf messages and keep
 * exact integers. That split is why the JSON side has two writers, writeIndented and
 * writeChallenge. Nothing is carried over from one run to the next.
 */
#include "cmd/korvel-miner/query_modes.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "cmd/korvel-miner/chain_access/chain_query_client.h"
#include "cmd/korvel-miner/signals.h"
#include "cmd/korvel-miner/startup.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/float_text.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "x/storage/types/limits.h"

namespace korvel::miner {

using nlohmann::json;
namespace storagepb = ::korvel::storage::v1;

namespace {

// Generic values hold every number as a double, as the readers of this mode take them.
void numbersToDoubles(json& v) {
  // Works in place. Integers beyond 2^53 round to the nearest double: 9007199254740993 becomes
  // 9007199254740992.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) numbersToDoubles(child);
  }
}

// A double as a JSON number: shortest digits, plain below 1e21, exponent form from there on
// (and for tiny magnitudes), with a one-digit negative exponent kept short.
std::string jsonNumber(double v) {
  // The plain form needs far less than this: at most 21 digits just below 1e21, and about 25
  // characters for a long fraction near 1e-6.
  char buf[400];
  const double a = std::fabs(v);
  // Zero is below 1e-6 too, so it is excluded here to come out as 0 and not in exponent form.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    const size_t n = s.size();
    // to_chars writes at least two exponent digits. For 1e-07 the 'e' sits at n - 4 and the
    // padding '0' at n - 2 is erased, giving 1e-7. 1e-10 has a '1' there and 1e+21 has no '-', so
    // both stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void indentTo(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Objects come out with their keys sorted (the generic object is a sorted map).
void writeIndented(std::string& out, const json& v, int depth) {
  // depth is the level of v itself: children go one level deeper and the closing bracket returns
  // to depth. The opening bracket gets no indent, because the caller has already written the key
  // or the line start before it.
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        indentTo(out, depth + 1);
        appendJsonString(out, it.key());
        out += ": ";
        writeIndented(out, it.value(), depth + 1);
      }
      indentTo(out, depth);
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        indentTo(out, depth + 1);
        writeIndented(out, e, depth + 1);
      }
      indentTo(out, depth);
      out.push_back(']');
      return;
    }
    case json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // Integers also pass through double here, so a value that must stay exact beyond 2^53 cannot
      // use this writer. writeChallenge dumps its numbers itself for that reason.
      out += jsonNumber(v.get<double>());
      return;
    default:
      out += "null";
      return;
  }
}

// A challenge record with its field names, zero values left out except the reward.
json challengeRecord(const storagepb::Challenge& c) {
  // The object sorts its keys, so the order of the calls below does not reach the output. A field
  // added here must also be listed in kChallengeFieldOrder, or writeChallenge leaves it out.
  json o = json::object();
  auto str = [&](const char* k, const std::string& s) {
    if (!s.empty()) o[k] = s;
  };
  auto num = [&](const char* k, int64_t n) {
    if (n != 0) o[k] = n;
  };
  str("challenge_id", c.challenge_id());
  str("intent_id", c.intent_id());
  str("miner_address", c.miner_address());
  str("shard_hash", c.shard_hash());
  // Stored directly, so that nonce keeps its own integer type instead of passing through the
  // int64_t of num.
  if (c.nonce() != 0) o["nonce"] = c.nonce();
  str("challenge_seed", c.challenge_seed());
  num("deadline_unix", c.deadline_unix());
  str("epoch_id", c.epoch_id());
  o["reward"] = c.reward().empty() ? std::string("0") : c.reward();
  if (c.expired()) o["expired"] = true;
  str("proof_type", c.proof_type());
  str("challenge_hash", c.challenge_hash());
  str("miner_public_key", c.miner_public_key());
  str("segment_root", c.segment_root());
  num("segment_id", c.segment_id());
  num("shard_index", c.shard_index());
  num("shard_size", c.shard_size());
  str("sector_commitment", c.sector_commitment());
  str("miner_seal", c.miner_seal());
  num("leaf_size", c.leaf_size());
  num("leaf_index", c.leaf_index());
  // Only an empty list is dropped. A zero inside the list is a real index and stays.
  if (c.leaf_indices_size() > 0) {
    json list = json::array();
    for (int32_t i : c.leaf_indices()) list.push_back(i);
    o["leaf_indices"] = std::move(list);
  }
  num("sample_count", c.sample_count());
  return o;
}

// The record's declared field order, for the JSON output.
constexpr std::string_view kChallengeFieldOrder[] = {
    "challenge_id",   "intent_id",      "miner_address",     "shard_hash",   "nonce",
    "challenge_seed", "deadline_unix",  "epoch_id",          "reward",       "expired",
    "proof_type",     "challenge_hash", "miner_public_key",  "segment_root", "segment_id",
    "shard_index",    "shard_size",     "sector_commitment", "miner_seal",   "leaf_size",
    "leaf_index",     "leaf_indices",   "sample_count"};

void writeChallenge(std::string& out, const json& rec, int depth) {
  out.push_back('{');
  bool first = true;
  // Walks the order table, not the record, which would yield its keys sorted. Keys missing from
  // the record were zero values and are skipped without a comma.
  for (std::string_view k : kChallengeFieldOrder) {
    auto it = rec.find(std::string(k));
    if (it == rec.end()) continue;
    if (!first) out.push_back(',');
    first = false;
    indentTo(out, depth + 1);
    appendJsonString(out, k);
    out += ": ";
    if (it->is_number()) {
      out += it->dump();  // the record's integers stay exact
    } else if (it->is_array()) {
      // The array's elements are integers, so dump puts each one exactly and on a single line, one
      // level below the key.
      out.push_back('[');
      bool firstElem = true;
      for (const auto& e : *it) {
        if (!firstElem) out.push_back(',');
        firstElem = false;
        indentTo(out, depth + 2);
        out += e.dump();
      }
      indentTo(out, depth + 1);
      out.push_back(']');
    } else {
      writeIndented(out, *it, depth + 1);
    }
  }
  // No listed key was found, so the object closes on the same line as {}. Records from
  // challengeRecord always hold reward and do not come this way.
  if (first) {
    out.push_back('}');
    return;
  }
  indentTo(out, depth);
  out.push_back('}');
}

// "%v" of a generic value.
std::string plainValue(const json& v) {
  // The text form: strings without quotes or escapes, and numbers through floatText, which shows
  // 300000000000 as 3e+11 where the JSON output has all the digits.
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::null:
    case json::value_t::discarded:
      return "<nil>";
    case json::value_t::number_float:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return floatText(v.get<double>());
    default: {
      // Nested values are not expected here; show them compactly.
      std::string out;
      writeIndented(out, v, 0);
      std::string flat;
      for (char c : out) {
        // Drops only the line breaks and keeps the indent spaces, so an object with a = 1 reads {
        // "a": 1}.
        if (c != '\n') flat.push_back(c);
      }
      return flat;
    }
  }
}

std::string member(const json& obj, const char* key) {
  // A value that is no object, a missing key and a null all read the same in the text.
  if (!obj.is_object()) return "<nil>";
  auto it = obj.find(key);
  return it == obj.end() ? std::string("<nil>") : plainValue(*it);
}

// Both the selection and the order of the text lines. A key that is not listed, such as endpoint,
// shows up in the JSON output only.
constexpr const char* kMinerKeys[] = {"miner_address",
                                      "status",
                                      "stake",
                                      "stake_wei",
                                      "capacity_bytes",
                                      "used_bytes",
                                      "consecutive_failures",
                                      "eligible",
                                      "last_slash_at_unix",
                                      "slashed_wei",
                                      "pending_miner_release_wei",
                                      "unclaimed_vesting_wei",
                                      "claimable_wei",
                                      "total_earned_wei",
                                      "total_released_wei"};

// An empty optional means the part was not asked for and leaves its key out. A part that was asked
// for but has no content is still set, to a JSON null or an empty vector, and is printed as such.
struct QueryResult {
  std::optional<json> chain;
  std::optional<json> params;
  std::optional<json> miner;
  std::optional<json> rewards;
  std::optional<std::vector<storagepb::Challenge>> challenges;
};

std::string encodeResult(const QueryResult& r) {
  // Keys in sorted order: chain, challenges, miner, params, rewards.
  std::string out = "{";
  bool first = true;
  // Writes the comma, line break and key; the caller must append exactly one value next, at depth
  // 1.
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    indentTo(out, 1);
    appendJsonString(out, k);
    out += ": ";
  };
  if (r.chain) {
    key("chain");
    writeIndented(out, *r.chain, 1);
  }
  if (r.challenges) {
    key("challenges");
    // Asked for but none pending: the key stays, with an empty list.
    if (r.challenges->empty()) {
      out += "[]";
    } else {
      out.push_back('[');
      bool firstRec = true;
      for (const auto& c : *r.challenges) {
        if (!firstRec) out.push_back(',');
        firstRec = false;
        indentTo(out, 2);
        writeChallenge(out, challengeRecord(c), 2);
      }
      indentTo(out, 1);
      out.push_back(']');
    }
  }
  if (r.miner) {
    key("miner");
    writeIndented(out, *r.miner, 1);
  }
  if (r.params) {
    key("params");
    writeIndented(out, *r.params, 1);
  }
  if (r.rewards) {
    key("rewards");
    writeIndented(out, *r.rewards, 1);
  }
  // No part was set, so the result is {} without the line break that the normal ending puts before
  // the brace.
  if (first) return "{}";
  out += "\n}";
  return out;
}

Result<json> getObject(const Context& ctx, std::string_view gateway, std::string_view path,
                       std::string_view what) {
  auto v = getJSON(ctx, gateway, path);
  // what names the read that failed, so the logged line starts with words such as "read miner
  // status" before the cause.
  if (!v) return fail(wrap(v.error(), what));
  if (!v->is_object()) {
    // Valid JSON of another kind, such as a list, becomes an error here, so callers can look up
    // keys without a type check.
    return fail(wrap(errorf("decode {}: not a JSON object", path), what));
  }
  return v;
}

}  // namespace

Result<json> getJSON(const Context& ctx, std::string_view gateway, std::string_view path) {
  auto body = httpGet(ctx, trimTrailingSlashes(gateway) + std::string(path));
  if (!body) return fail(body.error());
  json v;
  // The parser reports bad input by throwing. The exception is turned into an error here, in line
  // with the Result that callers test.
  try {
    v = json::parse(*body);
  } catch (const json::exception& e) {
    return fail(wrapf(Error(e.what()), "decode {}", path));
  }
  numbersToDoubles(v);
  return v;
}

void printParamsHuman(const json& chainStatus, std::ostream& out) {
  // Without a params object nothing is printed, not even the chain id that stands beside it.
  if (!chainStatus.is_object()) return;
  auto p = chainStatus.find("params");
  if (p == chainStatus.end() || !p->is_object()) return;
  out << "chain id: " << member(chainStatus, "chain_id") << "\n";
  out << "min miner stake: " << member(*p, "min_miner_stake") << "\n";
  out << "min miner capacity: " << member(*p, "min_miner_capacity_bytes") << "\n";
  out << "capacity per KVL: " << member(*p, "reward_capacity_bytes_per_kvl") << "\n";
}

void printMinerHuman(std::string_view title, const json& value, std::ostream& out) {
  // The title is printed before the type check, so it appears even for a value that is no object.
  out << title << ":\n";
  if (!value.is_object()) return;
  for (const char* k : kMinerKeys) {
    auto it = value.find(k);
    // A missing key gives no line, while a key present with null gives a line with <nil>.
    if (it == value.end()) continue;
    out << "  " << k << ": " << plainValue(*it) << "\n";
  }
}

Result<void> printQuery(const Context& ctx, std::string_view gateway, std::string_view miner,
                        const QuerySwitches& sw, std::ostream& out) {
  QueryResult r;
  if (sw.params) {
    auto v = getObject(ctx, gateway, "/status", "read chain status");
    if (!v) return fail(v.error());
    // A separate copy serves the JSON report only, since the text takes the parameters out of
    // chain. It must be made before the move below empties v. A missing params becomes null, so
    // the key still shows that it was asked for.
    if (sw.json) {
      auto it = v->find("params");
      r.params = it == v->end() ? json(nullptr) : *it;
    }
    r.chain = std::move(*v);
  }
  const std::string m(miner);
  if (sw.status) {
    auto v = getObject(ctx, gateway, "/miners/" + m, "read miner status");
    if (!v) return fail(v.error());
    r.miner = std::move(*v);
  }
  if (sw.rewards) {
    auto v = getObject(ctx, gateway, "/miners/" + m + "/rewards", "read mining rewards");
    if (!v) return fail(v.error());
    r.rewards = std::move(*v);
  }
  if (sw.challenges) {
    // Goes to httpGet directly, as the body is parsed into a typed message and not into a generic
    // value with doubles.
    auto body = httpGet(ctx, trimTrailingSlashes(gateway) + "/challenges?pending=true&miner=" + m);
    if (!body) return fail(wrap(body.error(), "read pending challenges"));
    storagepb::QueryChallengesResponse resp;
    if (auto d = parseProtoJson(*body, resp); !d) {
      return fail(wrap(d.error(), "decode pending challenges"));
    }
    // Sets the optional even when the list is empty, which is what makes a count of 0 or an empty
    // list appear.
    r.challenges.emplace(resp.challenges().begin(), resp.challenges().end());
  }

  if (sw.json) {
    out << encodeResult(r) << "\n";
    // Flushed per run, so that under -watch a reader on a pipe gets each report before the next
    // wait.
    out.flush();
    return {};
  }
  if (r.chain) printParamsHuman(*r.chain, out);
  if (r.miner) printMinerHuman("miner", *r.miner, out);
  if (r.rewards) printMinerHuman("rewards", *r.rewards, out);
  if (r.challenges) {
    out << "pending challenges: " << r.challenges->size() << "\n";
    for (const auto& c : *r.challenges) {
      out << fmt::format("  id={} intent={} shard={} deadline={}\n", c.challenge_id(),
                         c.intent_id(), c.shard_hash(), c.deadline_unix());
    }
  }
  out.flush();
  return {};
}

Result<void> runQueryMode(const QueryOptions& opts, std::ostream& out, std::stop_token stop,
                          const Clock& clock) {
  const std::string gateway(storage::trimSpace(opts.gateway));
  if (gateway.empty()) return fail("-gateway is required for query flags");
  const std::string miner(storage::trimSpace(opts.miner));
  // Only the parameters can be read without a miner, so params alone passes this check.
  if ((opts.status || opts.rewards || opts.challenges) && miner.empty()) {
    return fail("-miner is required for -status/-rewards/-challenges");
  }
  if (opts.watch < std::chrono::nanoseconds::zero()) return fail("-watch must not be negative");

  const Context ctx(stop);
  // Filled by position in the declared order: status, rewards, challenges, params, json. All are
  // bool, so a swapped pair would still compile.
  const QuerySwitches sw{opts.status, opts.rewards, opts.challenges, opts.params, opts.json};
  // Failures end here in the log, so one bad read does not stop the watch.
  auto once = [&] {
    if (auto r = printQuery(ctx, gateway, miner, sw, out); !r) {
      logf("query: {}", r.error().text());
    }
  };
  once();
  // A single run returns success even if its read failed and was logged.
  if (opts.watch == std::chrono::nanoseconds::zero()) return {};

  // Ticks at fixed times; ticks that pass during a slow run merge into one pending tick.
  auto tick = clock.steady() + opts.watch;
  // Set when a run overran its tick. With a 10s watch, a run from 10s to 35s finds tick at 20s,
  // sets pending and moves tick to 40s; the next run starts at 35s without a wait, and the one
  // after it at 40s.
  bool pending = false;
  while (!ctx.done()) {
    if (!pending) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(tick - clock.steady());
      // A sleep cut short by the stop is a normal end of the mode, not an error.
      if (!ctx.sleep(clock, wait)) break;
      tick += opts.watch;
    }
    pending = false;
    once();
    const auto now = clock.steady();
    if (tick <= now) {
      pending = true;
      while (tick <= now) tick += opts.watch;
    }
  }
  return {};
}

Result<void> runQueryMode(const QueryOptions& opts) {
  // Declared before the watcher, so it is destroyed after it.
  std::stop_source source;
  SignalWatcher signals;
  // Must come before the first run, so that a signal during that request already ends the mode
  // through the token.
  if (auto r = signals.start(source); !r) return fail(r.error());
  return runQueryMode(opts, std::cout, source.get_token());
}

}  // namespace korvel::miner
