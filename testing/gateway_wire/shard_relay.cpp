/*
 * Fetches a shard from the endpoints said to hold it, using a minimal blocking HTTP client on raw
 * sockets. relayShard tries the holders one after another and hashes what each returns, so a bad
 * copy does not hide a good one further down the list. Transport failures become 502 answers
 * rather than exceptions, which lets the loop treat them like any other failed holder.
 */
#include "testing/gateway_wire/shard_relay.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "x/storage/types/shard_merkle.h"

namespace korvel::testing {

HttpAnswer plainHttpRequest(const std::string& method, const std::string& base,
                            const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body) {
  std::string rest = base;
  if (!rest.starts_with("http://")) return HttpAnswer::text(502, "relay: not an http endpoint");
  rest = rest.substr(7);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  const auto colon = rest.rfind(':');
  const std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : rest.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return HttpAnswer::text(502, "relay: holder does not resolve");
  }
  // Only the first resolved address is tried. The list is freed right after connecting, on success
  // and failure alike, because nothing below needs it.
  const int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  const bool connected = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  ::freeaddrinfo(res);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return HttpAnswer::text(502, "relay: holder unreachable");
  }
  // HTTP/1.0 with "Connection: close" lets the read loop below treat end of stream as end of
  // answer, with no chunked encoding to decode.
  std::string req = fmt::format("{} {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n", method,
                                target, rest);
  for (const auto& [name, value] : headers) req += fmt::format("{}: {}\r\n", name, value);
  // A POST states its length even when it is 0, so the server does not have to guess whether a
  // body follows.
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process. After a failed send the
    // answer is still read, since the peer may have replied early.
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const auto headEnd = raw.find("\r\n\r\n");
  int status = 0;
  if (headEnd == std::string::npos || std::sscanf(raw.c_str(), "HTTP/%*s %d", &status) != 1) {
    return HttpAnswer::text(502, "relay: holder sent no answer");
  }
  // The body is whatever followed the blank line, not compared with any Content-Length. relayShard
  // notices a short body by its hash.
  HttpAnswer a = HttpAnswer::text(status, raw.substr(headEnd + 4));
  a.contentType = "application/octet-stream";
  return a;
}

bool sameShardHashText(std::string a, std::string b) {
  auto norm = [](std::string& s) {
    if (s.starts_with("0x")) s.erase(0, 2);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  norm(a);
  norm(b);
  return a == b;
}

HttpAnswer relayShard(const std::string& key, const std::string& intentId,
                      const std::vector<std::pair<std::string, std::string>>& holders) {
  std::optional<HttpAnswer> wrong;
  for (const auto& [endpoint, hash] : holders) {
    // Holders whose receipt names another hash are skipped without a request.
    if (endpoint.empty() || !sameShardHashText(hash, key)) continue;
    HttpAnswer a = plainHttpGet(endpoint, fmt::format("/shards/{}.bin?intent={}", key, intentId));
    if (a.status != 200) continue;
    const BytesView bytes(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size());
    if (sameShardHashText(storage::ShardHash(bytes), key)) return a;
    // Kept in case no later holder does better. A further wrong copy replaces it, so the last one
    // is returned, with status 200.
    wrong = std::move(a);
  }
  if (wrong) return *wrong;
  return HttpAnswer::text(404, "shard not found");
}

}  // namespace korvel::testing
