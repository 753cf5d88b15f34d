#pragma once
// Operating-system failures as error values: "open /x/y: no such file or directory"
// (operation, path, the system's text for errno in lower case). The errno stays attached
// so callers can tell "does not exist" and the like apart from other failures.

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel {

struct OsErrorDetail : ErrorDetail {
  std::string op;
  std::string path;
  int code = 0;  // errno
  OsErrorDetail(std::string o, std::string p, int c)
      : op(std::move(o)), path(std::move(p)), code(c) {}
};

// The system's text for an errno value, first letter in lower case ("no space left on device").
std::string errnoText(int code);

// "op path: text", carrying an OsErrorDetail.
Error osError(std::string_view op, std::string_view path, int code);

// The errno behind err (through wrapping), or 0.
int osErrorCode(const Error& err);
bool isNotExist(const Error& err);
bool isExist(const Error& err);

}  // namespace korvel
