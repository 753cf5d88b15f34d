#pragma once
// Registered errors of the chain: each module registers its table once at start under its
// codespace. A failed message reports the codespace, code and text of its error; a failed query
// reports the gRPC status code registered with it.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/error.h"

namespace korvel::chain {

inline constexpr uint32_t kGrpcOk = 0;
inline constexpr uint32_t kGrpcUnknown = 2;
inline constexpr uint32_t kGrpcInvalidArgument = 3;
inline constexpr uint32_t kGrpcNotFound = 5;
inline constexpr uint32_t kGrpcFailedPrecondition = 9;
inline constexpr uint32_t kGrpcUnimplemented = 12;
inline constexpr uint32_t kGrpcInternal = 13;
inline constexpr uint32_t kGrpcUnauthenticated = 16;

// Registers (codespace, code) once for the process and returns the error. A second
// registration of the same pair, or code 0 (success in results), is a start-up fault and
// throws std::logic_error. The texts are copied; the returned views stay valid for good.
RegisteredError registerError(std::string_view codespace, uint32_t code, std::string_view text,
                              uint32_t grpcCode = kGrpcUnknown);

// "detail: registered text", keeping the registered identity.
inline Error wrap(const RegisteredError& r, std::string_view detail) {
  return wrapRegistered(r, detail);
}
template <class... Args>
Error wrapf(const RegisteredError& r, fmt::format_string<Args...> f, Args&&... args) {
  return wrapRegistered(r, fmt::format(f, std::forward<Args>(args)...));
}

// How an error travels in a transaction or query result.
struct ResultCode {
  std::string codespace;
  uint32_t code = 0;
  uint32_t grpcCode = kGrpcOk;
  std::string log;
};
// Registered errors keep their identity; any other error is internal ("undefined", 1).
ResultCode resultCodeOf(const Error& err);

// The framework's own errors.
inline const RegisteredError kErrTxDecode = registerError("sdk", 2, "tx parse error", 3);
inline const RegisteredError kErrUnauthorized = registerError("sdk", 4, "unauthorized", 16);
inline const RegisteredError kErrInsufficientFunds =
    registerError("sdk", 5, "insufficient funds", 9);
inline const RegisteredError kErrUnknownRequest = registerError("sdk", 6, "unknown request", 3);
inline const RegisteredError kErrInvalidAddress = registerError("sdk", 7, "invalid address", 3);
inline const RegisteredError kErrInvalidCoins = registerError("sdk", 10, "invalid coins", 3);
inline const RegisteredError kErrInsufficientFee = registerError("sdk", 13, "insufficient fee", 3);
inline const RegisteredError kErrInvalidRequest = registerError("sdk", 18, "invalid request", 3);
inline const RegisteredError kErrInvalidType = registerError("sdk", 29, "invalid type", 3);
inline const RegisteredError kErrNotFound = registerError("sdk", 38, "not found", 5);
// A service method whose handler this build does not have yet.
inline const RegisteredError kErrNotImplemented =
    registerError("sdk", 37, "not implemented", kGrpcUnimplemented);
// A message ran a chain of nested messages deeper than the router allows.
inline const RegisteredError kErrNestingTooDeep =
    registerError("sdk", 41, "message nesting too deep", 3);
inline const RegisteredError kErrInternal = registerError("undefined", 1, "internal", 13);
// A message that aborted (amount overflow or another thrown fault).
inline const RegisteredError kErrPanic = registerError("undefined", 111222, "panic", 13);

}  // namespace korvel::chain
