#pragma once
// The upload authorization envelope: a signature with its nonce and expiry, carried as three
// HTTP headers or as the "auth" member of an upload document, and the checks of its form and
// lifetime. The signature itself is checked against a message with Recover (typed_data.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "crypto/secp256k1.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace korvel::uploadauth {

inline constexpr std::string_view kSignatureHeader = "X-Korvel-Upload-Signature";
inline constexpr std::string_view kNonceHeader = "X-Korvel-Upload-Nonce";
inline constexpr std::string_view kExpiryHeader = "X-Korvel-Upload-Expiry";

// An envelope lives at most this long ahead of the current second.
inline constexpr int64_t kMaxLifetimeSeconds = 900;

// The fixed refusals, which callers may tell apart with isAuthFailure.
enum class AuthFailure {
  kSignatureMissing,  // "upload signature header is missing"
  kNonceMissing,      // "upload nonce header is missing"
  kExpiryMissing,     // "upload expiry header is missing"
  kMalformed,         // "upload authorization header is malformed"
  kExpired,           // "upload authorization has expired"
  kTooFarAhead,       // "upload authorization expires too far in the future"
};

struct AuthFailureDetail : ErrorDetail {
  AuthFailure kind;
  explicit AuthFailureDetail(AuthFailure k) : kind(k) {}
};

Error authError(AuthFailure kind);
// Is err, or an error it wraps, this refusal?
bool isAuthFailure(const Error& err, AuthFailure kind);

// A request's header fields in arrival order; names compare without regard to case.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;
// The first value of name, or none.
std::optional<std::string_view> headerValue(const HeaderFields& fields, std::string_view name);

// A decoded envelope.
struct Headers {
  RecoverableSignature Signature{};  // r ‖ s ‖ v as sent (v not normalised)
  uint64_t Nonce = 0;
  uint64_t Expiry = 0;
};

struct Envelope {
  std::string Signature;  // written as "0x" + 130 lower-case hex digits
  uint64_t Nonce = 0;
  uint64_t Expiry = 0;  // Unix seconds

  // The signature text decoded; nonce and expiry copied. No time check.
  Result<uploadauth::Headers> Headers() const;
  // Form and lifetime only.
  Result<void> Validate(std::chrono::system_clock::time_point now) const;
};

// The lifetime rule: expired at or before the current whole second, refused beyond 900 s
// ahead; an expiry of 2^63 or more counts as expired.
Result<void> checkExpiryWindow(uint64_t expiry, std::chrono::system_clock::time_point now);

// The three headers, in order signature, nonce, expiry, then the lifetime rule.
Result<uploadauth::Headers> ParseHeaders(const HeaderFields& fields,
                                         std::chrono::system_clock::time_point now);
Result<Envelope> EnvelopeFromHeaders(const HeaderFields& fields,
                                     std::chrono::system_clock::time_point now);

// Signature text to its 65 bytes: blanks trimmed, one "0x" then one "0X" removed, hex.
Result<RecoverableSignature> decodeSignature(std::string_view text);

// The JSON form {"signature", "nonce", "expiry"}. Absent or null members stay zero; members of
// the wrong type, negative or fractional numbers are refused.
Result<Envelope> envelopeFromJson(const nlohmann::json& value);
void writeEnvelopeJson(JsonWriter& out, const Envelope& envelope);

}  // namespace korvel::uploadauth
