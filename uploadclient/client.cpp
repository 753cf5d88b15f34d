/*
 * Delivers one shard to its assigned miner, over libp2p if a route works and otherwise through the
 * gateway. New checks the options and starts the host; FetchPlan yields the plan that callers pass
 * back into the upload calls. UploadShard signs and hands over to UploadShardWithEnvelope, which
 * checks the bytes against the plan before it opens a route, then tries the providers in order.
 * Timed-out local probes are remembered per peer under localMu_, warm-up threads are held under
 * warmMu_, and Close tears everything down once.
 */
#include "uploadclient/client.h"

#include <fmt/format.h>
#include <boost/asio/strand.hpp>

#include "libp2p/io/run_sync.h"
#include "p2pnet/host.h"
#include "p2pnet/listen_addr.h"
#include "p2pnet/upload_client.h"
#include "uploadauth/typed_data.h"
#include "uploadclient/errors.h"
#include "uploadclient/upload_document.h"
#include "util/hex.h"
#include "util/quote.h"
#include "util/url_escape.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::uploadclient {

namespace {

using storage::trimSpace;

// Threads of the client's own libp2p host.
constexpr int kHostThreads = 2;

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

std::string_view withoutHexPrefix(std::string_view s) {
  // Only the lower-case prefix goes; "0XAB" keeps its "0X" and later fails the hash comparison.
  if (s.starts_with("0x")) s.remove_prefix(2);
  return s;
}

std::string gatewayBase(std::string_view url) {
  // Blanks go first, since a trailing one would hide the slashes: "host/ " becomes "host", ready
  // for "/upload" to be appended.
  std::string_view s = trimSpace(url);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::New(Options o) {
  if (!o.Key && !o.TransportOnly) return fail("upload client: signing key is required");
  if (trimSpace(o.Gateway).empty()) return fail("upload client: gateway is required");
  if (o.ChainID == 0 && !o.TransportOnly) return fail("upload client: EVM chain id is required");
  if (!o.HTTPClient) return fail("upload client: HTTP client is required");

  // The constructor is private, so make_unique cannot be used. An early return below destroys the
  // half-built client, whose destructor runs Close; Close therefore has to cope with a missing
  // host or missing threads.
  std::unique_ptr<Client> c(new Client());
  c->gateway_ = gatewayBase(o.Gateway);
  c->chainID_ = o.ChainID;
  c->key_ = std::move(o.Key);
  c->http_ = std::move(o.HTTPClient);
  // Only an exact zero selects the default; a negative pause is kept. The two attempt time-outs
  // below differ: zero and negative values both leave the default.
  c->warmup_ = o.Warmup == std::chrono::nanoseconds::zero() ? kDefaultWarmup : o.Warmup;
  c->noGatewayFallback_ = o.NoGatewayFallback;
  if (o.LocalAttemptTimeout > std::chrono::nanoseconds::zero()) {
    c->localAttempt_ = o.LocalAttemptTimeout;
  }
  if (o.RemoteAttemptTimeout > std::chrono::nanoseconds::zero()) {
    c->remoteAttempt_ = o.RemoteAttemptTimeout;
  }
  // Starts the counter at wall-clock nanoseconds, so a client made later begins above an earlier
  // one's start, as long as the clock is not set back.
  c->nonce_.store(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
  if (!o.DisableP2P) {
    std::string listen(trimSpace(o.ListenAddr));
    if (listen.empty()) listen = kDefaultListenAddr;
    auto quic = p2pnet::QUICListenAddr(listen);
    if (!quic) return fail(quic.error());
    const std::vector<std::string> addrs = {listen, *quic};
    c->io_ = std::make_unique<libp2p::IoThreads>(kHostThreads);
    // No key file and no key: a fresh identity for every client.
    auto host = p2pnet::NewHost(c->io_->executor(), "", addrs, std::nullopt, true, true, true);
    if (!host) return fail(wrap(host.error(), "upload client host"));
    c->host_ = *std::move(host);
  }
  return c;
}

Client::~Client() { (void)Close(); }

Result<void> Client::Close() {
  // Runs once for an explicit Close and the destructor together. Order matters: the host closes
  // first, the warm-ups are joined next, and the I/O threads stop last because closing the host
  // needs them running.
  std::call_once(closed_, [this] {
    if (host_) {
      libp2p::runSync(boost::asio::make_strand(io_->executor()), host_->close());
    }
    // Warm-up tasks end with their dial, at the latest at its time-out.
    std::vector<std::jthread> warmers;
    {
      std::lock_guard lock(warmMu_);
      // Taken out under the lock but joined after it, so warmMu_ is not held while a dial runs
      // out.
      warmers.swap(warmers_);
    }
    warmers.clear();
    host_.reset();
    if (io_) io_->stop();
  });
  return closeResult_;
}

Result<Plan> Client::FetchPlan(const Context& ctx, std::string_view intentID) const {
  const std::string_view id = trimSpace(intentID);
  if (id.empty()) return fail("upload client: intent id is required");
  GatewayCall call;
  call.method = "GET";
  call.url = gateway_ + "/upload/plan?intent=" + queryEscape(id);
  auto answer = http_->send(ctx, call);
  if (!answer) return fail(answer.error());
  if (answer->bodyError) return fail(*answer->bodyError);
  if (answer->status != 200) {
    return failf("upload plan: HTTP {}: {}", answer->status, trimSpace(answer->body));
  }
  auto plan = decodePlan(answer->body);
  if (!plan) return fail(wrap(plan.error(), "upload plan"));
  // An id, chain or contract the plan leaves empty or zero is accepted; one that is given must
  // agree, before anything is signed from the plan.
  if (!plan->IntentID.empty() && plan->IntentID != id) {
    return failf("upload plan: intent id {} does not match the request {}", quote(plan->IntentID),
                 quote(id));
  }
  if (plan->ChainID != 0 && chainID_ != 0 && plan->ChainID != chainID_) {
    return failf("upload plan: chain id {} does not match the configured {}", plan->ChainID,
                 chainID_);
  }
  const std::string& contract = plan->Auth.VerifyingContract;
  if (!contract.empty() && !equalFold(contract, uploadauth::kVerifyingContractText)) {
    return failf("upload plan: verifying contract {} is not the storage precompile", contract);
  }
  return plan;
}

Result<UploadResult> Client::UploadShard(const Context& ctx, const Plan& plan,
                                         const PlanShard& shard, BytesView data) {
  // The plan's size wins when it is at least 1; otherwise the data's size is signed.
  // UploadShardWithEnvelope uses the same rule, so the signature and the document name one size.
  const int64_t size = shard.ShardSize >= 1 ? shard.ShardSize : static_cast<int64_t>(data.size());
  auto envelope = signEnvelope(plan.IntentID, size, shard);
  if (!envelope) return fail(envelope.error());
  return UploadShardWithEnvelope(ctx, plan, shard, data, *envelope);
}

Result<UploadResult> Client::UploadShardWithEnvelope(const Context& ctx, const Plan& plan,
                                                     const PlanShard& shard, BytesView data,
                                                     const uploadauth::Envelope& envelope) {
  const int32_t seg = shard.SegmentID;
  const int32_t idx = shard.ShardIndex;
  if (!shard.AuthReady || shard.ShardHash.empty()) {
    return failf("upload client: shard {}/{} has no pinned hash; use the gateway", seg, idx);
  }
  if (shard.ShardSize >= 1 && shard.ShardSize != static_cast<int64_t>(data.size())) {
    return failf("upload client: shard {}/{} is {} bytes, plan says {}", seg, idx, data.size(),
                 shard.ShardSize);
  }
  const std::string got = storage::ShardHash(data);
  const std::string want = asciiLower(withoutHexPrefix(shard.ShardHash));
  if (got != want) {
    return failf("upload client: shard {}/{} hash mismatch: got {} want {}", seg, idx, got, want);
  }
  if (trimSpace(shard.MinerEVM).empty()) {
    return failf("upload client: shard {}/{} has no miner EVM address", seg, idx);
  }
  if (auto ok = envelope.Validate(std::chrono::system_clock::now()); !ok) return fail(ok.error());

  const int64_t size = shard.ShardSize >= 1 ? shard.ShardSize : static_cast<int64_t>(data.size());
  UploadDocument doc = documentFor(plan, shard, size, envelope);
  bool attemptFailed = false;
  // A fresh envelope for every attempt after a failed one, when the client can sign.
  auto refreshAuth = [&]() -> Result<void> {
    // Does nothing until an attempt has failed and, without a key, not even then. A failed attempt
    // may already have delivered its envelope, so the next one gets another nonce; this also
    // replaces an envelope supplied by the caller.
    if (!attemptFailed || !key_) return {};
    auto fresh = signEnvelope(plan.IntentID, size, shard);
    if (!fresh) return fail(fresh.error());
    doc.auth = *std::move(fresh);
    return {};
  };

  const std::shared_ptr<libp2p::Host> host = host_;
  if (host && !trimSpace(shard.PeerID).empty()) {
    // Comes before relayLatencies, because what the warm-up measures orders the relayed providers.
    ensureWarm(ctx, plan.Relays);
    // A peer id that does not decode leaves only the gateway.
    auto providers = providersForShard(shard, relayLatencies());
    for (const auto& p : providers.value_or(std::vector<providerChoice>{})) {
      const bool local = p.cls == providerClass::local;
      // A skipped probe does not count as a failed attempt, so the envelope is not renewed for it.
      if (local && localProbeRecentlyFailed(shard.PeerID)) continue;
      if (auto r = refreshAuth(); !r) return fail(r.error());
      const Context attempt = ctx.withTimeout(local ? localAttempt_ : remoteAttempt_);
      auto answer = p2pnet::UploadShardChunk(attempt, host, p.info.id, p.info.addrs,
                                             documentJson(doc), data, 0, true);
      if (answer) {
        return UploadResult{p.cls == providerClass::relay ? "p2p-relay" : "p2p-direct",
                            *std::move(answer)};
      }
      attemptFailed = true;
      // Only time-outs are remembered: they cost the whole local budget, whereas a quick refusal
      // is cheap to meet again.
      if (local && localProbeTimedOut(answer.error())) markLocalProbeDown(shard.PeerID);
    }
  }

  if (noGatewayFallback_) {
    const Error route = ErrNoP2PRoute();
    return fail(wrapWith(route, fmt::format("{} (shard {}/{})", route.text(), seg, idx)));
  }
  if (auto r = refreshAuth(); !r) return fail(r.error());
  // doc.auth is read after the refresh, so headers and body carry the same envelope.
  return postToGateway(ctx, documentJsonWithData(doc, data), doc.auth);
}

Result<UploadResult> Client::postToGateway(const Context& ctx, const std::string& body,
                                           const uploadauth::Envelope& envelope) const {
  GatewayCall call;
  call.method = "POST";
  call.url = gateway_ + "/upload";
  call.headers = {{"Content-Type", "application/json"},
                  {std::string(uploadauth::kSignatureHeader), envelope.Signature},
                  {std::string(uploadauth::kNonceHeader), std::to_string(envelope.Nonce)},
                  {std::string(uploadauth::kExpiryHeader), std::to_string(envelope.Expiry)}};
  call.body = body;
  auto answer = http_->send(ctx, call);
  if (!answer) return fail(answer.error());
  if (answer->bodyError) return fail(*answer->bodyError);
  // Status is tested before truncation, so a long error page is still reported by its status.
  if (answer->status < 200 || answer->status > 299) {
    return failf("upload gateway: HTTP {}: {}", answer->status, trimSpace(answer->body));
  }
  // A receipt cut short is no receipt.
  if (answer->truncated) {
    return failf("upload gateway: answer is longer than {} bytes", kMaxGatewayAnswer);
  }
  return UploadResult{"gateway", std::move(answer->body)};
}

bool localProbeTimedOut(const Error& err) {
  // Looks for the exact deadline text along the chain of causes first; failing that, the outer
  // text is searched regardless of case.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->text() == kContextDeadlineExceeded) return true;
  }
  const std::string text = asciiLower(err.text());
  return text.find("deadline") != std::string::npos || text.find("timeout") != std::string::npos ||
         text.find("timed out") != std::string::npos;
}

void Client::markLocalProbeDown(const std::string& peer) {
  std::lock_guard lock(localMu_);
  localProbeDown_[peer] = std::chrono::steady_clock::now() + kLocalProbeDownFor;
}

bool Client::localProbeRecentlyFailed(const std::string& peer) const {
  std::lock_guard lock(localMu_);
  auto it = localProbeDown_.find(peer);
  // An entry past its deadline stays in the map and just reads as false until the next time-out
  // overwrites it. The steady clock keeps the 300 s independent of wall-clock changes.
  return it != localProbeDown_.end() && std::chrono::steady_clock::now() < it->second;
}

}  // namespace korvel::uploadclient
