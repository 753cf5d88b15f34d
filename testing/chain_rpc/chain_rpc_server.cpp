/*
 * Turns HTTP requests into answers shaped like those of a chain node, reading from a ChainHost.
 * serveChainRpc picks the route and checks the envelope, abciQuery decodes the parameters and runs
 * the query, and rpcAnswer wraps results and errors alike. Failures inside JSON-RPC still travel
 * with HTTP status 200, so a client has to look at the body; a wrong HTTP method gets a 405.
 */
#include "testing/chain_rpc/chain_rpc_server.h"

#include <nlohmann/json.hpp>

#include "chain/errors.h"
#include "util/base64.h"
#include "util/hex.h"

namespace korvel::testing {
namespace {

using nlohmann::json;

HttpAnswer rpcAnswer(const json& id, json body) {
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  return HttpAnswer::json(200, body.dump());
}

HttpAnswer rpcError(const json& id, int code, const std::string& message) {
  return rpcAnswer(id, {{"error", {{"code", code}, {"message", message}}}});
}

// A plain GET carries no request id, so -1 stands in for it. The height is written as text, as
// nodes do with 64-bit integers in JSON.
HttpAnswer nodeStatus(const ChainHost& host) {
  return rpcAnswer(-1,
                   {{"result",
                     {{"node_info", {{"network", host.chainId()}}},
                      {"sync_info", {{"latest_block_height", std::to_string(host.height())}}}}}});
}

HttpAnswer abciQuery(const ChainHost& host, const json& id, const json& params) {
  if (!params.is_object()) return rpcError(id, -32602, "Invalid params: not an object");
  const auto path = params.find("path");
  const auto data = params.find("data");
  if (path == params.end() || !path->is_string()) {
    return rpcError(id, -32602, "Invalid params: path is not a text");
  }
  // Absent or null data leaves the request empty, which is how a query message without set fields
  // is encoded.
  Bytes request;
  if (data != params.end() && !data->is_null()) {
    auto decoded = data->is_string() ? hexDecode(data->get<std::string>())
                                     : Result<Bytes>(fail("data is not a text"));
    if (!decoded) return rpcError(id, -32602, "Invalid params: data is not hexadecimal");
    request = std::move(*decoded);
  }
  const int64_t height = host.height();
  QueryResult r = host.query(path->get<std::string>(), request);
  if (!r.ok() && r.code == 0) {
    // A path no module serves: the framework's own refusal, never a success.
    r.codespace = std::string(chain::kErrUnknownRequest.codespace);
    r.code = chain::kErrUnknownRequest.code;
  }
  // An empty value goes out as null and not as an empty string.
  json response = {{"code", r.code},
                   {"log", r.log},
                   {"info", ""},
                   {"index", "0"},
                   {"key", nullptr},
                   {"value", r.value.empty() ? json(nullptr) : json(base64Encode(r.value))},
                   {"height", std::to_string(height)},
                   {"codespace", r.codespace}};
  return rpcAnswer(id, {{"result", {{"response", std::move(response)}}}});
}

}  // namespace

HttpAnswer serveChainRpc(const ChainHost& host, const HttpExchange& x) {
  if (x.method == "GET" && x.path == "/status") return nodeStatus(host);
  if (x.method != "POST") return HttpAnswer::text(405, "method not allowed");
  // With exceptions off, malformed text gives a discarded value, which the next line turns into a
  // parse error.
  const json req = json::parse(x.body, nullptr, /*allow_exceptions=*/false);
  if (req.is_discarded() || !req.is_object()) return rpcError(-1, -32700, "Parse error");
  const json id = req.value("id", json(-1));
  const auto method = req.find("method");
  if (method == req.end() || *method != "abci_query") {
    return rpcError(id, -32601, "Method not found");
  }
  // Missing params become an empty object, so the caller is told about the path and not about the
  // type of params.
  return abciQuery(host, id, req.value("params", json::object()));
}

// The handler keeps a reference to the host, which must outlive the server.
ChainRpcServer::ChainRpcServer(const ChainHost& host)
    : server_([&host](const HttpExchange& x) { return serveChainRpc(host, x); }) {}

}  // namespace korvel::testing
