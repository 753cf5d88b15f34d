/*
 * Gathers plan, shard and envelope into one flat document and serializes it to JSON, with or
 * without the shard's bytes. Both serializers go through writeMembers, so their common keys and
 * key order cannot drift apart.
 */
#include "uploadclient/upload_document.h"

#include "util/base64.h"
#include "util/json_writer.h"

namespace korvel::uploadclient {

namespace {

void writeMembers(JsonWriter& w, const UploadDocument& doc) {
  w.key("intent_id").string(doc.intentID);
  w.key("user").string(doc.user);
  w.key("file_root").string(doc.fileRoot);
  w.key("segment_id").integer(doc.segmentID);
  w.key("segment_root").string(doc.segmentRoot);
  w.key("shard_index").integer(doc.shardIndex);
  w.key("shard_hash").string(doc.shardHash);
  w.key("shard_size").integer(doc.shardSize);
  // Only the key is written here; writeEnvelopeJson must supply its value next.
  w.key("auth");
  uploadauth::writeEnvelopeJson(w, doc.auth);
}

}  // namespace

UploadDocument documentFor(const Plan& plan, const PlanShard& shard, int64_t size,
                           const uploadauth::Envelope& auth) {
  // Positional initialization: the order must match the struct's fields, as two swapped strings
  // would still compile. The size comes from the caller, not from the shard.
  return UploadDocument{plan.IntentID,
                        plan.User,
                        plan.FileRoot,
                        shard.SegmentID,
                        shard.SegmentRoot,
                        shard.ShardIndex,
                        shard.ShardHash,
                        size,
                        auth};
}

std::string documentJson(const UploadDocument& doc) {
  JsonWriter w;
  w.beginObject();
  writeMembers(w, doc);
  w.endObject();
  return w.take();
}

std::string documentJsonWithData(const UploadDocument& doc, BytesView data) {
  JsonWriter w;
  w.beginObject();
  writeMembers(w, doc);
  w.key("data_base64").string(base64Encode(data));
  w.endObject();
  return w.take();
}

}  // namespace korvel::uploadclient
