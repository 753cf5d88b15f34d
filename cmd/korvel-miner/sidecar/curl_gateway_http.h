/*
 * Turns a gateway call into an HttpRequest, sends it through the shared client and turns the reply
 * into a GatewayAnswer.
 */
#pragma once
// The upload client's gateway calls over the daemon's libcurl client.

#include <memory>
#include <utility>

#include "cmd/korvel-miner/chain_access/http_client.h"
#include "uploadclient/gateway_http.h"

namespace korvel::miner {

class CurlGatewayHttp final : public uploadclient::GatewayHttp {
 public:
  explicit CurlGatewayHttp(std::shared_ptr<HttpClient> c) : client_(std::move(c)) {}
  Result<uploadclient::GatewayAnswer> send(const Context& ctx,
                                           const uploadclient::GatewayCall& call) const override {
    HttpRequest req;
    req.method = call.method;
    req.url = call.url;
    req.headers = call.headers;
    req.body = call.body;
    req.maxBody = call.maxBody;
    auto r = client_->send(ctx, req);
    if (!r) return fail(r.error());
    // Only a failed send is an error here. A reply that was cut short or whose body failed still
    // comes back as an answer, with truncated and bodyError for the caller to check.
    return uploadclient::GatewayAnswer{r->status, std::move(r->body), r->truncated,
                                       std::move(r->bodyError)};
  }

 private:
  std::shared_ptr<HttpClient> client_;
};

}  // namespace korvel::miner
