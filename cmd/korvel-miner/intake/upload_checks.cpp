/*
 * Decides whether an upload may go ahead in two stages: the signed envelope first, then the
 * assignment of the shard's slot to this miner. An intent read from the chain while the signer is
 * checked is passed on, so the second stage need not read it again. The chain's acceptance or
 * refusal is final; the gateway's record is asked only when there is no chain client or the
 * chain's intent leaves the slot open. The first stage also draws on the miner's nonce store and
 * its limited lookup slots. Refusals travel as error results, not exceptions.
 */
#include "cmd/korvel-miner/intake/upload_checks.h"

#include <chrono>
#include <limits>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/repair/guarded_fetch.h"
#include "config/address.h"
#include "crypto/eth_address.h"
#include "uploadauth/authorize.h"
#include "uploadauth/ids.h"
#include "uploadauth/typed_data.h"
#include "util/log.h"
#include "util/quote.h"
#include "x/agentkey/types/permissions.h"

namespace korvel::miner {
namespace {

using nlohmann::json;

// Folds ASCII letters only, whatever the locale, so hex hashes and addresses match in either case
// while other bytes must be equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A number that does not fit the field, or has a fraction, is refused as the gateway's own
// decoders refuse it, never cut down to fit (4294967296 must not read as segment 0).
struct FieldError {
  std::string text;
};

// The JSON parser keeps non-negative integers as unsigned and negative ones as signed, hence the
// two branches. For an int64 field, 18446744073709551615 is unsigned but above the maximum and
// falls through to the throw, as do strings and floats; 1.0 counts as a float and is refused too.
template <class T>
T integerField(const json& v, const char* key) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
      return static_cast<T>(i);
    }
  }
  throw FieldError{fmt::format("cannot read {} into {} of type {}int{}", v.dump(), key,
                               std::is_signed_v<T> ? "" : "u", sizeof(T) * 8)};
}

// A missing or null key leaves out at its default. Other types go through the library's own
// conversion, which throws a json::exception on a wrong type.
template <class T>
void readField(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if constexpr (std::is_integral_v<T>) {
    out = integerField<T>(*it, key);
  } else {
    out = it->get<T>();
  }
}

}  // namespace

// One unreadable field refuses the whole record: both kinds of exception end here as a failed
// result. Absent lists stay empty and null elements are dropped, while absent fields keep their
// defaults, so an assignment without shard_index reads as index 0.
Result<IntentPlanView> parseIntentPlan(std::string_view text) {
  try {
    const json j = json::parse(text);
    if (!j.is_object()) return fail("intent record is not a JSON object");
    IntentPlanView v;
    readField(j, "intent_id", v.intentId);
    readField(j, "user", v.user);
    readField(j, "file_root", v.fileRoot);
    if (auto it = j.find("segments"); it != j.end() && !it->is_null()) {
      for (const auto& s : *it) {
        if (s.is_null()) continue;
        IntentPlanSegment seg;
        readField(s, "segment_id", seg.segmentId);
        readField(s, "segment_root", seg.segmentRoot);
        readField(s, "shard_hashes", seg.shardHashes);
        v.segments.push_back(std::move(seg));
      }
    }
    if (auto it = j.find("assignments"); it != j.end() && !it->is_null()) {
      for (const auto& a : *it) {
        if (a.is_null()) continue;
        IntentPlanAssignment as;
        readField(a, "miner_address", as.minerAddress);
        readField(a, "segment_id", as.segmentId);
        readField(a, "shard_index", as.shardIndex);
        readField(a, "shard_hash", as.shardHash);
        readField(a, "shard_size", as.shardSize);
        v.assignments.push_back(std::move(as));
      }
    }
    return v;
  } catch (const json::exception& e) {
    return fail(e.what());
  } catch (const FieldError& e) {
    return fail(e.text);
  }
}

// Hash and size are compared before the miner's address, so a conflicting entry for the slot
// refuses at once, even if a later one would match. An entry that differs only in its address is
// passed over, which lets several miners be listed for one slot. An empty hash or a size of 0 in
// the entry is not compared: 4096 against 100 fails, 4096 against 0 goes on.
Result<void> authorizeByAssignment(std::string_view minerHex, int64_t size,
                                   const IntentPlanView& plan, const UploadRequest& doc) {
  for (const auto& a : plan.assignments) {
    if (a.segmentId != doc.segmentId || a.shardIndex != doc.shardIndex) continue;
    if (!a.shardHash.empty() && !equalFold(a.shardHash, doc.shardHash)) {
      return fail("upload shard hash does not match assignment");
    }
    if (size > 0 && a.shardSize > 0 && size != a.shardSize) {
      return fail("upload shard size does not match assignment");
    }
    if (equalFold(a.minerAddress, minerHex)) return {};
  }
  return fail("upload shard is not assigned to this storage node");
}

Result<void> UploadChecks::authorizeUpload(const Context& ctx, int64_t size,
                                           const UploadRequest& doc) {
  if (doc.intentId.empty()) return fail("intent id is required");
  // The envelope comes first so that an uploader without a good one learns nothing about the
  // assignment and, under enforce, causes no assignment read.
  auto chainIntent = checkUploadAuth(ctx, size, doc);
  if (!chainIntent) return fail(chainIntent.error());
  return authorizeAssignment(ctx, size, *chainIntent, doc);
}

// Success has two forms: with the chain's intent when the envelope was verified, and empty when
// the upload may go on without that. An error comes back only under enforce. A mode other than
// empty, "off" or "enforce" behaves as shadow, which logs the failure and goes on.
Result<std::optional<ChainIntent>> UploadChecks::checkUploadAuth(const Context& ctx, int64_t size,
                                                                 const UploadRequest& doc) {
  const std::string& mode = miner_.uploadAuthMode();
  if (mode.empty() || mode == "off") return std::optional<ChainIntent>{};
  const bool enforce = mode == "enforce";
  if (doc.auth) {
    auto intent = verifyUploadAuth(ctx, size, doc);
    if (intent) return std::optional<ChainIntent>(std::move(*intent));
    if (enforce) return fail(wrap(intent.error(), "upload auth"));
    logf("upload auth (shadow) intent={} shard={}: {}", doc.intentId, doc.shardIndex,
         intent.error().text());
    return std::optional<ChainIntent>{};
  }
  if (enforce) return fail("upload auth: upload authorization is missing");
  bool expected = false;
  // The flag lives in the miner and flips once; of several concurrent uploads only the one that
  // flips it writes the warning.
  if (miner_.authMissingLogged().compare_exchange_strong(expected, true)) {
    logLine(
        "upload auth (shadow): upload authorization is missing; a gateway that predates the "
        "envelope will not forward it (further missing-auth warnings suppressed)");
  }
  return std::optional<ChainIntent>{};
}

// The checks that need only the envelope, the request and the configuration come first, so a bad
// upload is refused before it costs a lookup slot or a chain read. The chain is read inside the
// allowed callback, which authorizeSigner is given together with the nonce store.
Result<ChainIntent> UploadChecks::verifyUploadAuth(const Context& ctx, int64_t size,
                                                   const UploadRequest& doc) {
  if (!doc.auth) return fail("upload authorization is missing");
  const auto now = miner_.clock().now();
  if (auto r = doc.auth->Validate(now); !r) return fail(r.error());
  const auto& chain = miner_.chain();
  if (!chain) return fail("enforced upload auth requires -chain-rpc");
  if (miner_.evmChainID() == 0) return fail("the EVM chain id for upload signatures is unknown");
  auto headers = doc.auth->Headers();
  if (!headers) return fail(headers.error());
  auto intentHash = uploadauth::ParseIntentID(doc.intentId);
  if (!intentHash) return fail(intentHash.error());
  auto shardHash = uploadauth::ParseShardHash(doc.shardHash);
  if (!shardHash) return fail(shardHash.error());
  // The signature covers the whole shard's size, not the chunk's: with 4096 declared and 1024
  // bytes in hand, 4096 goes into the message. Only without a declared size does the 1024 stand in
  // for it.
  const int64_t signedSize = doc.shardSize >= 1 ? doc.shardSize : size;
  if (signedSize <= 0) return fail("shard size is required for upload auth");
  auto minerAddr = parseEthAddress(miner_.addressHex());
  if (!minerAddr) return fail(minerAddr.error());

  uploadauth::UploadMessage msg;
  msg.IntentID = *intentHash;
  msg.ShardHash = *shardHash;
  // The cast cannot wrap, as values of 0 or less were refused above.
  msg.ShardSize = static_cast<uint64_t>(signedSize);
  msg.Miner = *minerAddr;

  // The nonce is spent only once the signer has proved to be the owner or an agent key
  // (uploadauth/authorize.h says why).
  std::optional<ChainIntent> found;
  // Accepts the intent's owner, or an agent key whose master is that owner and which is active,
  // unexpired and allowed to write for this intent. Both accepting paths fill found, and refusals
  // leave it empty.
  auto allowed = [&](const EthAddress& signer) -> Result<void> {
    if (!acquireAuthLookup(ctx)) return fail("upload auth lookup is busy; retry shortly");
    // Gives the slot back on every way out of the callback. It is set up after the acquire
    // succeeded, so a busy refusal does not release a slot it never held.
    struct Release {
      UploadChecks* self;
      ~Release() { self->releaseAuthLookup(); }
    } release{this};
    auto intent = chain->intentForAuth(ctx, doc.intentId);
    if (!intent) return fail(intent.error());
    const std::string signerText = toChecksumAddress(signer);
    // The chain names the owner in Bech32 while the signer is raw address bytes, so both are
    // brought to hex text. The comparison ignores case because checksum form mixes upper and
    // lower.
    auto owner = config::Bech32ToLegacyAddress(intent->user());
    if (!owner) {
      return fail(wrapf(owner.error(), "intent owner {} is unreadable", quote(intent->user())));
    }
    if (equalFold(*owner, signerText)) {
      found = std::move(*intent);
      return {};
    }
    auto agent = config::LegacyAddressToBech32(signerText);
    if (!agent) return fail(wrap(agent.error(), "agent address"));
    auto key = chain->queryAgentKey(ctx, *agent);
    if (!key) return fail(wrapf(key.error(), "read agent key {}", *agent));
    if (!equalFold(key->master(), intent->user())) {
      return failf("signer {} is not the owner of intent {} or its Agent Key", signerText,
                   doc.intentId);
    }
    if (key->status() != "active") return failf("agent key status is {}", quote(key->status()));
    // Whole seconds, with the expiry second itself already too late: a key expiring at 1000 passes
    // at 999 and is refused at 1000. An expiry of 0 or less means none.
    const int64_t nowUnix =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (key->expires_at_unix() > 0 && nowUnix >= key->expires_at_unix()) {
      return fail("agent key has expired");
    }
    if (!agentkey::HasWriteDataForIntent(key->permissions(), doc.intentId)) {
      return failf("agent key lacks write_data for intent {}", doc.intentId);
    }
    found = std::move(*intent);
    return {};
  };
  auto signer = uploadauth::authorizeSigner(miner_.uploadNonces(), miner_.evmChainID(), *headers,
                                            msg, now, allowed);
  if (!signer) return fail(signer.error());
  // Relies on authorizeSigner succeeding only after allowed did; otherwise found would be empty
  // here.
  return std::move(*found);
}

// True means the caller holds a slot and must return it with releaseAuthLookup. The wait runs on
// the real steady clock, not the miner's clock, and a request already canceled gets false without
// trying.
bool UploadChecks::acquireAuthLookup(const Context& ctx) {
  auto& slots = miner_.authLookups();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Short steps so a canceled request stops waiting promptly.
  while (!ctx.done()) {
    // Capped at the deadline: 980 ms into the wait the step ends at 1000 ms, not 1030.
    const auto step =
        std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    if (slots.try_acquire_until(step)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return false;
}

void UploadChecks::releaseAuthLookup() { miner_.authLookups().release(); }

Result<void> UploadChecks::authorizeAssignment(const Context& ctx, int64_t size,
                                               const std::optional<ChainIntent>& chainIntent,
                                               const UploadRequest& doc) {
  if (doc.intentId.empty()) return fail("intent id is required");
  // From here on the declared shard size is what gets compared with the assignment; size only has
  // to fit inside it. A chunk of 200 bytes against a declared 100 is refused, while 100 against
  // 200 goes on with 200.
  const int64_t declared = doc.shardSize > 0 ? doc.shardSize : size;
  if (declared > 0 && declared < size) {
    return fail("upload chunk is larger than the declared shard size");
  }
  // An error from the chain ends the check. Only a result of false goes on to the gateway.
  if (miner_.chain()) {
    auto decided = authorizeFromChainWithIntent(ctx, declared, chainIntent, doc);
    if (!decided) return fail(decided.error());
    if (*decided) return {};
  }
  const GatewayReply reply = miner_.get(ctx, "/intents/" + pathEscape(doc.intentId));
  if (reply.error) return fail(wrap(*reply.error, "verify upload assignment"));
  if (reply.status != 200) return failf("verify upload assignment: HTTP {}", reply.status);
  auto plan = parseIntentPlan(reply.body);
  if (!plan) return fail(wrap(plan.error(), "parse intent plan"));
  // The request's id is known to be non-empty, so a record without an id fails here as well.
  if (plan->intentId != doc.intentId) return fail("upload intent id mismatch");
  if (!plan->user.empty() && !doc.user.empty() &&
      !equalFold(canonicalAccount(plan->user), canonicalAccount(doc.user))) {
    return fail("upload user does not match intent");
  }
  if (!plan->fileRoot.empty() && !doc.fileRoot.empty() && plan->fileRoot != doc.fileRoot) {
    return fail("upload file root does not match intent");
  }
  // Tested ahead of the casts to size_t below, which would turn -1 into a huge index.
  if (doc.shardIndex < 0) return fail("invalid upload shard index");
  // Once the block below has passed, assigned means that the record gives this slot to this miner;
  // the segment list then serves as a cross-check.
  const bool assigned = !plan->assignments.empty();
  if (assigned) {
    if (auto r = authorizeByAssignment(miner_.addressHex(), declared, *plan, doc); !r) {
      return fail(r.error());
    }
  }
  const IntentPlanSegment* seg = nullptr;
  for (const auto& s : plan->segments) {
    if (s.segmentId == doc.segmentId) {
      seg = &s;
      break;
    }
  }
  if (seg != nullptr && !seg->segmentRoot.empty() && !doc.segmentRoot.empty() &&
      seg->segmentRoot != doc.segmentRoot) {
    return fail("upload segment root does not match intent");
  }
  // With nothing listed to compare against, the assignment alone is enough; without one there is
  // no ground to accept.
  if (seg == nullptr || seg->shardHashes.empty()) {
    if (assigned) return {};
    return fail("upload segment is not in intent plan");
  }
  // shardHashes is indexed by shard, so a list of one hash covers index 0 only.
  if (static_cast<size_t>(doc.shardIndex) >= seg->shardHashes.size()) {
    return fail("upload shard index is not in intent plan");
  }
  const std::string& listed = seg->shardHashes[static_cast<size_t>(doc.shardIndex)];
  if (!listed.empty() && !equalFold(listed, doc.shardHash)) {
    return fail("upload shard hash does not match intent plan");
  }
  // A matching hash in the segment list does not grant the slot by itself: a record without
  // assignments ends in refusal.
  if (assigned) return {};
  return fail("upload shard is not assigned to this storage node");
}

Result<bool> UploadChecks::authorizeFromChainWithIntent(
    const Context& ctx, int64_t size, const std::optional<ChainIntent>& chainIntent,
    const UploadRequest& doc) {
  const auto& chain = miner_.chain();
  if (!chain) return false;
  if (chainIntent) return authorizeChainIntent(*chainIntent, size, doc);
  auto intent = chain->intentForAuth(ctx, doc.intentId);
  if (!intent) {
    // Returned as an error and not as false, since false would let the gateway decide what the
    // chain could not confirm.
    return fail(wrapWith(intent.error(),
                         fmt::format("verify upload assignment on chain: {} (refusing the upload: "
                                     "-chain-rpc is configured, so the gateway is not trusted for "
                                     "assignments)",
                                     intent.error().text())));
  }
  return authorizeChainIntent(*intent, size, doc);
}

// True accepts, an error refuses, and false leaves the decision to the gateway. False comes from
// an intent with no assignments or from this miner's slot without a hash, and only after the id,
// user and file root have passed.
Result<bool> UploadChecks::authorizeChainIntent(const ChainIntent& intent, int64_t size,
                                                const UploadRequest& doc) {
  if (intent.intent_id().empty()) {
    return failf("verify upload assignment on chain: intent {} not found", doc.intentId);
  }
  if (intent.intent_id() != doc.intentId) {
    return failf("verify upload assignment on chain: intent id mismatch ({} != {})",
                 intent.intent_id(), doc.intentId);
  }
  if (!intent.user().empty() && !doc.user.empty() &&
      !equalFold(canonicalAccount(intent.user()), canonicalAccount(doc.user))) {
    return fail("upload user does not match chain intent");
  }
  if (!intent.file_root().empty() && !doc.fileRoot.empty() && intent.file_root() != doc.fileRoot) {
    return fail("upload file root does not match chain intent");
  }
  if (intent.assignments().empty()) return false;
  // The first entry for the slot decides, as every path after the continue returns. Unlike in the
  // gateway's list, a second entry for the same slot is not looked at.
  for (const auto& a : intent.assignments()) {
    if (a.segment_index() != doc.segmentId || a.shard_index() != doc.shardIndex) continue;
    if (!sameMinerAddress(a.miner_address(), miner_.address(), miner_.addressHex())) {
      return failf("chain assignment for segment {} shard {} belongs to {}, not this miner",
                   doc.segmentId, doc.shardIndex, a.miner_address());
    }
    if (a.shard_hash().empty()) return false;
    if (!equalFold(a.shard_hash(), doc.shardHash)) {
      return failf("upload shard hash does not match the chain assignment for segment {} shard {}",
                   doc.segmentId, doc.shardIndex);
    }
    // Sizes count only when both are known: 4096 against 0 is accepted, 4096 against 100 refused.
    if (size <= 0 || a.shard_size() <= 0 || size == a.shard_size()) return true;
    return failf("upload shard size does not match the chain assignment for segment {} shard {}",
                 doc.segmentId, doc.shardIndex);
  }
  // Assignments that leave this slot out are a refusal, not an open question for the gateway.
  return failf("chain has no assignment for segment {} shard {} of intent {}", doc.segmentId,
               doc.shardIndex, doc.intentId);
}

}  // namespace korvel::miner
