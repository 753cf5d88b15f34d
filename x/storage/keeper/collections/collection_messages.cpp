/*
 * Handles the three collection messages in a common order: parse the signer, check the fields,
 * check ownership and related records, then write and emit an event. Create and append charge
 * their service fee after those checks and before the first write, so a message refused by a check
 * costs no service fee. Records form trees through parent ids: append demands a parent in the same
 * collection, and remove refuses a record that still has children, so no parent id is left
 * pointing at nothing. Append and remove also refresh the collection's update time.
 */
#include "x/storage/keeper/collections/collection_messages.h"

#include <optional>

#include "chain/errors.h"
#include "x/storage/keeper/collections/collection_store.h"
#include "x/storage/keeper/core/signer.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"

namespace korvel::storage {
namespace {

Error invalid(std::string_view detail) { return chain::wrap(ErrInvalidRequest, detail); }

// Later entries of one key replace earlier ones; the stored list is sorted by key.
Result<std::vector<v1::MetadataEntry>> metadataOf(
    const google::protobuf::RepeatedPtrField<v1::MetadataEntry>& entries) {
  // Validation sees the merged table, so a repeated key counts once and a replaced value is not
  // checked. Entries a=1, b=2, a=3 are validated and stored as a=3, b=2.
  Metadata table;
  for (const v1::MetadataEntry& e : entries) table[e.key()] = e.value();
  if (auto r = ValidateMetadata(table); !r) return fail(r.error());
  return MetadataToEntries(table);
}

// The signer's own collection.
Result<v1::DataCollection> ownedCollection(const Keeper& keeper, const chain::Context& ctx,
                                           std::string_view signer, std::string_view id) {
  auto collection = GetCollection(keeper, ctx, id);
  if (!collection) return fail(chain::wrapf(ErrCollectionNotFound, "collection {}", id));
  // Compares address text with the text CreateCollection stored, not parsed addresses. Someone
  // else's collection gives ErrInvalidRequest, a missing one ErrCollectionNotFound.
  if (collection->user() != signer) return fail(invalid("collection user mismatch"));
  return std::move(*collection);
}

// Loads an intent that may be put in the collection. It must belong to the collection's user, whom
// ownedCollection has already matched to the signer, and it must pass two separate status tests: a
// finalized intent is still refused when its storage is not active.
Result<v1::Intent> indexableIntent(const Keeper& keeper, const chain::Context& ctx,
                                   const v1::DataCollection& collection,
                                   std::string_view intentId) {
  auto intent = keeper.GetIntent(ctx, intentId);
  if (!intent) return fail(chain::wrapf(ErrIntentNotFound, "intent {}", intentId));
  if (intent->user() != collection.user()) return fail(invalid("intent user mismatch"));
  if (intent->status() != kIntentFinalized) {
    return fail(chain::wrapf(ErrInvalidIntentState,
                             "intent must be finalized before indexing, got {}", intent->status()));
  }
  if (intent->storage_status() != kStorageActive) {
    return fail(chain::wrapf(ErrInvalidIntentState,
                             "intent storage is {}, only active storage can be indexed",
                             intent->storage_status()));
  }
  return std::move(*intent);
}

// Stops at the first text that fails, in the order kind, key, manifest root.
Result<void> checkRecordTexts(const v1::MsgAppendRecord& msg) {
  if (auto r = ValidateTextLen("record kind", msg.kind(), kMaxRecordKindBytes); !r) return r;
  if (auto r = ValidateTextLen("record key", msg.key(), kMaxRecordKeyBytes); !r) return r;
  return ValidateTextLen("record manifest root", msg.manifest_root(), kMaxRecordManifestRootBytes);
}

// An empty parent means a top-level record. Any other parent must exist in the same collection,
// because firstChild scans one collection alone: a child kept elsewhere would be missed, and its
// parent could be removed from under it.
Result<void> checkParent(const Keeper& keeper, const chain::Context& ctx,
                         const v1::MsgAppendRecord& msg) {
  if (msg.parent_record().empty()) return {};
  auto parent = GetRecord(keeper, ctx, msg.parent_record());
  if (!parent) {
    return fail(chain::wrapf(ErrRecordNotFound, "parent record {}", msg.parent_record()));
  }
  if (parent->collection_id() != msg.collection_id()) {
    return fail(invalid("parent record belongs to another collection"));
  }
  return {};
}

// Two records are the same entry when intent, kind, key and parent all match. One intent may thus
// appear twice under keys "a" and "b", while a different manifest root or metadata does not make a
// new entry. The scan grows with the size of the collection.
bool alreadyIndexed(const Keeper& keeper, const chain::Context& ctx,
                    const v1::MsgAppendRecord& msg) {
  bool found = false;
  IterateCollectionRecords(keeper, ctx, msg.collection_id(), [&](const v1::DataRecord& r) {
    // Assigned afresh for each record, so the scan has to end at the match; returning true stops
    // it before a later record can set this back to false.
    found = r.intent_id() == msg.intent_id() && r.kind() == msg.kind() && r.key() == msg.key() &&
            r.parent_record() == msg.parent_record();
    return found;
  });
  return found;
}

// The id of the first record whose parent is recordId.
std::optional<std::string> firstChild(const Keeper& keeper, const chain::Context& ctx,
                                      std::string_view collectionId, std::string_view recordId) {
  // Expects a non-empty recordId, which RemoveRecord has checked: an empty one would match a
  // top-level record, whose parent is empty too.
  std::optional<std::string> child;
  IterateCollectionRecords(keeper, ctx, collectionId, [&](const v1::DataRecord& r) {
    if (r.parent_record() == recordId) child = r.record_id();
    return child.has_value();
  });
  return child;
}

// Writes back the whole collection the caller loaded, not just the time, so that copy must still
// be current. Block time is used because each node has to store the same value.
Result<void> touch(const Keeper& keeper, const chain::Context& ctx,
                   v1::DataCollection& collection) {
  collection.set_updated_at_unix(ctx.blockTimeUnix());
  return SetCollection(keeper, ctx, collection);
}

}  // namespace

Result<v1::MsgCreateCollectionResponse> CreateCollection(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgCreateCollection& msg) {
  auto signer = parseSigner(msg.signer());
  if (!signer) return fail(signer.error());
  if (msg.name().empty()) return fail(invalid("collection name is required"));
  if (auto r = ValidateTextLen("collection name", msg.name(), kMaxCollectionNameBytes); !r) {
    return fail(r.error());
  }
  if (auto r = ValidateTextLen("collection description", msg.description(),
                               kMaxCollectionDescriptionBytes);
      !r) {
    return fail(r.error());
  }
  auto metadata = metadataOf(msg.metadata());
  if (!metadata) return fail(metadata.error());
  // The price comes from the current params, and the charge is the last step that can refuse the
  // message before anything is stored.
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  if (auto r = keeper.chargeServiceFee(ctx, *signer,
                                       amountOf(params->service_fees().collection_create()));
      !r) {
    return fail(r.error());
  }

  v1::DataCollection collection;
  // Asked for after the fee is paid, so a refused message never gets as far as taking an id.
  collection.set_collection_id(NextCollectionID(keeper, ctx, msg.signer(), msg.name()));
  collection.set_user(msg.signer());
  collection.set_name(msg.name());
  collection.set_description(msg.description());
  for (auto& e : *metadata) *collection.add_metadata() = std::move(e);
  // Both times start equal; touch later moves the update time alone.
  collection.set_created_at_unix(ctx.blockTimeUnix());
  collection.set_updated_at_unix(ctx.blockTimeUnix());
  if (auto r = SetCollection(keeper, ctx, collection); !r) return fail(r.error());
  // Has to come before the collection is moved into the response, since it reads the id and user
  // from it.
  ctx.events().emit("korvel.storage.create_collection",
                    {{"collection_id", collection.collection_id()}, {"user", collection.user()}});
  v1::MsgCreateCollectionResponse resp;
  *resp.mutable_collection() = std::move(collection);
  return resp;
}

Result<v1::MsgAppendRecordResponse> AppendRecord(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgAppendRecord& msg) {
  auto signer = parseSigner(msg.signer());
  if (!signer) return fail(signer.error());
  if (msg.collection_id().empty()) return fail(invalid("collection is required"));
  if (msg.intent_id().empty()) return fail(invalid("intent is required"));
  // The collection comes first because the intent's owner is compared with the collection's user.
  auto collection = ownedCollection(keeper, ctx, msg.signer(), msg.collection_id());
  if (!collection) return fail(collection.error());
  auto intent = indexableIntent(keeper, ctx, *collection, msg.intent_id());
  if (!intent) return fail(intent.error());
  if (auto r = checkRecordTexts(msg); !r) return fail(r.error());
  auto metadata = metadataOf(msg.metadata());
  if (!metadata) return fail(metadata.error());
  if (auto r = checkParent(keeper, ctx, msg); !r) return fail(r.error());
  // This scan of the collection waits until the cheaper checks have passed, and still comes before
  // the fee so that a duplicate is not charged.
  if (alreadyIndexed(keeper, ctx, msg)) {
    return fail(chain::wrapf(ErrInvalidRequest, "intent {} is already in collection {}",
                             msg.intent_id(), msg.collection_id()));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  if (auto r =
          keeper.chargeServiceFee(ctx, *signer, amountOf(params->service_fees().append_record()));
      !r) {
    return fail(r.error());
  }

  v1::DataRecord record;
  record.set_record_id(NextRecordID(keeper, ctx, msg.collection_id(), msg.intent_id()));
  record.set_collection_id(msg.collection_id());
  record.set_user(collection->user());
  record.set_intent_id(intent->intent_id());
  // An intent without a deal id stands in for its own deal: intent "i1" with an empty deal id is
  // recorded under deal "i1", with deal id "d7" under "d7".
  record.set_deal_id(intent->deal_id().empty() ? intent->intent_id() : intent->deal_id());
  record.set_parent_record(msg.parent_record());
  record.set_kind(msg.kind());
  record.set_key(msg.key());
  // The file root is copied from the intent, while the manifest root is the text the signer sent.
  // Both are fixed at append time, as no handler here edits a record.
  record.set_file_root(intent->file_root());
  record.set_manifest_root(msg.manifest_root());
  for (auto& e : *metadata) *record.add_metadata() = std::move(e);
  record.set_created_at_unix(ctx.blockTimeUnix());
  if (auto r = SetRecord(keeper, ctx, record); !r) return fail(r.error());
  if (auto r = touch(keeper, ctx, *collection); !r) return fail(r.error());
  ctx.events().emit("korvel.storage.append_record", {{"collection_id", record.collection_id()},
                                                     {"record_id", record.record_id()},
                                                     {"intent_id", record.intent_id()}});
  v1::MsgAppendRecordResponse resp;
  *resp.mutable_record() = std::move(record);
  return resp;
}

Result<v1::MsgRemoveRecordResponse> RemoveRecord(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgRemoveRecord& msg) {
  // The parsed signer is dropped: removal charges no fee, so just its validity matters.
  if (auto signer = parseSigner(msg.signer()); !signer) return fail(signer.error());
  if (msg.collection_id().empty()) return fail(invalid("collection is required"));
  if (msg.record_id().empty()) return fail(invalid("record is required"));
  auto collection = ownedCollection(keeper, ctx, msg.signer(), msg.collection_id());
  if (!collection) return fail(collection.error());
  auto record = GetRecord(keeper, ctx, msg.record_id());
  if (!record) return fail(chain::wrapf(ErrRecordNotFound, "record {}", msg.record_id()));
  // Records are looked up by id alone, and ownedCollection has proved ownership of the named
  // collection only. Without this test a signer could name their own collection and delete a
  // record from another.
  if (record->collection_id() != msg.collection_id()) {
    return fail(chain::wrapf(ErrInvalidRequest, "record {} belongs to collection {}",
                             msg.record_id(), record->collection_id()));
  }
  // With r1 as the parent of r2, removing r1 fails and names r2; once r2 is gone, r1 can go too.
  if (auto child = firstChild(keeper, ctx, msg.collection_id(), msg.record_id())) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "record {} has child record {}, remove the children first",
                             msg.record_id(), *child));
  }
  DeleteRecord(keeper, ctx, *record);
  if (auto r = touch(keeper, ctx, *collection); !r) return fail(r.error());
  // The intent id comes from the copy loaded earlier, as the stored record is already deleted.
  ctx.events().emit("korvel.storage.remove_record", {{"collection_id", msg.collection_id()},
                                                     {"record_id", msg.record_id()},
                                                     {"intent_id", record->intent_id()}});
  return v1::MsgRemoveRecordResponse{};
}

// The host's twins: the same handling with the same context and message.
Result<v1::MsgCreateCollectionResponse> CreateCollectionAs(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           const v1::MsgCreateCollection& msg) {
  return CreateCollection(keeper, ctx, msg);
}
Result<v1::MsgAppendRecordResponse> AppendRecordAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgAppendRecord& msg) {
  return AppendRecord(keeper, ctx, msg);
}
Result<v1::MsgRemoveRecordResponse> RemoveRecordAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgRemoveRecord& msg) {
  return RemoveRecord(keeper, ctx, msg);
}

}  // namespace korvel::storage
