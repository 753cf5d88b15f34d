/*
 * Keeps one process-wide table of errors keyed by codespace and code, and turns an Error into the
 * codes and log text of a result. Registration runs under a mutex and hands out views into the
 * table, whose entries are not erased here.
 */
#include "chain/errors.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace korvel::chain {

namespace {

struct Stored {
  std::string codespace;
  std::string text;
  uint32_t grpcCode = 0;
};

struct Registry {
  std::mutex mu;
  // Node-based, so the stored texts never move.
  std::map<std::pair<std::string, uint32_t>, Stored> errors;
};

Registry& registry() {
  // Built on first call, so registrations made while other globals initialize find a ready table.
  static Registry r;
  return r;
}

RegisteredError view(const std::pair<const std::pair<std::string, uint32_t>, Stored>& e) {
  return RegisteredError{e.second.codespace, e.first.second, e.second.grpcCode, e.second.text};
}

}  // namespace

RegisteredError registerError(std::string_view codespace, uint32_t code, std::string_view text,
                              uint32_t grpcCode) {
  if (code == 0) {
    throw std::logic_error(fmt::format("error code 0 is reserved (codespace {})", codespace));
  }
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // try_emplace leaves an existing entry alone, so the message below quotes the text registered
  // first.
  auto [it, added] = r.errors.try_emplace(
      {std::string(codespace), code}, Stored{std::string(codespace), std::string(text), grpcCode});
  if (!added) {
    throw std::logic_error(
        fmt::format("error with code {} is already registered in codespace {}: \"{}\"", code,
                    codespace, it->second.text));
  }
  return view(*it);
}

ResultCode resultCodeOf(const Error& err) {
  if (const ErrorCode* c = err.code()) {
    // A gRPC code of 0 would read as success, so it is replaced by kGrpcUnknown.
    uint32_t grpc = c->grpcCode != 0 ? c->grpcCode : kGrpcUnknown;
    return ResultCode{c->codespace, c->code, grpc, err.text()};
  }
  return ResultCode{std::string(kErrInternal.codespace), kErrInternal.code, kGrpcUnknown,
                    err.text()};
}

}  // namespace korvel::chain
