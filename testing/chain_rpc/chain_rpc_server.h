#pragma once
// A chain node's JSON-RPC face over the chain test host: "GET /status" and the "abci_query"
// method, answered from the host's committed state through its ABCI query routing. The daemon's
// chain query client reaches the modules through it exactly as through a node.

#include <string>

#include "testing/chain_host/chain_host.h"
#include "testing/http_server/http_server.h"

namespace korvel::testing {

// One request as a node answers it; a server that routes more than this can hand it the rest.
HttpAnswer serveChainRpc(const ChainHost& host, const HttpExchange& exchange);

// serveChainRpc on 127.0.0.1 at an ephemeral port, until destroyed.
class ChainRpcServer {
 public:
  explicit ChainRpcServer(const ChainHost& host);
  // "http://127.0.0.1:<port>"
  std::string url() const { return server_.url(); }

 private:
  LoopbackHttpServer server_;
};

}  // namespace korvel::testing
