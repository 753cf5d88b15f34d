#pragma once
// Typed storage events carry their record as the record codec writes it: absent amounts as
// "0", never-absent nested records present.

#include <google/protobuf/message.h>

#include "chain/context.h"
#include "util/error.h"

namespace korvel::storage {

Result<void> emitTypedEvent(const chain::Context& ctx, const google::protobuf::Message& record);

}  // namespace korvel::storage
