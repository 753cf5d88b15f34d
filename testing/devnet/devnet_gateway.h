#pragma once
// The gateway's HTTP routes over the devnet: each answer is read from the modules' committed
// state through their queries, in the forms the daemon and the upload client read.

#include "testing/http_server/http_server.h"

namespace korvel::testing {

class Devnet;

HttpAnswer serveDevnetGateway(Devnet& net, const HttpExchange& x);

}  // namespace korvel::testing
