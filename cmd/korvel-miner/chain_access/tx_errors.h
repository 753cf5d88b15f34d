#pragma once
// The transaction client's typed rejection and the error classifiers its retry rules, and the
// start-up retry, read.

#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "util/error.h"

namespace korvel::miner {

// A broadcast that the chain answered with a non-zero code.
struct BroadcastRejection : ErrorDetail {
  std::string hash;
  uint32_t code = 0;
  std::string log;
};

// "broadcast rejected (tx=%s code=%d): %s", or without ": %s" when the log is empty.
Error broadcastRejection(std::string hash, uint32_t code, std::string log);

// The sequence-mismatch pattern, compiled once: "expected ([0-9]+), got".
const std::regex& sequenceMismatchPattern();

// Code 11 rejections, or "out of gas" in the text (any case).
bool isOutOfGasReport(const Error& err);

// Transport and gateway failures worth another attempt. Never a chain rejection. URLs inside
// the text are not read, so a host or port that happens to spell "503" or "eof" cannot make a
// refusal look transient.
bool isTransientTxError(const Error& err);

// The account sequence the chain expected, when the text names one.
std::optional<uint64_t> expectedSequenceFromError(const Error& err);

}  // namespace korvel::miner
