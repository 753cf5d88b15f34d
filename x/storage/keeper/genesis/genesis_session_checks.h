#pragma once
// The upload-session part of the genesis document check.

#include <set>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "korvel/storage/v1/session.pb.h"
#include "util/error.h"

namespace korvel::storage {

using GenesisIdSet = std::set<std::string, std::less<>>;

// Checks each session in list order and answers the ids of all of them, or the first failure.
Result<GenesisIdSet> checkGenesisUploadSessions(
    const google::protobuf::RepeatedPtrField<v1::UploadSession>& sessions);

}  // namespace korvel::storage
