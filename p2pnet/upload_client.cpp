/*
 * Sends one piece of a shard to a peer over a stream of its own and returns the peer's answer
 * text, or an error that says which step failed. The arguments are checked before any network use;
 * then the peer is dialled, the stream opened and a coroutine run on the stream's executor while
 * the calling thread blocks. On the wire a framed header comes first, then the raw bytes, and the
 * peer replies with a status byte and a framed answer.
 */
#include "p2pnet/upload_client.h"

#include <nlohmann/json.hpp>

#include "libp2p/io/framed.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/sync/blocking_host.h"
#include "p2pnet/admission.h"
#include "p2pnet/connect_peer.h"
#include "p2pnet/length_prefixed.h"
#include "p2pnet/upload_io.h"
#include "p2pnet/upload_request.h"
#include "p2pnet/upload_server.h"

namespace korvel::p2pnet {

using libp2p::Stream;
using libp2p::Task;
using libp2p::TimePoint;

namespace {

struct Reply {
  uint8_t status = 0;
  Bytes answer;
};

// The stream and header are taken by value and live in the coroutine's frame. The shard is only a
// view, so its bytes must stay valid until the coroutine ends.
Task<Result<Reply>> exchange(std::shared_ptr<Stream> s, std::string header, BytesView shard,
                             TimePoint deadline) {
  if (auto w = co_await libp2p::writeFramed(*s, asBytes(header)); !w) {
    co_return fail(wrap(w.error(), "send upload header"));
  }
  if (auto w = co_await writeShardBody(*s, shard, kUploadPieceTimeout, deadline); !w) {
    co_return fail(wrap(w.error(), "send shard bytes"));
  }
  Reply reply;
  if (auto r = co_await libp2p::readExact(*s, std::span(&reply.status, 1)); !r) {
    co_return fail(wrap(r.error(), "read upload status"));
  }
  // The answer frame is read whatever the status says, because a refusal carries its reason there.
  auto answer = co_await libp2p::readFramed(*s, kMaxMessageSize);
  if (!answer) co_return fail(wrap(answer.error(), "read upload answer"));
  reply.answer = *std::move(answer);
  co_return reply;
}

std::string rejection(BytesView answer) {
  // With exceptions off, bad JSON yields a discarded value that is not an object, so it falls
  // through to the general message. {"error":"full"} gives "miner rejected upload: full", while
  // {"error":5} gives only the general text.
  auto doc = nlohmann::json::parse(asChars(answer), nullptr, false);
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) {
      return "miner rejected upload: " + it->get<std::string>();
    }
  }
  return "miner rejected upload";
}

}  // namespace

// A deadline in the context wins even if it is later than the default. The default counts from
// this call, which comes after dialling.
TimePoint uploadDeadline(const Context& ctx) {
  if (auto d = ctx.deadline()) return *d;
  return libp2p::Clock::now() + kUploadStreamTimeout;
}

Result<std::string> UploadShardChunk(const Context& ctx, const std::shared_ptr<libp2p::Host>& host,
                                     const libp2p::PeerId& peer,
                                     std::span<const libp2p::Multiaddr> addrs,
                                     std::string_view meta, BytesView shard, int64_t offset,
                                     bool final) {
  if (!host) return fail("p2pnet: host is required");
  if (peer.empty()) return fail("p2pnet: provider is required");
  if (meta.empty()) return fail("p2pnet: upload document is required");
  if (shard.empty() || static_cast<int64_t>(shard.size()) > kMaxShardSize) {
    return failf("p2pnet: shard size {} out of range", shard.size());
  }
  const TimePoint dialBy = ctx.deadline().value_or(TimePoint{});
  if (auto e = ctx.err()) return fail(wrapf(*e, "connect {}", peer.toString()));
  if (auto ok = ConnectPeer(*host, peer, addrs, dialBy); !ok) {
    return fail(wrapf(ok.error(), "connect {}", peer.toString()));
  }
  auto opened = libp2p::newStreamBlocking(*host, peer, {std::string(kUploadProtocol)}, dialBy);
  if (!opened) return fail(wrapf(opened.error(), "open upload stream to {}", peer.toString()));
  std::shared_ptr<Stream> s = opened->shared();
  // Runs on every return from here on. It is declared before the stop callback and so destroyed
  // after it: the callback is unregistered before the stream is closed.
  ScopeExit closeStream{[s] { (void)libp2p::runSync(s->executor(), s->close()); }};
  // Shutting down must not wait out a slow miner.
  std::stop_callback cut(ctx.stopToken(), [s] { s->reset(); });

  const TimePoint deadline = uploadDeadline(ctx);
  s->setDeadline(deadline);
  auto header = encodeUploadRequest(UploadRequest{std::string(meta),
                                                  static_cast<int64_t>(shard.size()), offset,
                                                  final});
  if (!header) return fail(header.error());
  // Blocking here is what keeps the caller's shard bytes valid for the coroutine.
  auto reply = libp2p::runSync(s->executor(), exchange(s, *std::move(header), shard, deadline));
  if (!reply) return fail(reply.error());
  if (reply->status == static_cast<uint8_t>(UploadStatus::kOK)) return toString(reply->answer);
  return fail(rejection(reply->answer));
}

}  // namespace korvel::p2pnet
