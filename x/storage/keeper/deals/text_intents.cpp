/*
 * Checks the text-related fields of a new intent and returns them in the form to be stored,
 * reading the keeper at most once and only when a description is named. The content type and the
 * size of the new file are judged first, then the described intent by existence, owner, type, size
 * and chaining. The first failing rule decides the error, so reordering the checks changes what
 * callers see.
 */
#include "x/storage/keeper/deals/text_intents.h"

#include "chain/errors.h"
#include "util/quote.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"

namespace korvel::storage {

Result<TextIntentFields> validateTextIntent(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::MsgCreateIntent& msg,
                                            std::string_view creator) {
  auto contentType = NormalizeContentType(msg.content_type());
  if (!contentType) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "unsupported content_type {}: only {} is interpreted (optional ; "
                             "charset=utf-8 suffix allowed)",
                             quote(msg.content_type()), kTextPlain));
  }
  // Worked out before contentType is moved into the result. The size limit holds for text only and
  // is inclusive: 131072 bytes pass, 131073 do not.
  const bool isText = *contentType == kTextPlain;
  if (isText && msg.file_size() > kMaxTextIntentBytes) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "text intent is {} bytes, above the {}-byte limit for {}",
                             msg.file_size(), kMaxTextIntentBytes, kTextPlain));
  }

  // A description id made of blanks alone trims to empty and means no description.
  const std::string descriptionId(trimSpace(msg.description_intent_id()));
  if (descriptionId.empty()) return TextIntentFields{std::move(*contentType), {}};
  if (isText) {
    return fail(
        chain::wrap(ErrInvalidRequest, "a text intent cannot carry a description of its own"));
  }

  const std::string q = quote(descriptionId);
  // The described intent's status is not checked, so an expired one is still accepted.
  auto described = keeper.GetIntent(ctx, descriptionId);
  if (!described) return fail(chain::wrapf(ErrIntentNotFound, "description intent {}", q));
  if (described->user() != creator) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "description intent {} belongs to another account", q));
  }
  if (described->content_type() != kTextPlain) {
    return fail(chain::wrapf(ErrInvalidRequest, "description intent {} is not {}", q, kTextPlain));
  }
  if (described->file_size() > kMaxTextIntentBytes) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "description intent {} is {} bytes, above the {}-byte limit", q,
                             described->file_size(), kMaxTextIntentBytes));
  }
  // A description must not have one itself, which keeps the link one level deep and rules out
  // cycles.
  if (!described->description_intent_id().empty()) {
    return fail(chain::wrapf(
        ErrInvalidRequest,
        "description intent {} already describes another intent; descriptions cannot chain", q));
  }
  return TextIntentFields{std::move(*contentType), descriptionId};
}

}  // namespace korvel::storage
