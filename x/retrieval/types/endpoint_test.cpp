/*
 * Runs ValidateEndpoint over a table of endpoints and compares the whole error text, so both the
 * rule that refuses and its wording are fixed. The cases cover the checks made before parsing, the
 * parser's own refusals and the URL shapes that parse but are not allowed.
 */
#include "x/retrieval/types/endpoint.h"

#include <string>

#include <gtest/gtest.h>

namespace korvel::retrieval {
namespace {

// Shared by the cases that parse well and fail only on the kind of URL.
constexpr std::string_view kShape =
    "endpoint must be an absolute http(s) URL without credentials, query, or fragment";

// Turns success into "ok", so accepted and refused endpoints fit one table.
std::string check(std::string_view endpoint) {
  auto r = ValidateEndpoint(endpoint);
  return r ? std::string("ok") : r.error().text();
}

TEST(ValidateEndpoint, AcceptsAbsoluteHttpUrlsOnly) {
  struct Case {
    std::string endpoint;
    std::string want;
  };
  const std::string longPath = "https://node.example/" + std::string(512 - 21, 'p');
  const Case cases[] = {
      {"https://node.example:8443/retrieve", "ok"},
      {"HTTP://node.example", "ok"},
      {"http://[::1]:80/x", "ok"},
      {longPath, "ok"},
      {longPath + "p", "endpoint exceeds 512 bytes"},
      {"", "endpoint is required"},
      {" https://node.example", "endpoint must not have surrounding whitespace"},
      {"https://node.example\n", "endpoint must not have surrounding whitespace"},
      {"https://node.example/retrieve?x=1", std::string(kShape)},
      {"https://node.example/retrieve?", std::string(kShape)},
      {"https://node.example/retrieve#top", std::string(kShape)},
      {"https://user:pw@node.example/retrieve", std::string(kShape)},
      {"ftp://node.example/retrieve", std::string(kShape)},
      {"https:node.example", std::string(kShape)},
      {"https:///retrieve", std::string(kShape)},
      {"node.example/retrieve", std::string(kShape)},
      {"://node.example", R"(endpoint: parse "://node.example": missing protocol scheme)"},
      {"https://node.example:80x",
       R"(endpoint: parse "https://node.example:80x": invalid port ":80x" after host)"},
      {"https://no de.example",
       R"(endpoint: parse "https://no de.example": invalid character " " in host name)"},
      {"https://node.example/%zz",
       R"(endpoint: parse "https://node.example/%zz": invalid URL escape "%zz")"},
      {"https://node\x01.example",
       R"(endpoint: parse "https://node\x01.example": net/url: invalid control character in URL)"},
      {"https://[::1/x", R"(endpoint: parse "https://[::1/x": missing ']' in host)"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.endpoint), c.want) << c.endpoint;
}

}  // namespace
}  // namespace korvel::retrieval
