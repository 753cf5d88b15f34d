/*
 * Sends one HTTP/1.1 request over a new loopback connection, reads the whole answer and copies it
 * into a Reply. The calls block, and Boost reports failures by throwing because no error code is
 * passed.
 */
#include "cmd/korvel-miner/intake/upload_test_fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korvel::miner::uploadtest {

nlohmann::json Reply::json() const { return nlohmann::json::parse(body); }

Reply request(uint16_t port, std::string_view method, std::string_view target, std::string body,
              std::vector<std::pair<std::string, std::string>> headers) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it must come after the body is moved in.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // 256 MiB, since Beast's default limit for a response is much lower.
  p.body_limit(256 << 20);
  // A HEAD answer may announce a length without sending a body, and the read would wait for those
  // bytes.
  if (method == "HEAD") p.skip(true);
  http::read(stream, buf, p);
  Reply r;
  r.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) r.headers[std::string(f.name_string())] = std::string(f.value());
  r.body = p.get().body();
  return r;
}

}  // namespace korvel::miner::uploadtest
