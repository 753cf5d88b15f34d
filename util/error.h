#pragma once
// Errors as values. An Error carries its full text, an optional registered identity
// (codespace, code, gRPC code), an optional typed detail, and the error it wraps.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvel {

// A registered error's identity. Two errors are the same registered error when their
// codespace and code match.
struct ErrorCode {
  std::string codespace;
  uint32_t code = 0;
  uint32_t grpcCode = 0;  // 0 = unset; the chain layer maps to gRPC codes
  bool operator==(const ErrorCode& o) const { return codespace == o.codespace && code == o.code; }
};

// A registered error as a module declares it, e.g. {"storage", 1101, 3, "invalid request"}.
struct RegisteredError {
  std::string_view codespace;
  uint32_t code = 0;
  uint32_t grpcCode = 0;
  std::string_view text;
  ErrorCode identity() const { return {std::string(codespace), code, grpcCode}; }
};

// Base of typed details (broadcast rejection, offset mismatch, ...). Callers find them with
// Error::find<T>(), which looks through wrapping.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, ErrorCode code) : text_(std::move(text)), code_(std::move(code)) {}

  // The registered error itself, with its own text.
  static Error of(const RegisteredError& r) { return Error(std::string(r.text), r.identity()); }

  // A typed error: text plus a detail a caller can ask for by type.
  template <class Detail>
  static Error typed(std::string text, Detail detail) {
    Error e(std::move(text));
    e.detail_ = std::make_shared<const Detail>(std::move(detail));
    return e;
  }

  const std::string& text() const { return text_; }
  const std::string& message() const { return text_; }

  // The registered identity of this error or of the nearest error it wraps.
  const ErrorCode* code() const;
  const Error* cause() const { return cause_.get(); }

  // Is this error, or any error it wraps, the given registered error?
  bool is(const RegisteredError& r) const;
  bool is(const ErrorCode& c) const;

  // The nearest typed detail of type T in the wrap chain, or null.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  friend Error wrap(Error inner, std::string_view context);
  friend Error wrapWith(Error inner, std::string text);
  friend Error wrapRegistered(const RegisteredError& r, std::string_view detail);

 private:
  std::string text_;
  std::optional<ErrorCode> code_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

// "context: inner text", keeping inner as the wrapped error.
Error wrap(Error inner, std::string_view context);
// Replaces the text entirely while keeping inner as the wrapped error.
Error wrapWith(Error inner, std::string text);
// A registered error with a detail: "detail: registered text", identity of r.
Error wrapRegistered(const RegisteredError& r, std::string_view detail);

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
Error wrapf(Error inner, fmt::format_string<Args...> f, Args&&... args) {
  return wrap(std::move(inner), fmt::format(f, std::forward<Args>(args)...));
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const RegisteredError& r) {
  return std::unexpected<Error>(Error::of(r));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace korvel
