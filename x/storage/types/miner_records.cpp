/*
 * Turns seeds into unpadded hex and epoch indexes into decimal: 255 gives "ff" and "epoch_255".
 */
#include "x/storage/types/miner_records.h"

#include <fmt/format.h>

namespace korvel::storage {

std::string ChallengeSeedText(uint64_t seed) { return fmt::format("{:x}", seed); }

std::string EpochID(uint64_t index) { return fmt::format("epoch_{}", index); }

}  // namespace korvel::storage
