#pragma once
// URL escapes for the paths and query values the clients build.

#include <string>
#include <string_view>

namespace korvel {

// A path segment: unreserved characters and "$&+=:@" stay, the rest is %XX.
std::string pathEscape(std::string_view s);
// A query component: unreserved characters stay, a blank is "+", the rest is %XX.
std::string queryEscape(std::string_view s);

}  // namespace korvel
