#pragma once

#include <cstdint>

namespace korvel::storage {

// The most records an unfiltered storage query collects or examines before it refuses or
// reports truncation, so one query's work and answer stay bounded.
inline constexpr uint32_t kQueryScanLimit = 5000;

}  // namespace korvel::storage
