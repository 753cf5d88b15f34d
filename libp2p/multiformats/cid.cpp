/*
 * Builds, reads and writes content identifiers of both versions. Text is first turned into binary
 * and then goes through decode, so the version rules for the bytes sit in one place; parse only
 * adds the checks that depend on the text form. Writing branches on the stored version, which lets
 * a parsed identifier come back in the form it had.
 */
#include "libp2p/multiformats/cid.h"

#include "crypto/base58.h"
#include "libp2p/multiformats/multicodec.h"
#include "libp2p/multiformats/varint.h"

namespace korvel::libp2p {

namespace {

constexpr size_t kV0Size = 34;

// A sha2-256 multihash is code 0x12, length 0x20 and 32 digest bytes, 34 in all. A version-1 CID
// begins with 0x01, so the two can't be confused.
bool isV0Binary(BytesView in) { return in.size() == kV0Size && in[0] == 0x12 && in[1] == 0x20; }

}  // namespace

Cid Cid::v1(uint64_t codec, Multihash hash) { return Cid(1, codec, std::move(hash)); }

Cid Cid::rawSha256(BytesView data) { return v1(multicodec::kRaw, Multihash::sha2_256(data)); }

Result<Cid> Cid::decode(BytesView in) {
  if (isV0Binary(in)) {
    auto hash = Multihash::decode(in);
    if (!hash) return fail(hash.error());
    return Cid(0, multicodec::kDagPb, std::move(*hash));
  }
  BytesView rest = in;
  auto version = takeUvarint(rest);
  if (!version) return fail(wrap(version.error(), "cid version"));
  if (*version != 1) return failf("unsupported cid version {}", *version);
  auto codec = takeUvarint(rest);
  if (!codec) return fail(wrap(codec.error(), "cid codec"));
  auto hash = Multihash::decode(rest);
  if (!hash) return fail(hash.error());
  return Cid(1, *codec, std::move(*hash));
}

Result<Cid> Cid::parse(std::string_view text) {
  if (text.size() == 46 && text.starts_with("Qm")) {
    auto bytes = base58Decode(text);
    if (!bytes) return fail(wrap(bytes.error(), "cid"));
    // The length and "Qm" don't prove the content, and decode would try other bytes as version 1.
    if (!isV0Binary(*bytes)) return fail("cid: not a sha2-256 multihash");
    return decode(*bytes);
  }
  auto bytes = multibaseDecode(text);
  if (!bytes) return fail(wrap(bytes.error(), "cid"));
  // Version 0 has no multibase form.
  if (!bytes->empty() && (*bytes)[0] == 0x12) return fail("cid: version 0 in multibase form");
  return decode(*bytes);
}

Bytes Cid::bytes() const {
  // Version and codec are implied here, so writing them would change the identifier.
  if (version_ == 0) return hash_.bytes();
  Bytes out;
  appendUvarint(out, version_);
  appendUvarint(out, codec_);
  append(out, hash_.bytes());
  return out;
}

std::string Cid::toString(Multibase base) const {
  if (version_ == 0) return base58Encode(hash_.bytes());
  return multibaseEncode(base, bytes());
}

}  // namespace korvel::libp2p
