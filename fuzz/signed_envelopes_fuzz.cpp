// Signed envelopes and the reservation vouchers in them, as relays send them. First byte even:
// the input is an envelope; it opens only under its own domain and type, and a voucher passes
// only when signed by the relay for us. Odd: the input is a voucher payload, which survives
// encoding and, sealed by the relay, passes the voucher check.

#include <cstddef>
#include <cstdint>

#include "crypto/ed25519.h"
#include "fuzz/memory_stream.h"
#include "fuzz/quiet_protobuf.h"
#include "libp2p/crypto/envelope.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/relay/voucher.h"

using namespace korvel;
using namespace korvel::libp2p;
using namespace korvel::libp2p::relay;
using korvel::fuzz::check;

namespace {

constexpr uint64_t kNow = 1'700'000'000;

PrivateKey keyFromSeed(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return PrivateKey::fromEd25519(*Ed25519PrivateKey::fromSeed(seed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const PrivateKey relayKey = keyFromSeed(0x52);
  static const PeerId relayId = PeerId::fromPublicKey(relayKey.publicKey());
  static const PeerId self = PeerId::fromPublicKey(keyFromSeed(0x53).publicKey());
  const BytesView rest(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    if (auto env = openEnvelope(rest, kVoucherDomain, voucherPayloadType())) {
      check(env->payloadType == voucherPayloadType());
      check(env->publicKey.verify(
          envelopeSigningInput(kVoucherDomain, env->payloadType, env->payload), env->signature));
      // A signature made for vouchers never passes for another purpose.
      check(!openEnvelope(rest, "libp2p-peer-record", voucherPayloadType()));
    }
    if (auto v = checkVoucher(rest, relayId, self, kNow)) {
      check(v->relay == relayId && v->peer == self && v->expiration > kNow);
    }
    return 0;
  }

  auto v = decodeVoucher(rest);
  if (!v) return 0;
  const Bytes once = encodeVoucher(*v);
  auto again = decodeVoucher(once);
  check(again && again->relay == v->relay && again->peer == v->peer &&
        again->expiration == v->expiration && encodeVoucher(*again) == once);
  auto sealed = sealVoucher(relayKey, *v);
  check(sealed.has_value());
  const uint64_t before = v->expiration == 0 ? 0 : v->expiration - 1;
  auto checked = checkVoucher(*sealed, relayId, v->peer, before);
  check(checked.has_value() == (v->relay == relayId && v->expiration > 0));
  return 0;
}
