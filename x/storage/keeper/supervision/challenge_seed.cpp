/*
 * Both functions join their inputs with '|', hash the text with HashBytes and keep part of the hex
 * result, one as a 64-bit number and the other as a prefixed id.
 */
#include "x/storage/keeper/supervision/challenge_seed.h"

#include <fmt/format.h>

#include "x/storage/types/miner_records.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {

uint64_t mixSeed(uint64_t a, uint64_t b, std::string_view tag) {
  const std::string digest = HashBytes(std::string_view(fmt::format("{}|{}|{}", a, b, tag)));
  uint64_t out = 0;
  // Each character fills one byte: a digest starting "0a" gives 0x3061 after two rounds.
  for (size_t i = 0; i < 8; ++i) out = (out << 8) | static_cast<uint8_t>(digest[i]);
  return out;
}

std::string epochChallengeId(std::string_view epochId, const v1::MinerReceipt& receipt,
                             uint64_t slot) {
  const std::string text = fmt::format("{}|{}|{}|{}|{}", epochId, receipt.intent_id(),
                                       receipt.miner_address(), receipt.segment_index(), slot);
  return std::string(kStorageChallengePrefix) + HashBytes(std::string_view(text)).substr(0, 16);
}

}  // namespace korvel::storage
