/*
 * Builds and searches chains of errors linked through cause_. Wrapping makes an outer error with
 * new text and no code of its own, so identity is found by walking inward.
 */
#include "util/error.h"

namespace korvel {

const ErrorCode* Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return &*e->code_;
  }
  return nullptr;
}

// Looks beyond the first code it meets, unlike code(): when one registered error wraps another,
// both match here.
bool Error::is(const ErrorCode& c) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ && *e->code_ == c) return true;
  }
  return false;
}

bool Error::is(const RegisteredError& r) const { return is(r.identity()); }

Error wrap(Error inner, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + inner.text_.size());
  text.append(context).append(": ").append(inner.text_);
  // The text is complete before inner is moved from, since it copies inner.text_.
  return wrapWith(std::move(inner), std::move(text));
}

Error wrapWith(Error inner, std::string text) {
  Error outer(std::move(text));
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

Error wrapRegistered(const RegisteredError& r, std::string_view detail) {
  std::string text;
  text.append(detail).append(": ").append(r.text);
  return wrapWith(Error::of(r), std::move(text));
}

}  // namespace korvel
