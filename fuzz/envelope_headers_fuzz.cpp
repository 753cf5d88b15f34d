// The upload authorization headers and envelope as they arrive from outside: any bytes must
// give a value or a refusal, and what is accepted must survive a round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "uploadauth/envelope.h"
#include "uploadauth/ids.h"
#include "uploadauth/typed_data.h"
#include "util/hex.h"

using namespace korvel;
using namespace korvel::uploadauth;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fields split at line feeds: header values first, names taken from the rest when present.
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t nl = in.find('\n', start);
    parts.emplace_back(in.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string(); };

  HeaderFields fields = {{std::string(kSignatureHeader), part(0)},
                         {std::string(kNonceHeader), part(1)},
                         {std::string(kExpiryHeader), part(2)}};
  if (parts.size() > 3) fields.emplace_back(part(3), part(4));
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

  auto headers = ParseHeaders(fields, now);
  auto env = EnvelopeFromHeaders(fields, now);
  check(headers.has_value() == env.has_value());
  if (env) {
    check(env->Signature.size() == 132);
    check(env->Validate(now).has_value());
    auto again = env->Headers();
    check(again.has_value());
    check(again->Signature == headers->Signature);
    check(again->Nonce == headers->Nonce && again->Expiry == headers->Expiry);
    // A signature that parses always gets an answer from recovery, never a crash.
    (void)Recover(1, headers->Signature, UploadMessage{});
  }

  if (auto sig = decodeSignature(in)) check(hexEncode(*sig).size() == 130);
  if (auto id = ParseIntentID(in)) check(ParseShardHash("0x" + hexEncode(*id)).value() == *id);
  (void)ParseShardHash(in);
  (void)checkExpiryWindow(headers ? headers->Expiry : size, now);

  const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) {
    if (auto e = envelopeFromJson(doc)) {
      JsonWriter w;
      writeEnvelopeJson(w, *e);
      auto back = envelopeFromJson(nlohmann::json::parse(w.take()));
      check(back.has_value() && back->Signature == e->Signature && back->Nonce == e->Nonce &&
            back->Expiry == e->Expiry);
      (void)e->Validate(now);
    }
  }
  return 0;
}
