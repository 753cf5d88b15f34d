#pragma once
// Times as RFC 3339 text in UTC, whole seconds: "2006-01-02T15:04:05Z".

#include <cstdint>
#include <string>

namespace korvel {

std::string rfc3339Utc(int64_t unixSeconds);

}  // namespace korvel
