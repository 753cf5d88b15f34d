#pragma once
// A miner receipt read back from its JSON form (the upload answer), for checking it.

#include <string_view>

#include "legacysign/receipt.h"
#include "util/error.h"

namespace korvel::legacysign {

// The members MinerReceiptJson writes; absent ones stay empty or zero, members of the wrong
// type are an error.
Result<MinerReceipt> MinerReceiptFromJson(std::string_view json);

}  // namespace korvel::legacysign
