#pragma once
// A miner's signed confirmation that it deleted a shard, relayed to the chain by a third party.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::legacysign {

// {"action":"complete_delete","chain_id":…,"miner_address":…,"nonce":…,"public_key":…,
// "task_id":…,"version":…}, version left out when zero.
std::string completeDeletePayload(std::string_view taskId, std::string_view minerAddress,
                                  std::string_view publicKey, std::string_view chainId,
                                  uint64_t nonce, int64_t version);

// The signature over the payload of these fields must come from minerAddress: raw mode for a
// version of 0 or less, personal-sign above.
Result<void> VerifyCompleteDelete(std::string_view taskId, std::string_view minerAddress,
                                  std::string_view publicKey, std::string_view chainId,
                                  uint64_t nonce, int64_t version, std::string_view signature);

}  // namespace korvel::legacysign
