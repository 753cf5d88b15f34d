/*
 * Asks a chain node questions and turns its answers into typed values. Each typed query fills a
 * protobuf request, which abciQuery() serialises, sends as hex inside a JSON-RPC abci_query call,
 * and unwraps again: HTTP status, envelope, RPC error, application code, then base64; typedQuery()
 * parses the resulting bytes. chainID() goes another way, reading the node's status answer as
 * JSON. Failures come back as Result errors, with JSON exceptions caught here. The retry methods
 * repeat a whole query and wait on the clock in between, and a failed wait ends them early.
 */
#include "cmd/korvel-miner/chain_access/chain_query_client.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "cosmos/bank/v1beta1/query.pb.h"
#include "cosmos/evm/feemarket/v1/query.pb.h"
#include "korvel/agentkey/v1/query.pb.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/json_bulk_strings.h"
#include "util/json_writer.h"
#include "util/quote.h"

namespace korvel::miner {

namespace {

using nlohmann::json;

// Trailing slashes go because chainID() appends "/status". Blanks are cut first, so "host// "
// becomes "host"; in the other order the last blank would shield the slashes.
std::string trimmedUrl(std::string_view url) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const size_t b = url.find_first_not_of(kBlanks);
  // With nothing but blanks, b is npos and the substr below would throw.
  if (b == std::string_view::npos) return "";
  url = url.substr(b, url.find_last_not_of(kBlanks) - b + 1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Error decodeError(const std::exception& e) { return Error(e.what()); }

// The query answer the JSON-RPC envelope carries.
struct AbciResponse {
  // Code 0 means success, so a response that leaves the code out counts as one.
  uint32_t code = 0;
  std::string log;
  std::string value;
};

struct RpcError {
  int64_t code = 0;
  std::string message;
};

struct Envelope {
  // Either may be unset, or both; abciQuery() looks at error first.
  std::optional<RpcError> error;
  std::optional<AbciResponse> result;
};

// Members not listed are ignored; a listed member of the wrong type fails the decoding.
Result<Envelope> decodeEnvelope(std::string_view body) {
  try {
    // An intent's answer carries its record as one base64 value of up to megabytes.
    const json j = parseJsonWithBulkStrings(body);
    // Thrown as a json exception, so shape errors, syntax errors and failed get() calls all end in
    // the one catch below.
    if (!j.is_object()) throw json::type_error::create(302, "rpc response is not an object", &j);
    Envelope env;
    auto requireObject = [](const json& v, const char* what) {
      if (!v.is_object()) {
        throw json::type_error::create(302, std::string(what) + " is not an object", &v);
      }
    };
    if (auto it = j.find("jsonrpc"); it != j.end() && !it->is_null() && !it->is_string()) {
      throw json::type_error::create(302, "jsonrpc is not a text", &*it);
    }
    if (auto it = j.find("id"); it != j.end() && !it->is_null() && !it->is_number_integer()) {
      throw json::type_error::create(302, "id is not an integer", &*it);
    }
    // A null error counts as none, so an answer with "error": null beside its result is good. An
    // empty error object still sets env.error, with code 0.
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      requireObject(*it, "error");
      RpcError e;
      if (auto c = it->find("code"); c != it->end() && !c->is_null()) {
        if (!c->is_number_integer()) {
          throw json::type_error::create(302, "error code is not an integer", &*c);
        }
        e.code = c->get<int64_t>();
      }
      if (auto m = it->find("message"); m != it->end() && !m->is_null()) {
        e.message = m->get<std::string>();
      }
      env.error = e;
    }
    if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
      requireObject(*it, "result");
      // Defaults stand for what is missing: a result without a response, or without a value, reads
      // as code 0 and empty bytes, which is how protobuf encodes a message with no fields set.
      AbciResponse r;
      if (auto resp = it->find("response"); resp != it->end() && !resp->is_null()) {
        requireObject(*resp, "response");
        if (auto c = resp->find("code"); c != resp->end() && !c->is_null()) {
          // The range is checked before the cast: 4294967296 would be cut to 0 and pass for
          // success. Negative numbers fail is_number_unsigned().
          if (!c->is_number_unsigned() || c->get<uint64_t>() > UINT32_MAX) {
            throw json::type_error::create(302, "response code is not an unsigned 32-bit number",
                                           &*c);
          }
          r.code = static_cast<uint32_t>(c->get<uint64_t>());
        }
        if (auto l = resp->find("log"); l != resp->end() && !l->is_null()) {
          r.log = l->get<std::string>();
        }
        if (auto v = resp->find("value"); v != resp->end() && !v->is_null()) {
          r.value = v->get<std::string>();
        }
      }
      env.result = std::move(r);
    }
    return env;
  } catch (const json::exception& e) {
    return fail(decodeError(e));
  }
}

// The integer part of a fee-market decimal: the binary form is the value times 10^18.
Result<uint64_t> integerPartOfDec(const std::string& scaled) {
  auto v = math::Int::fromString(scaled);
  if (!v) return fail(wrap(v.error(), "decode fee-market params"));
  if (!v->isPositive()) return fail("fee-market params carry no minimum gas price");
  // Drops the fraction: 2500000000000000000 gives 2.
  const math::Int whole = *v / math::Int::fromString("1000000000000000000").value();
  auto out = whole.toUint64();
  if (!out) {
    return failf("fee-market minimum gas price {} wei/gas does not fit 64 bits", whole.toString());
  }
  return *out;
}

// Protobuf leaves an unset text field empty, so empty means no amount was given and yields 0. Text
// that is not a number is an error under the name in what.
Result<math::Int> amountOrZero(const std::string& text, std::string_view what) {
  if (text.empty()) return math::Int(0);
  auto v = math::Int::fromString(text);
  if (!v) return fail(wrap(v.error(), what));
  return *v;
}

}  // namespace

// ParseFromArray takes its length as an int, so data must stay below 2 GiB. Empty data parses to a
// message with default fields. After a failure m may be partly filled and is not to be used.
Result<void> parseProto(BytesView data, google::protobuf::Message& m) {
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return failf("proto: cannot parse invalid wire-format data for {}",
                 m.GetDescriptor()->full_name());
  }
  return {};
}

Result<void> parseProtoJson(std::string_view json, google::protobuf::Message& m) {
  google::protobuf::util::JsonParseOptions opts;
  // A member the message type does not know fails the parse, so a misspelt or newer field is not
  // silently lost.
  opts.ignore_unknown_fields = false;
  const auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &m, opts);
  if (!st.ok()) {
    // A syntax error's message goes on with the offending input line and a caret under it: the
    // whole answer, for a one-line body. The first line says what went wrong.
    const std::string_view text(st.message().data(), st.message().size());
    return fail(std::string(text.substr(0, text.find('\n'))));
  }
  return {};
}

ChainQueryClient::ChainQueryClient(std::string_view url, const Clock& clock)
    : url_(trimmedUrl(url)), http_(std::chrono::seconds(5)), clock_(clock) {}

// Returns the application's raw answer bytes. The checks run from the outside in, because each
// layer can be read only when the one around it was good: an HTTP 200 can carry an RPC error, and
// a good RPC answer can carry a refusal from the application.
Result<Bytes> ChainQueryClient::abciQuery(const Context& ctx, std::string_view path,
                                          const google::protobuf::Message& request) const {
  std::string data;
  if (!request.SerializeToString(&data)) {
    return fail(wrapf(Error("proto: message cannot be serialised"), "encode {} query", path));
  }
  JsonWriter w;
  w.beginObject();
  w.key("jsonrpc").string("2.0");
  // fetch_add gives the count before the addition, so adding 1 gives this call's own number even
  // when calls overlap.
  w.key("id").int64(nextID_.fetch_add(1) + 1);
  w.key("method").string("abci_query");
  w.key("params").beginObject();
  w.key("path").string(path);
  w.key("data").string(hexEncode(asBytes(data)));
  w.key("prove").boolean(false);
  w.endObject();
  w.endObject();

  auto resp = http_.postJson(ctx, url_, w.take(), kEightMiB);
  if (!resp) return fail(resp.error());
  // A reply can arrive while its body does not. bodyError is looked at before the status, so a
  // broken body is never decoded.
  if (resp->bodyError) return fail(*resp->bodyError);
  if (resp->status != 200) return failf("rpc HTTP {}", resp->status);
  auto env = decodeEnvelope(resp->body);
  if (!env) return fail(wrap(env.error(), "decode rpc response"));
  if (env->error) return failf("rpc error {}: {}", env->error->code, env->error->message);
  if (!env->result) return fail("rpc response has no result");
  if (env->result->code != 0) {
    return failf("abci_query failed (code {}): {}", env->result->code, env->result->log);
  }
  auto bytes = base64DecodeSkippingLineBreaks(env->result->value);
  if (!bytes) return fail(wrap(bytes.error(), "decode query value"));
  return *bytes;
}

Result<std::string> ChainQueryClient::chainID(const Context& ctx) const {
  auto resp = http_.get(ctx, url_ + "/status", kOneMiB);
  if (!resp) return fail(resp.error());
  if (resp->bodyError) return fail(*resp->bodyError);
  if (resp->status != 200) return failf("node status: HTTP {}", resp->status);
  std::string network;
  try {
    const json j = json::parse(resp->body);
    if (!j.is_object()) throw json::type_error::create(302, "node status is not an object", &j);
    // find() on a json value that is not an object returns end(), so a missing or misshapen level
    // just leaves network empty and ends in the error below.
    if (auto r = j.find("result"); r != j.end() && !r->is_null()) {
      if (auto ni = r->find("node_info"); ni != r->end() && !ni->is_null()) {
        if (auto n = ni->find("network"); n != ni->end() && !n->is_null()) {
          network = n->get<std::string>();
        }
      }
    }
  } catch (const json::exception& e) {
    return fail(wrap(decodeError(e), "decode node status"));
  }
  if (network.empty()) return fail("node status carries no network id");
  return network;
}

// Defined in this .cpp, so Response can only be a type used here. abciQuery() errors pass through
// unchanged; only a failed parse gets decodeContext.
template <class Response>
Result<Response> ChainQueryClient::typedQuery(const Context& ctx, std::string_view path,
                                              const google::protobuf::Message& request,
                                              std::string_view decodeContext) const {
  auto bytes = abciQuery(ctx, path, request);
  if (!bytes) return fail(bytes.error());
  Response out;
  if (auto ok = parseProto(*bytes, out); !ok) return fail(wrap(ok.error(), decodeContext));
  return out;
}

Result<storagepb::QueryIntentResponse> ChainQueryClient::queryIntent(
    const Context& ctx, const std::string& intentId) const {
  storagepb::QueryIntentRequest req;
  req.set_intent_id(intentId);
  return typedQuery<storagepb::QueryIntentResponse>(ctx, "/korvel.storage.v1.Query/Intent", req,
                                                    "decode intent response");
}

Result<agentkeypb::AgentKey> ChainQueryClient::queryAgentKey(const Context& ctx,
                                                             const std::string& address) const {
  agentkeypb::QueryAgentKeyRequest req;
  req.set_address(address);
  auto resp = typedQuery<agentkeypb::QueryAgentKeyResponse>(
      ctx, "/korvel.agentkey.v1.Query/AgentKey", req, "decode agent key response");
  if (!resp) return fail(resp.error());
  // An answer without a key gives a default AgentKey, not an error; a caller has to look at its
  // fields to tell.
  return resp->key();
}

// Reads one page: to see further tasks the caller calls again with a higher offset.
Result<storagepb::QueryRepairTasksResponse> ChainQueryClient::queryRepairTasks(
    const Context& ctx, const std::string& status, uint32_t limit, uint32_t offset) const {
  storagepb::QueryRepairTasksRequest req;
  req.set_status(status);
  req.set_limit(limit);
  req.set_offset(offset);
  return typedQuery<storagepb::QueryRepairTasksResponse>(
      ctx, "/korvel.storage.v1.Query/RepairTasks", req, "decode repair tasks response");
}

Result<storagepb::QueryRepairTaskResponse> ChainQueryClient::queryRepairTask(
    const Context& ctx, const std::string& taskId) const {
  storagepb::QueryRepairTaskRequest req;
  req.set_task_id(taskId);
  return typedQuery<storagepb::QueryRepairTaskResponse>(ctx, "/korvel.storage.v1.Query/RepairTask",
                                                        req, "decode repair task response");
}

Result<storagepb::QueryDeleteTasksResponse> ChainQueryClient::queryDeleteTasks(
    const Context& ctx, const std::string& minerAddress, const std::string& status, uint32_t limit,
    uint32_t offset) const {
  storagepb::QueryDeleteTasksRequest req;
  req.set_miner_address(minerAddress);
  req.set_status(status);
  req.set_limit(limit);
  req.set_offset(offset);
  return typedQuery<storagepb::QueryDeleteTasksResponse>(
      ctx, "/korvel.storage.v1.Query/DeleteTasks", req, "decode delete tasks response");
}

Result<storagepb::QueryMinerResponse> ChainQueryClient::queryMiner(
    const Context& ctx, const std::string& minerAddress) const {
  storagepb::QueryMinerRequest req;
  req.set_miner_address(minerAddress);
  return typedQuery<storagepb::QueryMinerResponse>(ctx, "/korvel.storage.v1.Query/Miner", req,
                                                   "decode miner response");
}

Result<storagepb::QueryParamsResponse> ChainQueryClient::queryParams(const Context& ctx) const {
  storagepb::QueryParamsRequest req;
  return typedQuery<storagepb::QueryParamsResponse>(ctx, "/korvel.storage.v1.Query/Params", req,
                                                    "decode params response");
}

Result<storagepb::QueryReceiptsResponse> ChainQueryClient::queryIntentReceipts(
    const Context& ctx, const std::string& intentId) const {
  storagepb::QueryReceiptsRequest req;
  req.set_intent_id(intentId);
  return typedQuery<storagepb::QueryReceiptsResponse>(ctx, "/korvel.storage.v1.Query/Receipts", req,
                                                      "decode receipts response");
}

Result<math::Int> ChainQueryClient::miningRewardsWei(const Context& ctx,
                                                     const std::string& minerAddress) const {
  storagepb::QueryMiningRewardsRequest req;
  req.set_miner_address(minerAddress);
  auto resp = typedQuery<storagepb::QueryMiningRewardsResponse>(
      ctx, "/korvel.storage.v1.Query/MiningRewards", req, "decode mining rewards");
  if (!resp) return fail(resp.error());
  // Without a rewards message the accessor gives a default one, whose empty claimable becomes 0.
  return amountOrZero(resp->rewards().claimable(), "decode mining rewards");
}

Result<math::Int> ChainQueryClient::bankBalanceWei(const Context& ctx, const std::string& address,
                                                   const std::string& denom) const {
  cosmos::bank::v1beta1::QueryBalanceRequest req;
  req.set_address(address);
  req.set_denom(denom);
  auto resp = typedQuery<cosmos::bank::v1beta1::QueryBalanceResponse>(
      ctx, "/cosmos.bank.v1beta1.Query/Balance", req, "decode bank balance");
  if (!resp) return fail(resp.error());
  return amountOrZero(resp->balance().amount(), "decode bank balance");
}

Result<uint64_t> ChainQueryClient::minGasPriceWei(const Context& ctx) const {
  cosmos::evm::feemarket::v1::QueryParamsRequest req;
  auto resp = typedQuery<cosmos::evm::feemarket::v1::QueryParamsResponse>(
      ctx, "/cosmos.evm.feemarket.v1.Query/Params", req, "decode fee-market params");
  if (!resp) return fail(resp.error());
  // Unlike the amounts above, a missing price is an error: 0 would read as a real price of
  // nothing.
  if (!resp->has_params() || resp->params().min_gas_price().empty()) {
    return fail("fee-market params carry no minimum gas price");
  }
  return integerPartOfDec(resp->params().min_gas_price());
}

// Up to three tries, on any error, with waits of 150 and 300 ms and none after the last. The error
// returned is the last try's, unless a wait fails, in which case the wait's error replaces it.
Result<storagepb::QueryIntentResponse> ChainQueryClient::queryIntentWithRetry(
    const Context& ctx, const std::string& intentId) const {
  constexpr int kAttempts = 3;
  std::optional<Error> last;
  for (int n = 1; n <= kAttempts; ++n) {
    auto r = queryIntent(ctx, intentId);
    if (r) return r;
    last = r.error();
    if (n < kAttempts) {
      if (auto w = ctx.sleep(clock_, std::chrono::milliseconds(150) * n); !w)
        return fail(w.error());
    }
  }
  // last is set here, since every pass either returned or stored its error.
  return fail(wrapf(*last, "{} attempts", kAttempts));
}

Result<storagepb::Intent> ChainQueryClient::intentForAuth(const Context& ctx,
                                                          const std::string& intentId) const {
  auto r = queryIntentWithRetry(ctx, intentId);
  if (!r) return fail(r.error());
  // A good answer can still hold no intent. It counts as found only with a non-empty id. This
  // check comes after the retries, so a not-found answer of this kind is final.
  if (!r->has_intent() || r->intent().intent_id().empty()) {
    return failf("intent {} not found", intentId);
  }
  return r->intent();
}

// Reads until pred accepts the task, at most three times, waiting 1 then 2 seconds. On failure the
// task may still be set: if try 1 reads a task pred refuses and tries 2 and 3 fail, the result
// holds the task of try 1 and the error of try 3.
ChainQueryClient::RepairTaskRead ChainQueryClient::queryRepairTaskWithRetry(
    const Context& ctx, const std::string& taskId,
    const std::function<bool(const storagepb::RepairTask&)>& pred) const {
  constexpr int kAttempts = 3;
  RepairTaskRead out;
  std::optional<Error> last;
  for (int n = 1; n <= kAttempts; ++n) {
    auto r = queryRepairTask(ctx, taskId);
    if (r) {
      const storagepb::RepairTask& task = r->task();
      if (!pred || pred(task)) return {task, std::nullopt};
      last = errorf("task still {} (assignee {})", quote(task.status()), quote(task.assignee()));
      // Copied, since task refers into r, which ends with this pass.
      out.task = task;
    } else {
      last = r.error();
    }
    if (n < kAttempts) {
      if (auto w = ctx.sleep(clock_, std::chrono::seconds(n)); !w) {
        out.error = w.error();
        return out;
      }
    }
  }
  out.error = wrapf(*last, "{} attempts", kAttempts);
  return out;
}

}  // namespace korvel::miner
