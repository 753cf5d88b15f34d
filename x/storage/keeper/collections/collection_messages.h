/*
 * Offers three handlers that keep no state of their own: each takes the keeper, the context and a
 * message, and returns a response or the first error met.
 */
#pragma once
// The Collections message service: creating collections, appending records that point at the
// signer's finalized intents, and removing records without children. The …As twins do the same
// for the host application.

#include "chain/context.h"
#include "korvel/storage/v1/collections.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Limits count bytes, not characters: a name of three-byte UTF-8 characters has room for 42 of
// them (126 bytes), since 43 would need 129.
inline constexpr size_t kMaxCollectionNameBytes = 128;
inline constexpr size_t kMaxCollectionDescriptionBytes = 4096;
inline constexpr size_t kMaxRecordKindBytes = 64;
inline constexpr size_t kMaxRecordKeyBytes = 512;
inline constexpr size_t kMaxRecordManifestRootBytes = 128;

// Needs a non-empty name and charges the collection_create fee.
Result<v1::MsgCreateCollectionResponse> CreateCollection(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgCreateCollection& msg);
// The intent must also have active storage. Charges the append_record fee; the parent is optional.
Result<v1::MsgAppendRecordResponse> AppendRecord(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgAppendRecord& msg);
// Charges no service fee.
Result<v1::MsgRemoveRecordResponse> RemoveRecord(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgRemoveRecord& msg);

// The twins call the handlers above, so fees, checks and events are the same and a change there
// reaches both.
Result<v1::MsgCreateCollectionResponse> CreateCollectionAs(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           const v1::MsgCreateCollection& msg);
Result<v1::MsgAppendRecordResponse> AppendRecordAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgAppendRecord& msg);
Result<v1::MsgRemoveRecordResponse> RemoveRecordAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgRemoveRecord& msg);

}  // namespace korvel::storage
