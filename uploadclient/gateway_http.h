#pragma once
// What the upload client needs of an HTTP client for its two gateway calls. The program hands
// it its own libcurl client; tests may hand it anything that answers.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace korvel::uploadclient {

// Answers are read to at most this many bytes.
inline constexpr size_t kMaxGatewayAnswer = 4 * 1024 * 1024;

struct GatewayCall {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t maxBody = kMaxGatewayAnswer;
};

struct GatewayAnswer {
  long status = 0;
  std::string body;        // at most maxBody bytes
  bool truncated = false;  // more was sent than maxBody
  std::optional<Error> bodyError;
};

class GatewayHttp {
 public:
  virtual ~GatewayHttp() = default;
  // One exchange under ctx. A failure before the status line is the error.
  virtual Result<GatewayAnswer> send(const Context& ctx, const GatewayCall& call) const = 0;
};

}  // namespace korvel::uploadclient
