#pragma once
// The reservation voucher: a relay's signed word that it serves a peer until a time. It travels
// in a signed envelope under its own domain and payload type.

#include <cstdint>
#include <string_view>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p::relay {

inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
// The multicodec libp2p-relay-rsvp (0x0302) as its two big-endian bytes: what relays write
// (and peer records use the same form for 0x0301).
Bytes voucherPayloadType();

struct Voucher {
  PeerId relay;
  PeerId peer;
  uint64_t expiration = 0;  // unix seconds
};

// The canonical payload: fields in number order.
Bytes encodeVoucher(const Voucher& v);
Result<Voucher> decodeVoucher(BytesView payload);

// A voucher envelope signed by key (the relay's, or anyone's in tests).
Result<Bytes> sealVoucher(const PrivateKey& key, const Voucher& v);

// Opens the envelope and checks it: signed by the relay, for self, not expired at nowUnix.
// Errors start with "reservation voucher: ".
Result<Voucher> checkVoucher(BytesView envelope, const PeerId& relay, const PeerId& self,
                             uint64_t nowUnix);

}  // namespace korvel::libp2p::relay
