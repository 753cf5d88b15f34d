#pragma once
// The structural check of a storage genesis document, made before anything of it is stored:
// ids present and unique, references to records of the same document, signs and sums of
// amounts, the text-intent rules, the single epoch mining budget and the form of upload
// sessions. It reads only the document.

#include "korvel/storage/v1/genesis.pb.h"
#include "util/error.h"

namespace korvel::storage {

// Success, or the first failing check's error.
Result<void> validateGenesisState(const v1::GenesisState& state);

}  // namespace korvel::storage
