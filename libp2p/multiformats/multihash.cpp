/*
 * Builds and reads multihashes, keeping the encoded bytes as the one copy of the data and the
 * digest as an offset into them. Both decode and wrap must set that offset to the length of the
 * header.
 */
#include "libp2p/multiformats/multihash.h"

#include <string_view>

#include "crypto/sha256.h"
#include "libp2p/multiformats/varint.h"

namespace korvel::libp2p {

Result<Multihash> Multihash::decode(BytesView in) {
  BytesView rest = in;
  auto code = takeUvarint(rest);
  // Qualified because the member wrap hides the free function here.
  if (!code) return fail(korvel::wrap(code.error(), "multihash code"));
  auto length = takeUvarint(rest);
  if (!length) return fail(korvel::wrap(length.error(), "multihash length"));
  if (*length > kMaxDigestSize) return failf("multihash digest too long: {} bytes", *length);
  if (*length != rest.size()) {
    return failf("multihash length {} does not match the {} digest bytes", *length, rest.size());
  }
  Multihash m;
  m.code_ = *code;
  // takeUvarint has moved rest past both numbers: 1204deadbeef gives 6 - 4 = 2.
  m.digestOffset_ = in.size() - rest.size();
  m.bytes_.assign(in.begin(), in.end());
  return m;
}

Multihash Multihash::wrap(uint64_t code, BytesView digest) {
  Multihash m;
  m.code_ = code;
  appendUvarint(m.bytes_, code);
  appendUvarint(m.bytes_, digest.size());
  m.digestOffset_ = m.bytes_.size();
  append(m.bytes_, digest);
  return m;
}

Multihash Multihash::identity(BytesView data) { return wrap(multicodec::kIdentity, data); }

Multihash Multihash::sha2_256(BytesView data) { return wrap(multicodec::kSha2_256, sha256(data)); }

}  // namespace korvel::libp2p

// Hashes the same bytes that operator== compares, so equal values hash alike.
size_t std::hash<korvel::libp2p::Multihash>::operator()(
    const korvel::libp2p::Multihash& m) const noexcept {
  return std::hash<std::string_view>()(korvel::asChars(m.bytes()));
}
