#pragma once
// Content identifiers. Version 1 is uvarint(1) ‖ uvarint(codec) ‖ multihash, in text a
// multibase string (base32 'b' by default). Version 0 is a bare sha2-256 multihash, in text
// base58btc ("Qm…"), with the implicit dag-pb codec.

#include <cstdint>
#include <string>
#include <string_view>

#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/multihash.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

class Cid {
 public:
  static Cid v1(uint64_t codec, Multihash hash);
  // CIDv1 with the raw codec over the sha2-256 of data.
  static Cid rawSha256(BytesView data);

  // The binary form: a 34-byte sha2-256 multihash is version 0, anything else must be a
  // version-1 CID; the whole of in is used.
  static Result<Cid> decode(BytesView in);
  // The text form: a 46-character "Qm…" is version 0; anything else is multibase, and a
  // multibase body that is itself a version-0 CID is refused.
  static Result<Cid> parse(std::string_view text);

  uint64_t version() const { return version_; }
  uint64_t codec() const { return codec_; }
  const Multihash& hash() const { return hash_; }

  Bytes bytes() const;
  // Version 1: multibase with base32 unless told otherwise. Version 0: base58btc.
  std::string toString(Multibase base = Multibase::kBase32) const;

  bool operator==(const Cid& o) const = default;

 private:
  Cid(uint64_t version, uint64_t codec, Multihash hash)
      : version_(version), codec_(codec), hash_(std::move(hash)) {}
  uint64_t version_;
  uint64_t codec_;
  Multihash hash_;
};

}  // namespace korvel::libp2p
