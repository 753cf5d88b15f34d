#pragma once
// Whether a storage parameter set may be installed: one fixed list of rules applied in order to
// a normalised copy; the first rule that fails ends the check with its message.

#include <cstdint>
#include <string_view>

#include "korvel/storage/v1/params.pb.h"
#include "util/error.h"

namespace korvel::storage {

inline constexpr size_t kMaxGatewayEndpoints = 8;

// A plain error whose text is the failed rule's message; the caller's set is not changed. A set
// holding amount text that is not a 256-bit decimal is refused with the amount decoder's error.
Result<void> Validate(const v1::Params& params);

// The bound on a deal's duration: not negative, at most 3,153,600,000 seconds.
Result<void> ValidateDuration(int64_t durationSeconds);

// Whether text parses as an absolute URL (with the rules of the common URL parser) whose scheme
// is http or https, in any case, and whose host is not empty.
bool isAbsoluteHttpUrl(std::string_view text);

}  // namespace korvel::storage
