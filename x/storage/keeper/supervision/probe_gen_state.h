#pragma once
// The stored state of an epoch's retrieval probe generation (0x68): compact JSON with every key
// present in a fixed order, unsigned values exact up to 2^64 - 1.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::storage {

struct ProbeGenState {
  std::string epochId;
  uint64_t epochIndex = 0;
  uint64_t seed = 0;
  uint64_t total = 0;    // receipt ordinals handed out before the state started
  int64_t count = 0;     // probes wanted
  int64_t attempts = 0;  // draw attempts allowed
  int64_t cursor = 0;    // draw attempts made
  int64_t created = 0;   // probes made
  bool operator==(const ProbeGenState&) const = default;

  bool finished() const { return created >= count || cursor >= attempts || total == 0; }
};

std::string encodeProbeGenState(const ProbeGenState& state);

// Missing keys (or nulls) read as zero and unknown keys are ignored; a value of the wrong type
// or a document that does not parse is "probe generation state: <decoder error>".
Result<ProbeGenState> decodeProbeGenState(std::string_view json);

}  // namespace korvel::storage
