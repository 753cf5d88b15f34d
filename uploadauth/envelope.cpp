/*
 * Reads an upload authorization from HTTP headers or JSON and checks its form and lifetime. The
 * header path finds each field, trims it, decodes the signature and the two decimal numbers, then
 * tests the expiry against the time passed in. The JSON path checks member types alone, leaving
 * signature text and lifetime to Validate. Fixed refusals carry a typed kind beside their text, so
 * callers can recognise them inside wrapped errors, while JSON type errors are plain text.
 */
#include "uploadauth/envelope.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "util/hex.h"
#include "util/trim.h"

namespace korvel::uploadauth {

namespace {

std::string_view failureText(AuthFailure kind) {
  switch (kind) {
    case AuthFailure::kSignatureMissing:
      return "upload signature header is missing";
    case AuthFailure::kNonceMissing:
      return "upload nonce header is missing";
    case AuthFailure::kExpiryMissing:
      return "upload expiry header is missing";
    case AuthFailure::kMalformed:
      return "upload authorization header is malformed";
    case AuthFailure::kExpired:
      return "upload authorization has expired";
    case AuthFailure::kTooFarAhead:
      return "upload authorization expires too far in the future";
  }
  // Reached just for a value outside the enum. Leaving out a default case lets compilers warn when
  // a new enumerator has no text.
  return "upload authorization header is malformed";
}



// Folds ASCII letters by hand, so the result does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits only: no sign, no blanks, no separators; overflow refused.
std::optional<uint64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, the digit 5 gives exactly the 64-bit maximum and passes; for the digit
    // 6 the bound drops to 1844674407370955160, so it is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<uint64_t> numberHeader(const HeaderFields& fields, std::string_view name,
                              AuthFailure missing) {
  auto raw = headerValue(fields, name);
  // An absent header and a blank one both end as an empty view and get the caller's "missing"
  // kind; other bad text is malformed.
  const std::string_view value = raw ? trimAsciiSpace(*raw) : std::string_view{};
  if (value.empty()) return fail(authError(missing));
  auto n = parseDecimal(value);
  if (!n) return fail(authError(AuthFailure::kMalformed));
  return *n;
}

Result<uint64_t> jsonUnsigned(const nlohmann::json& value, std::string_view name) {
  auto it = value.find(name);
  if (it == value.end() || it->is_null()) return uint64_t{0};
  // The JSON parser stores 5 as unsigned, -1 as signed and 1.5 as floating point, so this one test
  // refuses the last two. A value built in code from a signed int is refused as well, even when
  // positive.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  return failf("upload authorization member {} must be an unsigned integer", name);
}

}  // namespace

Error authError(AuthFailure kind) {
  return Error::typed(std::string(failureText(kind)), AuthFailureDetail(kind));
}

bool isAuthFailure(const Error& err, AuthFailure kind) {
  // find() gives the nearest detail at or below an error, so asking at every link of the
  // chain sees each detail once.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const auto* d = e->find<AuthFailureDetail>();
    // No detail here means none further down, so the walk can stop. A detail of another kind lets
    // it go on to the cause.
    if (d == nullptr) return false;
    if (d->kind == kind) return true;
  }
  return false;
}

// The view points into fields, so it must not outlive them or a change to them.
std::optional<std::string_view> headerValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (equalFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Result<RecoverableSignature> decodeSignature(std::string_view text) {
  std::string_view s = trimAsciiSpace(text);
  // The order matters: "0x0X" loses both prefixes, while "0X0x" loses the first alone and then
  // fails the length test at 132 characters.
  if (s.starts_with("0x")) s.remove_prefix(2);
  if (s.starts_with("0X")) s.remove_prefix(2);
  // 130 digits make 65 bytes. This check also keeps the index 2 * i + 1, at most 129, inside the
  // text.
  if (s.size() != 130) return fail(authError(AuthFailure::kMalformed));
  RecoverableSignature out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(s[2 * i]);
    const int lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(authError(AuthFailure::kMalformed));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<void> checkExpiryWindow(uint64_t expiry, std::chrono::system_clock::time_point now) {
  // Rounds down to a whole second. At t = 100, an expiry of 100 is expired, 101 to 1000 pass and
  // 1001 is too far ahead.
  const int64_t t = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Read as a signed number: 2^63 and above are negative, so expired.
  const int64_t e = static_cast<int64_t>(expiry);
  if (e <= t) return fail(authError(AuthFailure::kExpired));
  // The first test keeps t + kMaxLifetimeSeconds from overflowing. Where it fails, no int64 expiry
  // can lie more than 900 seconds ahead, so nothing is missed.
  if (t <= std::numeric_limits<int64_t>::max() - kMaxLifetimeSeconds &&
      e > t + kMaxLifetimeSeconds) {
    return fail(authError(AuthFailure::kTooFarAhead));
  }
  return {};
}

// Inside Envelope the name Headers means this method, so the struct needs its namespace in front.
Result<uploadauth::Headers> Envelope::Headers() const {
  auto sig = decodeSignature(Signature);
  if (!sig) return fail(sig.error());
  return uploadauth::Headers{*sig, Nonce, Expiry};
}

// Form comes before time, so an envelope both malformed and expired reports malformed. Who signed
// is not looked at.
Result<void> Envelope::Validate(std::chrono::system_clock::time_point now) const {
  auto h = Headers();
  if (!h) return fail(h.error());
  return checkExpiryWindow(Expiry, now);
}

Result<uploadauth::Headers> ParseHeaders(const HeaderFields& fields,
                                         std::chrono::system_clock::time_point now) {
  uploadauth::Headers out;
  auto rawSig = headerValue(fields, kSignatureHeader);
  const std::string_view sigText = rawSig ? trimAsciiSpace(*rawSig) : std::string_view{};
  // Tested before decoding, which would call a blank header malformed instead of missing.
  if (sigText.empty()) return fail(authError(AuthFailure::kSignatureMissing));
  auto sig = decodeSignature(sigText);
  if (!sig) return fail(sig.error());
  out.Signature = *sig;

  auto nonce = numberHeader(fields, kNonceHeader, AuthFailure::kNonceMissing);
  if (!nonce) return fail(nonce.error());
  out.Nonce = *nonce;
  auto expiry = numberHeader(fields, kExpiryHeader, AuthFailure::kExpiryMissing);
  if (!expiry) return fail(expiry.error());
  out.Expiry = *expiry;

  if (auto w = checkExpiryWindow(out.Expiry, now); !w) return fail(w.error());
  return out;
}

Result<Envelope> EnvelopeFromHeaders(const HeaderFields& fields,
                                     std::chrono::system_clock::time_point now) {
  auto h = ParseHeaders(fields, now);
  if (!h) return fail(h.error());
  // Encoding the decoded bytes again gives one spelling, whatever prefix, letter case or blanks
  // the header had.
  return Envelope{"0x" + hexEncode(h->Signature), h->Nonce, h->Expiry};
}

Result<Envelope> envelopeFromJson(const nlohmann::json& value) {
  if (!value.is_object()) return fail("upload authorization must be a JSON object");
  Envelope out;
  // A missing signature passes here; Validate later refuses it as malformed.
  if (auto it = value.find("signature"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return fail("upload authorization member signature must be a string");
    out.Signature = it->get<std::string>();
  }
  auto nonce = jsonUnsigned(value, "nonce");
  if (!nonce) return fail(nonce.error());
  out.Nonce = *nonce;
  auto expiry = jsonUnsigned(value, "expiry");
  if (!expiry) return fail(expiry.error());
  out.Expiry = *expiry;
  return out;
}

void writeEnvelopeJson(JsonWriter& out, const Envelope& envelope) {
  out.beginObject()
      .key("signature")
      .string(envelope.Signature)
      .key("nonce")
      .uint64(envelope.Nonce)
      .key("expiry")
      .uint64(envelope.Expiry)
      .endObject();
}

}  // namespace korvel::uploadauth
