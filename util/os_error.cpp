#include "util/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace korvel {

std::string errnoText(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // "No such file" -> "no such file", but keep acronyms such as "RFS specific error".
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error osError(std::string_view op, std::string_view path, int code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(errnoText(code));
  return Error::typed(std::move(text), OsErrorDetail(std::string(op), std::string(path), code));
}

int osErrorCode(const Error& err) {
  const auto* d = err.find<OsErrorDetail>();
  return d == nullptr ? 0 : d->code;
}

bool isNotExist(const Error& err) { return osErrorCode(err) == ENOENT; }
bool isExist(const Error& err) { return osErrorCode(err) == EEXIST; }

}  // namespace korvel
