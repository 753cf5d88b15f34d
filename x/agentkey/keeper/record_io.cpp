/*
 * Serializes a record and proves that the bytes decode before handing them out.
 */
#include "x/agentkey/keeper/record_io.h"

namespace korvel::agentkey {

Result<Bytes> encodedRecord(const google::protobuf::Message& record) {
  Bytes bytes = chain::marshal(record);
  // New() creates an empty message of the record's concrete type, which the base reference alone
  // does not name.
  std::unique_ptr<google::protobuf::Message> check(record.New());
  if (!chain::unmarshal(bytes, *check)) {
    return failf("encode {}: the record does not decode", record.GetTypeName());
  }
  return bytes;
}

}  // namespace korvel::agentkey
