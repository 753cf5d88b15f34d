/*
 * Answers the miner's HTTP requests and holds the upload logic behind the p2p upload path. A
 * request enters through the HttpServer callbacks: blocking routes run on a worker, except a shard
 * read whose gate decision is already known, which is answered on the I/O thread. handle() picks
 * the route, and uploads then go through an UploadCore, which the caller can pass in or the server
 * makes itself. An upload is either stored whole by the intake or staged chunk by chunk by the
 * resumable store, with a signed receipt at the end. At most kUploadSlots HTTP uploads run at
 * once, counted in an atomic shared by the handlers.
 */
#include "cmd/korvel-miner/intake/http_service.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/intake/http_connection.h"
#include "libp2p/multiformats/multiaddr.h"
#include "util/base64.h"
#include "util/log.h"
#include "x/storage/types/endpoints.h"

namespace korvel::miner {
namespace {

using nlohmann::json;

// Strips spaces and tabs only, so a newline stays. Text made of nothing else gives an empty
// string, which the callers treat as absent.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Clang is tested first because it defines __GNUC__ too and would otherwise report itself as g++.
std::string compilerText() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "unknown";
#endif
}

std::string_view archText() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string_view osText() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Private, loopback, unspecified or link-local (unicast or multicast).
bool unroutable(const storage::IpBytes& ip) {
  // Addresses are 16 bytes, with IPv4 in its mapped form: ten zero bytes, ff ff, then the four
  // IPv4 bytes from index 12. These must be recognised first, since the IPv6 tests below look at
  // the leading bytes.
  const bool v4 = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                  ip[10] == 0xff && ip[11] == 0xff;
  if (v4) {
    const uint8_t a = ip[12], b = ip[13];
    if (a == 127 || a == 10 || a == 0) return true;
    // The mask keeps the high four bits, which covers 172.16 to 172.31: 20 & 0xf0 is 16 and
    // matches, 32 & 0xf0 is 32 and does not.
    if (a == 172 && (b & 0xf0) == 16) return true;
    if (a == 192 && b == 168) return true;
    if (a == 169 && b == 254) return true;
    // Only 224.0.0.x is link-local multicast; the rest of the multicast range is not caught here.
    if (a == 224 && b == 0 && ip[14] == 0) return true;
    return false;
  }
  const bool zero = std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; });
  if (zero && (ip[15] == 0 || ip[15] == 1)) return true;  // unspecified, loopback
  if ((ip[0] & 0xfe) == 0xfc) return true;                // unique local
  // Link-local unicast is fe80::/10, so the second byte may run from 0x80 to 0xbf.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return true;
  // The low four bits of the second byte are the multicast scope, and 2 is link-local. The high
  // four are flags and are ignored, so ff02 and ff12 both match.
  if (ip[0] == 0xff && (ip[1] & 0x0f) == 0x02) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- small helpers

void writeJSON(ResponseWriter& w, int status, const json& value) {
  // The body is dumped with invalid UTF-8 replaced, because dump() throws on it by default and
  // values such as error texts can come from outside. The result of the write is dropped: the
  // status is already set by then, so no other answer can be given.
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void writeError(ResponseWriter& w, int status, std::string_view text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  // Error texts can repeat what a client sent, so browsers are told not to guess another type than
  // plain text.
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");
}

// Tells whether a peer address could be dialed from outside. An IP component decides alone, IPv4
// (code 4) before IPv6 (41), and must be routable. Without one, a DNS name is enough; it is not
// resolved, so a name that leads to a private address still counts. Text that does not parse, or
// has neither, is refused.
bool dialablePeerAddr(std::string_view text) {
  auto ma = libp2p::Multiaddr::parse(text);
  if (!ma) return false;
  std::optional<std::string> ip = ma->valueForProtocol(4);
  if (!ip) ip = ma->valueForProtocol(41);
  if (ip) {
    auto bytes = storage::parseIpText(*ip);
    return bytes && !unroutable(*bytes);
  }
  // The multiaddr codes for dns, dns4 and dns6. The first one present decides, even when its name
  // is blank.
  for (uint64_t code : {53, 54, 55}) {
    if (auto v = ma->valueForProtocol(code)) return !trimmed(*v).empty();
  }
  return false;
}

std::string reachabilityOf(const Miner& miner) {
  const PeerInfo info = miner.peerInfo();
  bool relayed = false;
  for (const auto& a : info.peerAddrs) {
    // Tested before dialablePeerAddr() because a relayed address starts with the relay's own IP,
    // which is often public and would pass for a direct one.
    if (a.find("/p2p-circuit/") != std::string::npos) {
      relayed = true;
    } else if (dialablePeerAddr(a)) {
      // One direct address outranks everything, so the search ends here; a relayed one is only
      // remembered, as a direct one may still follow.
      return "direct";
    }
  }
  if (relayed) return "relay";
  if (storage::EndpointUsable(miner.endpoint())) return "endpoint";
  return "none";
}

// Names an HTTP client by its host alone, so that a client resuming an upload over a new
// connection, and so from a new port, is still the same owner. "host:port" gives "ip:host" and
// "[::1]:9000" gives "ip:::1". An empty remote gives an empty identity.
std::string uploaderIdentity(std::string_view remote) {
  if (remote.empty()) return "";
  std::string_view host = remote;
  const size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view h = remote.substr(0, colon);
    const bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
    if (bracketed) {
      // A bare IPv6 address matches neither branch and keeps its full text: the part before its
      // last colon has colons of its own, so that last colon is no port separator.
      host = h.substr(1, h.size() - 2);
    } else if (h.find(':') == std::string_view::npos) {
      host = h;
    }
  }
  return "ip:" + std::string(host);
}

// ---------------------------------------------------------------- routes

UploadServer::UploadServer(Miner& miner, BuildInfo build, std::shared_ptr<UploadCore> core,
                           ServiceLimits limits)
    : miner_(miner),
      build_(std::move(build)),
      core_(core ? std::move(core) : std::make_shared<UploadCore>(miner)),
      http_(HttpRoutes{[this](ServiceRequest& req, ResponseWriter& w) { handle(req, w); },
                       [](std::string_view method, std::string_view path) {
                         // Must stay in step with handle(): a route that touches the disk or reads
                         // a body has to be listed here, or it would hold up every connection on
                         // its I/O thread. A wrong method on /upload is left out since its 405
                         // needs neither.
                         return (path == "/upload" && method == "POST") ||
                                path == "/upload/resume" || path.starts_with("/shards/");
                       },
                       [this](ServiceRequest& req, ResponseWriter& w) {
                         return handleWithoutBlocking(req, w);
                       }},
            limits) {}

// The route callbacks hold this, so the connections and their handlers must have ended before any
// member goes.
UploadServer::~UploadServer() { stop(); }

Result<void> UploadServer::listen(std::string_view address) { return http_.listen(address); }
Result<void> UploadServer::serve() { return http_.serve(); }
Result<void> UploadServer::listenAndServe(std::string_view address) {
  if (auto r = listen(address); !r) return r;
  return serve();
}
void UploadServer::stop() { http_.stop(); }
size_t UploadServer::openConnections() const { return http_.openConnections(); }

void UploadServer::serviceHeaders(ResponseWriter& w) const {
  w.setHeader("X-Korvel-Service", "korvel-miner");
  w.setHeader("X-Korvel-Version", build_.version);
  w.setHeader("X-Korvel-API-Version", "v1");
}

namespace {

// The name of a shard in a /shards/{name} path, as handle() routes it; none for another path.
std::optional<std::string> shardNameOf(ServiceRequest& req) {
  // The prefix is tested on the decoded path but the name is cut from the raw one, so that slashes
  // are looked for before decoding. "a/b" is two segments and gives none, while "a%2Fb" is one
  // segment and gives the name "a/b".
  if (!req.path().starts_with("/shards/")) return std::nullopt;
  // {name} is one segment of the path as it was sent.
  const std::string_view raw = req.rawPath();
  std::string_view seg = raw.substr(std::string_view("/shards/").size());
  if (seg.empty() || seg.find('/') != std::string_view::npos) return std::nullopt;
  auto name = percentDecode(seg, false);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

}  // namespace

// Returning false hands the request to a worker, which starts over in handle(), so every such
// return has to come before the first header is set.
bool UploadServer::handleWithoutBlocking(ServiceRequest& req, ResponseWriter& w) {
  if (req.method() != "GET" && req.method() != "HEAD") return false;
  const auto name = shardNameOf(req);
  if (!name) return false;
  const auto servable = core_->gate.freshDecision(req.query("intent").value_or(""));
  // This tests whether there is a decision, not what it says. A fresh refusal goes on to
  // getShard() and is answered with 403 right here.
  if (!servable) return false;  // the gate must ask the gateway
  serviceHeaders(w);
  // The decision is passed along so that getShard() does not ask the gate again, which could block
  // this I/O thread.
  getShard(req, w, *name, servable);
  return true;
}

// Routes by exact path, apart from the /shards/ prefix. An unknown path gets 404 whatever its
// method; 405 with an Allow header is kept for paths that exist. HEAD is let through wherever GET
// is.
void UploadServer::handle(ServiceRequest& req, ResponseWriter& w) {
  serviceHeaders(w);

  const std::string_view path = req.path();
  const std::string_view method = req.method();
  const bool get = method == "GET" || method == "HEAD";
  auto wrongMethod = [&](std::string_view allow) {
    w.setHeader("Allow", allow);
    writeError(w, 405, "Method Not Allowed");
  };

  if (path == "/upload") {
    if (method != "POST") return wrongMethod("POST");
    return upload(req, w);
  }
  if (path.starts_with("/shards/")) {
    if (const auto name = shardNameOf(req)) {
      if (!get) return wrongMethod("GET, HEAD");
      return getShard(req, w, *name);
    }
    return writeError(w, 404, "404 page not found");
  }
  using Handler = void (UploadServer::*)(ResponseWriter&);
  // The routes that need nothing from the request. The null entry for /metrics marks a route
  // answered by the miner's metrics rather than by a member function, and must be caught before
  // the call through the pointer.
  static const std::map<std::string_view, Handler> simple = {
      {"/metrics", nullptr},
      {"/status", &UploadServer::status},
      {"/identity", &UploadServer::identity},
      {"/health", &UploadServer::health},
      {"/-/version", &UploadServer::versionInfo},
      {"/-/capabilities", &UploadServer::capabilities},
  };
  if (path == "/upload/resume") {
    if (!get) return wrongMethod("GET, HEAD");
    return uploadResume(req, w);
  }
  auto it = simple.find(path);
  if (it == simple.end()) return writeError(w, 404, "404 page not found");
  if (!get) return wrongMethod("GET, HEAD");
  if (it->second == nullptr) return miner_.metrics().writePrometheus(w);
  (this->*(it->second))(w);
}

// Takes an upload slot without waiting; each success must be paired with one releaseUpload(). A
// failed exchange reloads cur, so the limit is checked again against the current count and two
// threads racing for the last slot cannot both get it.
bool UploadServer::tryTakeSlot() {
  size_t cur = busy_.load();
  while (cur < kUploadSlots) {
    if (busy_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

void UploadServer::releaseUpload() { busy_.fetch_sub(1); }

void UploadServer::upload(ServiceRequest& req, ResponseWriter& inner) {
  // Wrapped so that the status sent on any path below can be read back when the function returns.
  StatusCapture w(inner);
  // Records the upload on every return, including the 429 and 507 refusals, which count as
  // failures. A 202 for a staged chunk counts as a success.
  struct Outcome {
    StatusCapture& w;
    Miner& m;
    ~Outcome() {
      const int s = w.statusCode();
      m.metrics().recordUpload(s >= 200 && s <= 299);
    }
  } outcome{w, miner_};

  if (!tryTakeSlot()) {
    return writeJSON(w, 429, {{"error", "too many concurrent uploads; retry shortly"}});
  }
  // Declared after the check, so a refused upload does not give back a slot it never took. Being
  // declared after outcome, it is destroyed first: the slot is free again before the result is
  // recorded.
  struct Slot {
    UploadServer* s;
    ~Slot() { s->releaseUpload(); }
  } slot{this};

  // Set before the body is read, so that a slow sender cannot keep its slot and worker
  // indefinitely.
  req.setReadDeadline(std::chrono::steady_clock::now() + kBodyReadTimeout);
  const auto guard = miner_.disk();
  // Checked before the body is read, to spare receiving megabytes that would be refused anyway.
  if (diskLow(guard.get())) {
    return writeJSON(w, 507,
                     {{"error", kDiskFullText},
                      {"free_bytes", diskFree(guard.get())},
                      {"reserve_bytes", diskReserve(guard.get())}});
  }
  // Into a buffer whose pages are mapped already; the shard's text stays in the body and is
  // decoded there: no copy of megabytes.
  auto body = req.readBody(kMaxUploadBody, *miner_.shardBuffers());
  if (!body) return writeJSON(w, 400, {{"error", body.error().text()}});
  // From here on the request's text and the shard's bytes share the body's memory, so body must
  // outlive the accept calls below.
  auto decoded = decodeUploadRequestInPlace(
      std::span<char>(reinterpret_cast<char*>(body->data()), body->size()));
  if (!decoded) return writeJSON(w, 400, {{"error", "invalid JSON body"}});
  UploadRequest* doc = &decoded->request;
  // An auth in the document wins; the headers are looked at only without one. If they hold no
  // usable envelope, auth stays empty and the upload goes on without it.
  if (!doc->auth) {
    auto sig = uploadauth::headerValue(req.headers(), uploadauth::kSignatureHeader);
    if (sig && !trimmed(*sig).empty()) {
      if (auto env = uploadauth::EnvelopeFromHeaders(req.headers(), miner_.clock().now())) {
        doc->auth = std::move(*env);
      }
    }
  }
  // Overwrites the base64 text with the decoded bytes, so dataBase64 must not be read as text
  // after this.
  auto data = base64DecodeInPlace(decoded->dataBase64);
  if (!data) return writeJSON(w, 400, {{"error", "invalid data_base64"}});

  // A non-empty offset, even 0, makes this a chunk of a resumable upload; without one the body is
  // the whole shard.
  if (auto offsetText = req.query("offset"); offsetText && !offsetText->empty()) {
    int64_t offset = 0;
    const char* b = offsetText->data();
    const char* e = b + offsetText->size();
    // from_chars takes a minus sign but not a plus, so one leading plus is skipped. The whole text
    // must be a number: "+5" is 5, "12x" is refused, and "-3" parses and is raised to 0 below.
    auto [p, ec] = std::from_chars(*b == '+' ? b + 1 : b, e, offset);
    if (ec != std::errc() || p != e) return writeJSON(w, 400, {{"error", "invalid offset"}});
    if (offset < 0) offset = 0;
    const auto finalText = req.query("final");
    const bool final = finalText && (*finalText == "1" || *finalText == "true");
    ChunkResult r = core_->resumable.acceptUploadChunkWith(
        req.context(), uploaderIdentity(req.remoteAddr()), *data, offset, final, false, *doc);
    if (r.error) {
      // Tells the client where to go on: if it sends offset 4096 while 1024 bytes are held, it
      // gets 409 with received 1024 and can resume from there.
      if (const auto* mm = r.error->find<OffsetMismatch>()) {
        return writeJSON(w, 409, {{"error", r.error->text()}, {"received", mm->Have}});
      }
      return writeJSON(w, 400, {{"error", r.error->text()}, {"received", r.received}});
    }
    // A receipt means the shard is complete and stored, hence 201; without one the chunk is only
    // staged, and 202 reports how far the upload has come.
    if (r.receipt) {
      w.setHeader("Content-Type", "application/json");
      w.writeHeader(201);
      (void)w.write(legacysign::MinerReceiptJson(*r.receipt) + "\n");
      return;
    }
    return writeJSON(w, 202, {{"received", r.received}});
  }

  // The document is moved away here, so nothing after this call may use doc.
  AcceptResult r = core_->intake.acceptUploadWith(req.context(), *data, false, std::move(*doc));
  if (!r.ok()) {
    return writeJSON(w, r.status, {{"error", r.error ? r.error->text() : "upload failed"}});
  }
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(201);
  (void)w.write(legacysign::MinerReceiptJson(*r.receipt) + "\n");
}

void UploadServer::uploadResume(ServiceRequest& req, ResponseWriter& w) {
  const std::string intent = req.query("intent").value_or("");
  const std::string hash = req.query("hash").value_or("");
  if (intent.empty() || hash.empty()) {
    return writeJSON(w, 400, {{"error", "intent and hash are required"}});
  }
  // The owner is whoever staged the bytes. Uploads staged over p2p are owned by a "peer:"
  // identity, which never equals an "ip:" one, so their progress is not shown to HTTP clients. An
  // empty owner skips the check.
  const std::string bound = core_->resumable.stagingOwner(intent, hash);
  if (!bound.empty() && bound != uploaderIdentity(req.remoteAddr())) {
    return writeJSON(w, 404, {{"error", "no staged upload for this client"}});
  }
  writeJSON(w, 200, {{"received", core_->resumable.partialSize(intent, hash)}});
}

// Answers with a shard's bytes. servable is given when the caller already has the gate's decision;
// when it is absent the gate is asked here, which may block, so that form belongs on a worker.
void UploadServer::getShard(ServiceRequest& req, ResponseWriter& w, std::string_view rawName,
                            std::optional<bool> servable) {
  std::string_view name = rawName;
  // One suffix is removed at most: "abc.bin" and "abc" name the same shard, while "abc.bin.bin"
  // becomes "abc.bin".
  if (name.ends_with(".bin")) name.remove_suffix(4);
  const std::string intent = req.query("intent").value_or("");
  if (!servable) servable = core_->gate.servableIntent(req.context(), intent);
  if (!*servable) {
    return writeError(w, 403, "shard is not available");
  }
  auto file = core_->intake.store().openShard(intent, name);
  if (!file) {
    const std::string& t = file.error().text();
    // A missing file or one cut short looks to the client like a page that does not exist; other
    // failures are also 404 but say that the shard is unavailable. The match is on the error's
    // text, so rewording the store's errors changes the answer.
    const bool eof = t == "EOF" || t == "unexpected EOF";
    return writeError(w, 404,
                      eof || t.find("no such file") != std::string::npos ? "404 page not found"
                                                                         : "shard unavailable");
  }
  w.setHeader("Content-Type", "application/octet-stream");
  // Counted once the client has every byte.
  (void)w.writeFile(FileBody{std::move(file->fd), file->size, std::move(file->path),
                             [this] { miner_.metrics().recordShardServed(); }});
}

void UploadServer::health(ResponseWriter& w) {
  // tx() is called only once txClient() has shown there is a client; without one the chain ID is
  // empty. The other handlers here do the same.
  writeJSON(w, 200,
            {{"status", "ok"},
             {"service", "korvel-miner"},
             {"version", build_.version},
             {"miner", miner_.addressHex()},
             {"chain_id", miner_.txClient() ? miner_.tx().chainID() : ""}});
}

void UploadServer::versionInfo(ResponseWriter& w) {
  writeJSON(w, 200,
            {{"service", "korvel-miner"},
             {"version", build_.version},
             {"commit", build_.commit},
             {"build_time", build_.buildTime},
             {"compiler", compilerText()},
             {"os", osText()},
             {"arch", archText()},
             {"api_version", "v1"},
             {"miner", miner_.addressHex()},
             {"chain_id", miner_.txClient() ? miner_.tx().chainID() : ""}});
}

void UploadServer::capabilities(ResponseWriter& w) {
  // nlohmann::json makes an object of a brace list whose items are all pairs led by a string, and
  // an array of other lists; so endpoints becomes an object and features an array.
  writeJSON(
      w, 200,
      {{"service", "korvel-miner"},
       {"version", build_.version},
       {"api_version", "v1"},
       {"api_versions", {"v1"}},
       {"features",
        {"shard.upload.v1", "shard.fetch.v1", "status.v1", "identity.v1", "p2p.v1", "proof.v1"}},
       {"miner", miner_.addressHex()},
       {"chain_id", miner_.txClient() ? miner_.tx().chainID() : ""},
       {"endpoints",
        {{"upload", "/upload"},
         {"shard", "/shards/{name}"},
         {"status", "/status"},
         {"metrics", "/metrics"}}}});
}

void UploadServer::identity(ResponseWriter& w) {
  writeJSON(w, 200, {{"address", miner_.addressHex()}, {"public_key", miner_.pubKeyHex()}});
}

void UploadServer::status(ResponseWriter& w) {
  const PeerInfo peer = miner_.peerInfo();
  const int64_t relay = miner_.relayOK();
  const auto nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(miner_.clock().now().time_since_epoch())
          .count();
  // The miner counts as serving with a usable endpoint, or when its last good relay contact is at
  // most 180 seconds old: 179 seconds is still serving, 181 is not. Both times are nanoseconds on
  // the same epoch, and a relay of 0 or less means no contact yet.
  const bool serving = storage::EndpointUsable(miner_.endpoint()) ||
                       (relay > 0 && nowNs - relay <= int64_t{180} * 1'000'000'000);
  json j = {{"status", "ok"},
            {"miner", miner_.addressHex()},
            {"endpoint", miner_.endpoint()},
            {"capacity", miner_.capacity()},
            {"data_dir", miner_.dataDir()},
            {"chain", miner_.gateway()},
            {"peer_id", peer.peerID},
            {"peer_addrs", peer.peerAddrs.empty() ? json(nullptr) : json(peer.peerAddrs)},
            {"reachability", reachabilityOf(miner_)},
            {"serving", serving}};
  // Optional fields are left out rather than sent as zero: this one without a relay contact, the
  // disk fields without a guard.
  if (relay > 0) j["last_relay_ok_unix"] = relay / 1'000'000'000;
  if (const auto guard = miner_.disk()) {
    j["disk_free_bytes"] = guard->free();
    j["disk_reserve_bytes"] = guard->reserve();
    j["disk_low"] = guard->low();
  }
  writeJSON(w, 200, j);
}

// Checks an upload from its document alone, without the shard's bytes. A size of 0 or less falls
// back to the document's: size 0 with shardSize 1000 is authorized as 1000 bytes, and if both are
// missing the upload is refused.
Result<void> UploadCore::p2pAuthorize(const Context& ctx, std::string_view meta, int64_t size,
                                      int64_t offset, bool /*final*/) {
  auto doc = decodeUploadRequest(meta);
  if (!doc) return fail(wrap(doc.error(), "invalid upload document"));
  if (!doc->dataBase64.empty()) return fail("upload document must not carry data_base64 over p2p");
  if (size <= 0) size = doc->shardSize;
  if (size <= 0) return fail("shard size is required for upload auth");
  // A later chunk only has its assignment checked; the full upload check is made for the chunk at
  // offset 0.
  if (offset > 0) return checks.authorizeAssignment(ctx, size, std::nullopt, *doc);
  return checks.authorizeUpload(ctx, size, *doc);
}

// Stores a p2p upload and returns JSON: a receipt once the shard is complete, otherwise the count
// of bytes received. The document is parsed again here, as this call gets only its text.
Result<std::string> UploadCore::p2pUpload(const Context& ctx, std::string_view peerID,
                                          bool authorized, std::string_view meta, BytesView body,
                                          int64_t offset, bool final,
                                          const storage::ShardDigests* digests,
                                          p2pnet::ArrivalSink* arrived) {
  auto doc = decodeUploadRequest(meta);
  if (!doc) return fail(wrap(doc.error(), "invalid upload document"));
  if (!doc->dataBase64.empty()) return fail("upload document must not carry data_base64 over p2p");
  // The prefix keeps peer identities apart from the "ip:" ones of HTTP clients, since both own
  // entries in the same resumable store.
  const std::string owner = peerID.empty() ? "" : "peer:" + std::string(peerID);
  // Only the intake makes the sinks it is handed back.
  auto* file = dynamic_cast<ShardArrivalFile*>(arrived);
  std::optional<PendingShard> written;
  // Takes over what the sink has already written of this body. With a null sink the cast gives
  // null, written stays empty and the intake gets the body alone.
  if (file != nullptr) written = file->take(body.size());
  // Only a body that is first and last at once is a whole shard. Offset 0 without final is the
  // first chunk of several and is staged, as is a final chunk at a later offset.
  if (offset <= 0 && final) {
    AcceptResult r = intake.acceptUploadWith(ctx, body, authorized, std::move(*doc), digests,
                                             std::move(written));
    if (!r.ok()) return fail(r.error ? *r.error : Error("upload failed"));
    return legacysign::MinerReceiptJson(*r.receipt);
  }
  ChunkResult r =
      resumable.acceptUploadChunkWith(ctx, owner, body, offset, final, authorized, *doc);
  if (r.error) return fail(*r.error);
  if (final && r.receipt) return legacysign::MinerReceiptJson(*r.receipt);
  return json{{"received", r.received}}.dump();
}

Result<void> serveUploadService(const Context& ctx, Miner& miner, const std::string& addr,
                                const BuildInfo& build, std::shared_ptr<UploadCore> core) {
  UploadServer server(miner, build, std::move(core));
  if (auto r = server.listen(addr); !r) return r;
  // Registered after the server is made, so it is destroyed before it, and its destructor waits
  // for a callback running on another thread; stop() thus never runs on a destroyed server. If the
  // stop was requested already, the callback runs right here and serve() returns at once without
  // an error.
  std::stop_callback onStop(ctx.stopToken(), [&server] { server.stop(); });
  return server.serve();
}

}  // namespace korvel::miner
