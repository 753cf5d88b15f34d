/*
 * Encodes the record, parses the bytes into a fresh message of the same runtime type and emits
 * that copy, leaving the caller's record as it was.
 */
#include "x/storage/keeper/core/typed_events.h"

#include <memory>

#include "x/storage/types/record_codec.h"

namespace korvel::storage {

Result<void> emitTypedEvent(const chain::Context& ctx, const google::protobuf::Message& record) {
  Bytes data = encodeRecord(record);
  std::unique_ptr<google::protobuf::Message> written(record.New());
  if (!written->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return failf("encode event {}", record.GetDescriptor()->full_name());
  }
  return ctx.events().emitTyped(*written);
}

}  // namespace korvel::storage
