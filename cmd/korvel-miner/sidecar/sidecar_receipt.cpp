/*
 * Decides whether a miner's receipt fits the upload it answers: the decoded fields are compared
 * with the plan and the assigned shard first, and the signature is checked last. The same text is
 * parsed twice, once into ReceiptFields for the comparisons and once by legacysign for the signer.
 * The first mismatch ends the check with its own message.
 */
#include "cmd/korvel-miner/sidecar/sidecar_receipt.h"

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/store/shard_store.h"
#include "legacysign/receipt.h"
#include "legacysign/receipt_json.h"
#include "util/json_fields.h"
#include "util/quote.h"

namespace korvel::miner {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view withoutHexPrefix(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  return s;
}

struct ReceiptFields {
  std::string user, intentID, shardHash;
  // Optional, so that a missing file root can be told from an empty one.
  std::optional<std::string> fileRoot;
  int32_t segmentID = 0, shardIndex = 0;
  int64_t shardSize = 0;
};

Result<ReceiptFields> decodeFields(std::string_view text) {
  using namespace jsonfields;
  auto doc = parse(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("json: the receipt is not an object");
  ReceiptFields f;
  std::string fileRoot;
  auto ok = firstFailure({
      readString(*doc, "user", f.user),
      readString(*doc, "intent_id", f.intentID),
      readString(*doc, "file_root", fileRoot),
      readInt(*doc, "segment_id", f.segmentID),
      readInt(*doc, "shard_index", f.shardIndex),
      readString(*doc, "shard_hash", f.shardHash),
      readInt(*doc, "shard_size", f.shardSize),
  });
  if (!ok) return fail(ok.error());
  if (member(*doc, "file_root") != nullptr) f.fileRoot = std::move(fileRoot);
  return f;
}

// The receipt promises what the assigned miner stored only when that miner signed it.
Result<void> checkSigner(std::string_view receipt, const uploadclient::PlanShard& shard) {
  auto r = legacysign::MinerReceiptFromJson(receipt);
  if (!r) return fail(wrap(r.error(), "receipt is not signed by the assigned miner"));
  // VerifyReceipt sees only the receipt, so it can't know which miner was assigned. The address
  // comparison ties the receipt to the plan, and the signature then backs that address; neither is
  // enough alone.
  if (lower(r->minerAddress) != lower(shard.MinerEVM)) {
    return fail("receipt is not signed by the assigned miner");
  }
  if (auto ok = legacysign::VerifyReceipt(*r); !ok) {
    return fail(wrap(ok.error(), "receipt is not signed by the assigned miner"));
  }
  return {};
}

}  // namespace

Result<void> validateSidecarReceipt(std::string_view receipt, const uploadclient::Plan& plan,
                                    const uploadclient::PlanShard& shard) {
  auto f = decodeFields(receipt);
  if (!f) return fail(wrap(f.error(), "receipt is not a JSON object"));
  // An intent or user left empty in the receipt is accepted; one that is given must match.
  if (!f->intentID.empty() && f->intentID != plan.IntentID) {
    return failf("receipt intent {} does not match {}", quote(f->intentID), quote(plan.IntentID));
  }
  if (!f->user.empty() && lower(canonicalAccount(f->user)) != lower(canonicalAccount(plan.User))) {
    return failf("receipt user {} does not match the intent owner", quote(f->user));
  }
  // Once the plan has a root, a receipt without one fails too, since an empty optional never
  // equals a string.
  if (!plan.FileRoot.empty() && f->fileRoot != plan.FileRoot) {
    return fail("receipt file root does not match the intent");
  }
  if (f->segmentID != shard.SegmentID || f->shardIndex != shard.ShardIndex) {
    return fail("receipt coordinates do not match the assignment");
  }
  // Prefix and letter case don't count: "0xAB" equals "ab".
  if (lower(withoutHexPrefix(f->shardHash)) != lower(withoutHexPrefix(shard.ShardHash))) {
    return fail("receipt shard hash does not match the assignment");
  }
  // A planned size of zero or less is unknown and skips this comparison. The handler's tests
  // expect a completed shard here, so the size is normally compared.
  if (shard.ShardSize > 0 && f->shardSize != shard.ShardSize) {
    return fail("receipt shard size does not match the assignment");
  }
  return checkSigner(receipt, shard);
}

}  // namespace korvel::miner
