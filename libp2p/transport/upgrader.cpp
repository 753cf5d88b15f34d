/*
 * Builds a Connection from a raw byte stream by agreeing on security, running the Noise handshake,
 * agreeing on a multiplexer and creating a yamux session. The TCP entry points only work out the
 * role and addresses and then join the common path in upgradeStream. There the role picks the
 * proposing or the answering side of each step, and both sides end in finish. The first failing
 * step ends the upgrade with its error, and no Connection is made.
 */
#include "libp2p/transport/upgrader.h"

#include "libp2p/mss/multistream.h"
#include "libp2p/multiformats/limit_address.h"
#include "libp2p/noise/handshake.h"
#include "libp2p/transport/tcp.h"
#include "libp2p/transport/yamux_conn.h"

namespace korvel::libp2p {

namespace {

Strand strandOf(const std::shared_ptr<ByteStream>& raw) {
  const Executor ex = raw->executor();  // target() points into it
  const Strand* s = ex.target<Strand>();
  // A new strand is not ordered against work already running on raw's executor, which is why
  // callers should hand in a stream whose executor is a strand.
  return s ? *s : asio::make_strand(ex);
}

// Reached only after both negotiations and the handshake, so remotePeer and remoteKey come from
// the handshake and not from what the caller expected.
std::shared_ptr<Connection> finish(const std::shared_ptr<ByteStream>& raw,
                                   noise::SecuredConn secured, const PrivateKey& identity,
                                   const UpgradeRole& role, yamux::Config config,
                                   std::shared_ptr<yamux::Budget> sharedCredit) {
  // Sessions from one address hold only that address's share of the host's receive credit.
  if (sharedCredit && config.maxReceiveCreditPerAddress > 0) {
    // The share replaces the host's budget for this session but keeps it as parent, so credit
    // counts against both limits. A zero per-address limit skips this, and the session draws on
    // the host's budget directly.
    sharedCredit =
        sharedCredit->shareFor(limitAddress(role.remoteAddr), config.maxReceiveCreditPerAddress);
  }
  auto c = std::make_shared<Connection>();
  c->session = std::make_shared<YamuxConn>(yamux::Session::create(
      secured.conn, strandOf(raw), role.initiator, config, std::move(sharedCredit)));
  c->localPeer = PeerId::fromPublicKey(identity.publicKey());
  c->remotePeer = secured.remotePeer;
  c->remoteKey = secured.remoteKey;
  c->localAddr = role.localAddr;
  c->remoteAddr = role.remoteAddr;
  c->outbound = role.initiator;
  c->id = nextConnectionId();
  return c;
}

UpgradeRole tcpRole(const std::shared_ptr<TcpConn>& raw, bool initiator,
                    std::optional<PeerId> expected) {
  return UpgradeRole{initiator, std::move(expected), tcpMultiaddr(raw->localEndpoint()),
                     tcpMultiaddr(raw->remoteEndpoint())};
}

}  // namespace

// Parameters are taken by value because the coroutine suspends many times: its frame must own
// them, and raw in particular has to outlive the references passed to the negotiation calls.
Task<Result<std::shared_ptr<Connection>>> upgradeStream(
    std::shared_ptr<ByteStream> raw, PrivateKey identity, UpgradeRole role, yamux::Config config,
    std::shared_ptr<yamux::Budget> sharedCredit) {
  if (role.initiator) {
    std::vector<std::string> security = {std::string(noise::kProtocolId)};
    auto sec = co_await mss::select(*raw, security);
    if (!sec) co_return fail(wrap(sec.error(), "negotiate security"));
    auto secured = co_await noise::secureOutbound(raw, identity, role.expected);
    if (!secured) co_return fail(secured.error());
    std::vector<std::string> muxers = {std::string(kYamuxProtocolId)};
    // Negotiated over the secured connection, not raw, so the choice of multiplexer travels inside
    // the Noise channel.
    auto mux = co_await mss::select(*secured->conn, muxers);
    if (!mux) co_return fail(wrap(mux.error(), "negotiate stream multiplexer"));
    co_return finish(raw, std::move(*secured), identity, role, config, std::move(sharedCredit));
  }
  // The answering side accepts or refuses what the peer proposes, so it passes a predicate where
  // the initiator passes a list.
  auto sec = co_await mss::handle(*raw, [](std::string_view p) { return p == noise::kProtocolId; });
  if (!sec) co_return fail(wrap(sec.error(), "negotiate security"));
  // No expected identity goes in here: role.expected has no effect for a responder, and a caller
  // that cares must look at remotePeer afterwards.
  auto secured = co_await noise::secureInbound(raw, identity);
  if (!secured) co_return fail(secured.error());
  auto mux = co_await mss::handle(*secured->conn,
                                  [](std::string_view p) { return p == kYamuxProtocolId; });
  if (!mux) co_return fail(wrap(mux.error(), "negotiate stream multiplexer"));
  co_return finish(raw, std::move(*secured), identity, role, config, std::move(sharedCredit));
}

Task<Result<std::shared_ptr<Connection>>> upgradeOutbound(
    std::shared_ptr<TcpConn> raw, PrivateKey identity, std::optional<PeerId> expected,
    yamux::Config config, std::shared_ptr<yamux::Budget> sharedCredit) {
  auto role = tcpRole(raw, true, std::move(expected));
  co_return co_await upgradeStream(raw, std::move(identity), std::move(role), config,
                                   std::move(sharedCredit));
}

Task<Result<std::shared_ptr<Connection>>> upgradeInbound(
    std::shared_ptr<TcpConn> raw, PrivateKey identity, yamux::Config config,
    std::shared_ptr<yamux::Budget> sharedCredit) {
  // A listener cannot know who is calling, so no peer is expected.
  auto role = tcpRole(raw, false, std::nullopt);
  co_return co_await upgradeStream(raw, std::move(identity), std::move(role), config,
                                   std::move(sharedCredit));
}

}  // namespace korvel::libp2p
