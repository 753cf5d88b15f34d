#pragma once
// Text intents: an intent may declare its file plain text, and an ordinary intent may name an
// earlier text intent of the same owner as its description. These rules run when an intent is
// created; they write nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr std::string_view kTextPlain = "text/plain";
inline constexpr int64_t kMaxTextIntentBytes = 131072;

// What the new intent stores in content_type and description_intent_id.
struct TextIntentFields {
  std::string contentType;
  std::string descriptionIntentId;
  bool operator==(const TextIntentFields&) const = default;
};

// The normalised content type and the trimmed description id, or the first rule that fails
// (1101, or 1102 for a description intent that is not stored). creator is the signer's bech32
// text, compared byte for byte with the described intent's owner.
Result<TextIntentFields> validateTextIntent(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::MsgCreateIntent& msg,
                                            std::string_view creator);

}  // namespace korvel::storage
