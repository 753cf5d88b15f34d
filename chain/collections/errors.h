#pragma once
// Errors of the typed collections.

#include "chain/errors.h"

namespace korvel::chain::collections {

// A get of a key that is not there.
inline const RegisteredError ErrNotFound =
    registerError("collections", 1, "collections: not found", kGrpcNotFound);
// A key or value that cannot be encoded or decoded with its codec.
inline const RegisteredError ErrEncoding =
    registerError("collections", 2, "collections: encoding error", kGrpcInternal);

}  // namespace korvel::chain::collections
