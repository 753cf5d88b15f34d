/*
 * Agrees on a protocol over a stream by exchanging length-prefixed text lines. select is the
 * proposing side and offers its protocols one by one in order of preference; handle is the
 * answering side and either echoes a proposal to accept it or sends kNa to refuse. Both send their
 * header before reading the other's, so neither waits for the other to start. Failures of the
 * stream are passed on as they are, while a peer that breaks the format gets a protocol error.
 */
#include "libp2p/mss/multistream.h"

#include "libp2p/io/framed.h"
#include "libp2p/io/net_error.h"
#include "libp2p/multiformats/varint.h"

namespace korvel::libp2p::mss {

namespace {

Error protocolError(std::string text) { return netError(NetErrc::kProtocol, std::move(text)); }

Task<Result<>> expectHeader(ByteStream& s) {
  auto header = co_await readMessage(s);
  if (!header) co_return fail(header.error());
  if (*header != kProtocolId) {
    co_return fail(protocolError(fmt::format("multistream: unexpected header {:?}", *header)));
  }
  co_return Result<>{};
}

// Two names a and b give "[a b]", and an empty list gives "[]".
std::string listText(std::span<const std::string> protocols) {
  std::string out = "[";
  for (size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) out += ' ';
    out += protocols[i];
  }
  return out + "]";
}

}  // namespace

// The length counts the newline: "ls" becomes the byte 3, then l, s and the newline.
Bytes encodeMessage(std::string_view text) {
  Bytes out;
  appendUvarint(out, text.size() + 1);
  append(out, asBytes(text));
  out.push_back('\n');
  return out;
}

Task<Result<std::string>> readMessage(ByteStream& s) {
  auto msg = co_await readFramed(s, kMaxMessage);
  if (!msg) co_return fail(msg.error());
  // The empty check must come first, since back() on an empty message is undefined.
  if (msg->empty() || msg->back() != '\n') {
    co_return fail(protocolError("multistream: message without trailing newline"));
  }
  co_return std::string(msg->begin(), msg->end() - 1);
}

// Both the stream and the list are used across suspensions, so the caller must keep them alive
// until the task ends.
Task<Result<std::string>> select(ByteStream& s, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return fail("multistream: no protocols to propose");
  for (const auto& p : protocols) {
    // Every id is checked before anything is written, so a bad one later in the list cannot break
    // off a negotiation halfway. The extra 1 is the newline that encodeMessage adds.
    if (p.empty() || p.size() + 1 > kMaxMessage || p.find('\n') != std::string::npos) {
      co_return fail(fmt::format("multistream: invalid protocol id {:?}", p));
    }
  }
  // The header and the first proposal go out in one write, which saves a round trip when the first
  // choice is accepted.
  Bytes first = encodeMessage(kProtocolId);
  append(first, encodeMessage(protocols[0]));
  if (auto w = co_await s.write(first); !w) co_return fail(w.error());
  if (auto h = co_await expectHeader(s); !h) co_return fail(h.error());
  for (size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal has already been sent with the header.
    if (i > 0) {
      if (auto w = co_await s.write(encodeMessage(protocols[i])); !w) co_return fail(w.error());
    }
    auto answer = co_await readMessage(s);
    if (!answer) co_return fail(answer.error());
    if (*answer == protocols[i]) co_return protocols[i];
    if (*answer != kNa) {
      co_return fail(protocolError(fmt::format("multistream: unexpected answer {:?}", *answer)));
    }
  }
  // The peer followed the protocol and refused each proposal, so this is a plain failure and not a
  // protocol error.
  co_return fail(fmt::format("protocols not supported: {}", listText(protocols)));
}

Task<Result<std::string>> handle(ByteStream& s, std::function<bool(std::string_view)> supports) {
  if (auto w = co_await s.write(encodeMessage(kProtocolId)); !w) co_return fail(w.error());
  if (auto h = co_await expectHeader(s); !h) co_return fail(h.error());
  // Limits how long a peer can keep proposing; the proposal after the last refusal is never read.
  for (int i = 0; i < kMaxProposals; ++i) {
    auto proposal = co_await readMessage(s);
    if (!proposal) co_return fail(proposal.error());
    // kNa is refused without asking supports, because echoing it would read as a refusal on the
    // other side. "ls" is refused in the same way, so no list is ever sent.
    if (*proposal != kNa && *proposal != "ls" && supports(*proposal)) {
      if (auto w = co_await s.write(encodeMessage(*proposal)); !w) co_return fail(w.error());
      co_return *proposal;
    }
    if (auto w = co_await s.write(encodeMessage(kNa)); !w) co_return fail(w.error());
  }
  co_return fail(protocolError("multistream: too many proposals"));
}

}  // namespace korvel::libp2p::mss
