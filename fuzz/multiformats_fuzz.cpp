// Multiaddrs, peer ids, CIDs, multihashes, multibase and varints, in binary and text, as peers
// send them: any bytes give a value or a refusal, and a value survives its own encodings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/memory_stream.h"
#include "fuzz/quiet_protobuf.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/multiformats/peer_id_text.h"
#include "libp2p/multiformats/varint.h"

using namespace korvel;
using namespace korvel::libp2p;
using korvel::fuzz::check;

namespace {

void checkMultiaddr(const Multiaddr& ma) {
  auto fromBytes = Multiaddr::fromBytes(ma.bytes());
  check(fromBytes && fromBytes->bytes() == ma.bytes());
  const std::string text = ma.toString();
  auto fromText = Multiaddr::parse(text);
  check(fromText && fromText->bytes() == ma.bytes() && fromText->toString() == text);
  for (const auto& c : ma.components()) (void)ma.valueForProtocol(c.code());
  // Split at either end, after the first component and in the middle, the two halves
  // encapsulate back to the whole, and the whole without the tail is the head.
  for (size_t k : {size_t{0}, size_t{1}, ma.size() / 2, ma.size()}) {
    if (k > ma.size()) continue;
    std::string head, tail;
    for (size_t i = 0; i < ma.size(); ++i) (i < k ? head : tail) += ma.components()[i].toString();
    auto h = head.empty() ? Result<Multiaddr>(Multiaddr()) : Multiaddr::parse(head);
    auto t = tail.empty() ? Result<Multiaddr>(Multiaddr()) : Multiaddr::parse(tail);
    check(h && t && h->encapsulate(*t) == ma);
    if (!t->empty()) check(ma.decapsulate(*t) == *h);
  }
}

void checkPeerId(const PeerId& id) {
  // An identity multihash of a short key, or a sha2-256 one.
  auto mh = Multihash::decode(id.bytes());
  check(mh && ((mh->code() == 0 && mh->digest().size() <= PeerId::kMaxInlineKeySize) ||
               (mh->code() == 0x12 && mh->digest().size() == 32)));
  auto fromBytes = PeerId::fromBytes(id.bytes());
  check(fromBytes && *fromBytes == id);
  auto fromText = PeerId::parse(id.toString());
  check(fromText && *fromText == id);
  auto fromCid = PeerId::parse(id.toCidString());
  check(fromCid && *fromCid == id);
  if (auto key = id.inlinedPublicKey(); key && *key) check(id.matches(**key));
}

void checkCid(const Cid& cid) {
  auto fromBytes = Cid::decode(cid.bytes());
  check(fromBytes && *fromBytes == cid);
  auto fromText = Cid::parse(cid.toString());
  check(fromText && *fromText == cid);
  if (cid.version() == 1) {
    auto b58 = Cid::parse(cid.toString(Multibase::kBase58Btc));
    check(b58 && *b58 == cid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView in(data, size);
  const std::string_view text = asChars(in);

  if (auto ma = Multiaddr::fromBytes(in)) {
    check(equal(ma->bytes(), in));
    checkMultiaddr(*ma);
  }
  if (auto ma = Multiaddr::parse(text)) checkMultiaddr(*ma);

  if (auto mh = Multihash::decode(in)) {
    check(equal(mh->bytes(), in) && mh->digest().size() <= Multihash::kMaxDigestSize);
    auto again = Multihash::decode(mh->bytes());
    check(again && *again == *mh);
  }
  if (auto cid = Cid::decode(in)) {
    check(equal(cid->bytes(), in));
    checkCid(*cid);
  }
  if (auto cid = Cid::parse(text)) {
    checkCid(*cid);
    check(cid->version() == 1 || (text.size() == 46 && text.starts_with("Qm")));
  }

  if (auto id = PeerId::fromBytes(in)) {
    check(equal(id->bytes(), in));
    checkPeerId(*id);
  }
  if (auto id = PeerId::parse(text)) {
    checkPeerId(*id);
    // Text that is not base58 is a CID, and only the libp2p-key codec names a peer.
    if (!text.starts_with('1') && !text.starts_with("Qm")) {
      auto cid = Cid::parse(text);
      check(cid && cid->codec() == 0x72 && cid->hash().bytes() == id->bytes());
    }
  }
  if (auto mh = parsePeerIdText(text)) {
    auto again = parsePeerIdText(peerIdText(*mh));
    check(again && *again == *mh);
  }

  if (auto decoded = multibaseDecode(text); decoded && !text.empty()) {
    auto again = multibaseDecode(multibaseEncode(static_cast<Multibase>(text[0]), *decoded));
    check(again && *again == *decoded);
  }
  if (auto v = decodeUvarint(in)) {
    check(v->size >= 1 && v->size <= kMaxUvarintSize && v->value <= kMaxUvarint);
    check(equal(encodeUvarint(v->value), in.first(v->size)));
  }
  return 0;
}
