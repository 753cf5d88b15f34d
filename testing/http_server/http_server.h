#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests. Every request goes to
// one handler on the server's own threads (one unless asked for more, and then the handler must
// take concurrent calls); the server stops with its destructor.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

struct HttpExchange {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // path and query as sent
  std::string path;                            // target before "?"
  std::string query;                           // target after "?", without it
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // A query parameter, percent-decoded; empty when absent.
  std::string param(const std::string& name) const;
};

struct HttpAnswer {
  enum class Mode {
    Answer,   // send the status, headers and body
    Close,    // close the connection without an answer
    Stall,    // never answer; the connection stays open until the server stops
    CutBody,  // announce the full body, send half of it, close
  };
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::Answer;

  static HttpAnswer json(int status, std::string body) {
    HttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static HttpAnswer text(int status, std::string body) {
    HttpAnswer a = json(status, std::move(body));
    a.contentType = "text/plain; charset=utf-8";
    return a;
  }
};

using HttpHandler = std::function<HttpAnswer(const HttpExchange&)>;

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(HttpHandler handler, int threads = 1);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of a query component ("+" is a blank).
std::string queryUnescape(const std::string& text);

}  // namespace korvel::testing
