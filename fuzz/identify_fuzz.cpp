// identify messages as peers send them (and push them): any bytes give an Info or a refusal,
// and an Info survives encoding: encode(decode(x)) decodes to an Info that encodes the same.

#include <cstddef>
#include <cstdint>

#include "fuzz/memory_stream.h"
#include "fuzz/quiet_protobuf.h"
#include "libp2p/protocols/identify.h"

using namespace korvel;
using namespace korvel::libp2p;
using korvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = identify::decode(BytesView(data, size));
  if (!info) return 0;
  const Bytes once = identify::encode(*info);
  auto again = identify::decode(once);
  check(again.has_value());
  check(identify::encode(*again) == once);
  check(again->protocols == info->protocols && again->agentVersion == info->agentVersion &&
        again->protocolVersion == info->protocolVersion &&
        again->listenAddrs.size() == info->listenAddrs.size() &&
        again->observedAddr.has_value() == info->observedAddr.has_value() &&
        again->publicKey.has_value() == info->publicKey.has_value());
  if (info->publicKey) check(*again->publicKey == *info->publicKey);
  return 0;
}
