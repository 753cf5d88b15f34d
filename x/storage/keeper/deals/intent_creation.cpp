/*
 * Creates an intent from a message. CreateIntentAs first checks the message against limits,
 * pending usage and ownership, then takePayment collects the money, either from the signer's
 * account or from an upload session. After that the intent gets its id and shard assignments, is
 * built and validated, stored, and its assignments are reserved. On the session path the record
 * returned by the draw is carried in Payment to the end, where its counters are raised and it is
 * written back.
 */
#include "x/storage/keeper/deals/intent_creation.h"

#include <limits>
#include <optional>
#include <string>

#include "chain/address.h"
#include "chain/errors.h"
#include "korvel/storage/v1/events.pb.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/core/signer.h"
#include "x/storage/keeper/core/typed_events.h"
#include "x/storage/keeper/deals/placement.h"
#include "x/storage/keeper/deals/text_intents.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/params_validate.h"

namespace korvel::storage {
namespace {

// ceil(a / b) for b > 0; integer division already rounds a negative quotient up.
int64_t ceilDivide(int64_t a, int64_t b) { return a / b + (a > 0 && a % b != 0 ? 1 : 0); }

// Exactly 64 hexadecimal digits, either case, no prefix.
bool isHexHash(std::string_view text) {
  // The length is checked first, so the loop only has to look at the characters.
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// The shape rules of steps that need nothing but the message: segment count, roots, erasure
// and the receipt and segment limits. Returns the segment count.
Result<int64_t> checkShape(const v1::MsgCreateIntent& msg) {
  // Needs a segment size above zero, which CreateIntentAs checks before calling. A file of 10
  // bytes in segments of 4 needs 3 segments; one of 8 bytes needs 2.
  const int64_t segments = ceilDivide(msg.file_size(), msg.segment_size());
  // A file size of zero or less ends here, should the configured minimum let it through.
  if (segments < 1) {
    return fail(chain::wrapf(ErrInvalidRequest, "intent needs {} segments, allowed [1, {}]",
                             segments, kMaxIntentSegments));
  }
  // One root per segment, neither more nor fewer. The message's list is copied into the intent as
  // it is.
  if (msg.segment_roots_size() != segments) {
    return fail(chain::wrapf(ErrInvalidRequest, "segment_roots has {} entries, want {}",
                             msg.segment_roots_size(), segments));
  }
  for (int i = 0; i < msg.segment_roots_size(); ++i) {
    if (!isHexHash(msg.segment_roots(i))) {
      return fail(
          chain::wrapf(ErrInvalidRequest, "segment_roots[{}] is not a 32-byte hex hash", i));
    }
  }
  if (msg.has_erasure()) {
    const uint32_t data = msg.erasure().data_shards();
    const uint32_t parity = msg.erasure().parity_shards();
    // Leaving both counts at zero means the same as sending no erasure at all. buildIntent writes
    // the fixed counts in either case.
    const bool fixed =
        (data == 0 && parity == 0) || (data == kIntentDataShards && parity == kIntentParityShards);
    if (!fixed) {
      return fail(chain::wrapf(ErrInvalidRequest, "erasure policy is fixed at {}+{}, got {}+{}",
                               kIntentDataShards, kIntentParityShards, data, parity));
    }
  }
  // The segment count is at most the file size, so only an absurd size saturates here.
  int64_t receipts = 0;
  // On overflow the count becomes the largest int64_t, so the limit below compares against a huge
  // number and not a wrapped one that could look small.
  if (__builtin_mul_overflow(segments, kIntentShardsPerSegment, &receipts)) {
    receipts = std::numeric_limits<int64_t>::max();
  }
  if (receipts > kMaxIntentReceipts) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "intent needs {} receipts, above the {} one finalize can sweep; use a "
                             "larger segment size or split the file",
                             receipts, kMaxIntentReceipts));
  }
  // Comes after the receipt limit, so a file that breaks both is told about the receipts.
  if (segments > kMaxIntentSegments) {
    return fail(chain::wrapf(ErrInvalidRequest, "intent needs {} segments, allowed [1, {}]",
                             segments, kMaxIntentSegments));
  }
  return segments;
}

Result<void> checkPendingLimits(const Keeper& keeper, const chain::Context& ctx,
                                const v1::Params& params, const v1::MsgCreateIntent& msg) {
  // Usage is looked up by the signer's text, and a limit of zero switches the check off. With a
  // limit of 5, a signer with 4 unfinalized intents may add one and a signer with 5 may not.
  const PendingUsageTotals pending = keeper.PendingUsage(ctx, msg.signer());
  if (params.max_pending_intents() != 0 && pending.count >= params.max_pending_intents()) {
    return fail(
        chain::wrapf(ErrInvalidIntentState, "too many unfinalized intents ({})", pending.count));
  }
  const uint64_t maxBytes = params.max_pending_bytes();
  if (maxBytes != 0) {
    const uint64_t size = msg.file_size() > 0 ? static_cast<uint64_t>(msg.file_size()) : 0;
    // The first test guarantees that the unsigned subtraction cannot wrap. With a limit of 100 and
    // 70 pending, 30 more bytes fit and 31 do not; once the limit is reached even a size of zero
    // is refused.
    if (pending.bytes >= maxBytes || maxBytes - pending.bytes < size) {
      return fail(
          chain::wrapf(ErrInvalidIntentState, "unfinalized intents exceed {} bytes", maxBytes));
    }
  }
  return {};
}

Result<void> checkCollection(const Keeper& keeper, const chain::Context& ctx,
                             const v1::MsgCreateIntent& msg) {
  // The collection is optional. When one is named it must exist and belong to the signer.
  if (msg.collection_id().empty()) return {};
  auto sessions = keeper.sessions();
  if (!sessions) return fail(sessions.error());
  auto collection = (*sessions)->GetCollection(ctx, msg.collection_id());
  if (!collection) {
    return fail(chain::wrapf(ErrInvalidRequest, "collection {} not found", msg.collection_id()));
  }
  if (collection->user() != msg.signer()) {
    return fail(chain::wrap(ErrInvalidRequest, "collection belongs to another account"));
  }
  return {};
}

// What the deal holds and how it was paid.
struct Payment {
  // Becomes the intent's locked_fee. It is the quote for a session, and at least the quote for a
  // direct payment.
  math::Int held;
  // Stays zero for a direct payment. For a session it covers the batch commit and finalize fees,
  // and closeUnfinalizedIntent credits it back if the intent never becomes a deal.
  math::Int serviceReserve;
  std::optional<v1::UploadSession> session;  // as the draw left it
};

// Works out the quote, checks the offered amount against it and moves the money. With a session
// the prices come from its fee snapshot and the session's balance pays; otherwise the current
// parameters apply and the signer's account pays.
Result<Payment> takePayment(const Keeper& keeper, const chain::Context& ctx,
                            const v1::Params& params, const v1::MsgCreateIntent& msg,
                            BytesView signer, int64_t duration) {
  math::Int quote = RequiredFee(params, msg.file_size(), duration);
  std::optional<v1::UploadSession> session;
  SessionServices* sessions = nullptr;
  if (!msg.session_id().empty()) {
    auto wired = keeper.sessions();
    if (!wired) return fail(wired.error());
    sessions = *wired;
    auto fetched = sessions->uploadSessionForCreate(ctx, msg.session_id(), msg.signer());
    if (!fetched) return fail(fetched.error());
    session = std::move(*fetched);
    // Replaces the quote from the parameters, so the comparison below uses the session's own
    // prices.
    quote = RequiredFee(session->fee_snapshot(), msg.file_size(), duration);
  }

  // Message amounts arrive unchecked: malformed text is the sender's error.
  auto locked = decodeAmount(msg.locked_fee());
  if (!locked) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid locked_fee: {}", locked.error().text()));
  }
  math::Int held = locked->value();
  // Zero accepts the quote. For a quote of 80, "0" holds 80, "79" is refused, and "100" holds 100
  // when paid directly but 80 when a session pays.
  if (held.isZero()) held = quote;
  if (held < quote) {
    return fail(chain::wrapf(ErrInsufficientFunds, "locked fee {} below quote {}", held, quote));
  }

  if (session) {
    const v1::UploadSessionFeeSnapshot& snapshot = session->fee_snapshot();
    const math::Int creationFee = CreateIntentFee(snapshot, msg.file_size());
    const math::Int reserve =
        amountOf(snapshot.batch_commit_fee()).value() + amountOf(snapshot.finalize_fee()).value();
    // One draw covers all three amounts: a quote of 80, a creation fee of 5 and a reserve of 7
    // take 92 from the session.
    auto drawn = sessions->drawUploadSessionFee(ctx, *session, quote + creationFee + reserve);
    if (!drawn) return fail(drawn.error());
    // The draw already included the creation fee, so it is charged on the module's side and not to
    // the signer again.
    if (auto r = keeper.chargeServiceFeeFromModule(ctx, creationFee); !r) return fail(r.error());
    // The session pays the quote and no more, whatever the message offered.
    return Payment{std::move(quote), reserve, std::move(*drawn)};
  }

  // Charged on top of the escrow: the signer needs the creation fee and the held amount together.
  if (auto r = keeper.chargeServiceFee(ctx, signer, CreateIntentFee(params, msg.file_size())); !r) {
    return fail(r.error());
  }
  if (auto r = keeper.Bank().SendCoinsFromAccountToModule(ctx, signer, kStorageModuleAccount,
                                                          keeper.escrowCoinsInt(held));
      !r) {
    // Whatever the bank's reason, the caller sees an insufficient funds error that carries the
    // bank's text.
    return fail(chain::wrap(ErrInsufficientFunds, r.error().text()));
  }
  return Payment{std::move(held), math::Int(), std::nullopt};
}

// Puts the record together without touching the store. Optional message parts are copied only when
// present, and the assignments are moved in, so the caller's list is used up.
v1::Intent buildIntent(const chain::Context& ctx, const v1::MsgCreateIntent& msg,
                       const std::string& intentId, const TextIntentFields& text,
                       const Payment& payment, int64_t deadline,
                       std::vector<v1::StorageAssignment> assignments) {
  v1::Intent intent;
  intent.set_intent_id(intentId);
  intent.set_user(msg.signer());
  intent.set_file_name(msg.file_name());
  intent.set_file_size(msg.file_size());
  intent.set_segment_size(msg.segment_size());
  intent.set_file_root(msg.file_root());
  *intent.mutable_segment_roots() = msg.segment_roots();
  *intent.mutable_segments() = msg.segments();
  *intent.mutable_repair_pools() = msg.repair_pools();
  if (msg.has_encryption()) *intent.mutable_encryption() = msg.encryption();
  if (msg.has_policy()) *intent.mutable_policy() = msg.policy();
  intent.mutable_erasure()->set_data_shards(kIntentDataShards);
  intent.mutable_erasure()->set_parity_shards(kIntentParityShards);
  for (auto& a : assignments) *intent.add_assignments() = std::move(a);
  intent.set_locked_fee(payment.held.toString());
  intent.set_status(std::string(kIntentPending));
  intent.set_storage_status(std::string(kStorageAwaitingUpload));
  intent.set_collection_id(msg.collection_id());
  // Access follows from the encryption block alone: a message that has one makes the intent
  // private, any other public.
  intent.set_access_status(std::string(msg.has_encryption() ? kAccessPrivate : kAccessPublic));
  intent.set_created_at_unix(ctx.blockTimeUnix());
  intent.set_deadline_unix(deadline);
  intent.set_content_type(text.contentType);
  intent.set_description_intent_id(text.descriptionIntentId);
  intent.set_session_id(msg.session_id());
  intent.set_service_reserve(payment.serviceReserve.toString());
  return intent;
}

}  // namespace

// Runs the checks on the message before any money moves, and returns the first error it meets. The
// intent is stored only after payment, placement and plan validation have succeeded.
Result<v1::MsgCreateIntentResponse> CreateIntentAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgCreateIntent& msg) {
  auto signer = parseSigner(msg.signer());
  if (!signer) return fail(signer.error());
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());

  // Both bounds are inclusive.
  if (msg.file_size() < params->min_intent_size() || msg.file_size() > params->max_intent_size()) {
    return fail(chain::wrapf(ErrInvalidRequest, "file size {} out of bounds [{}, {}]",
                             msg.file_size(), params->min_intent_size(),
                             params->max_intent_size()));
  }
  // Must stay ahead of checkShape, which divides by the segment size.
  if (msg.file_root().empty() || msg.segment_size() <= 0) {
    return fail(chain::wrap(ErrInvalidRequest, "file root and segment size are required"));
  }
  if (msg.segment_size() > kMaxSegmentSizeBytes) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "segment size {} exceeds the {} cap (larger shards cannot be proven)",
                             msg.segment_size(), kMaxSegmentSizeBytes));
  }
  auto text = validateTextIntent(keeper, ctx, msg, chain::accAddressToBech32(*signer));
  if (!text) return fail(text.error());
  auto segments = checkShape(msg);
  if (!segments) return fail(segments.error());
  if (auto r = checkPendingLimits(keeper, ctx, *params, msg); !r) return fail(r.error());
  if (auto r = checkCollection(keeper, ctx, msg); !r) return fail(r.error());
  if (auto r = ValidateIntentFileName(msg.file_name(), msg.has_encryption()); !r) {
    return fail(r.error());
  }
  // Without a policy the duration is 0. ValidateDuration judges that value like any other, and
  // takePayment quotes with the same number.
  const int64_t duration = msg.has_policy() ? msg.policy().duration_seconds() : 0;
  if (auto r = ValidateDuration(duration); !r) {
    return fail(chain::wrap(ErrInvalidRequest, r.error().text()));
  }
  const int64_t now = ctx.blockTimeUnix();
  // Zero or a negative deadline selects the default window, counted from the block time.
  const int64_t deadline =
      msg.deadline_unix() > 0 ? msg.deadline_unix() : now + kDefaultUploadWindowSeconds;
  // A deadline equal to the block time is already too late.
  if (deadline <= now) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "upload deadline {} is not in the future", deadline));
  }
  // The limit itself is still allowed; only a later second is refused.
  if (deadline > now + kMaxUploadWindowSeconds) {
    return fail(chain::wrap(ErrInvalidRequest, "upload deadline is more than 30 days away"));
  }

  auto payment = takePayment(keeper, ctx, *params, msg, *signer, duration);
  if (!payment) return fail(payment.error());

  // Comes before the placement, which takes the id as an input.
  const std::string intentId = keeper.NextIntentID(ctx, msg.signer(), msg.file_root());
  // Uses the segment count from checkShape, so the placement and the list of roots agree on the
  // number of segments.
  auto assignments = ComputeAssignments(keeper, ctx, intentId, *segments, kIntentShardsPerSegment,
                                        kIntentDataShards);
  if (!assignments) return fail(assignments.error());
  v1::Intent intent =
      buildIntent(ctx, msg, intentId, *text, *payment, deadline, std::move(*assignments));
  // The two validators work on the assembled intent and not on the message, so they can run only
  // after buildIntent and must pass before anything is stored.
  if (auto r = validateSegmentPlan(intent); !r) return fail(r.error());
  if (auto r = validateSegmentShardHashes(kIntentShardsPerSegment, intent); !r) {
    return fail(r.error());
  }
  // Has to come before SetIntent and the reservation, so that both work with the intent as it
  // stands after this call.
  pinAssignmentContent(intent, kIntentDataShards);

  if (auto r = keeper.SetIntent(ctx, intent); !r) return fail(r.error());
  if (auto r = keeper.reserveIntentAssignments(ctx, nullptr, intent); !r) return fail(r.error());
  if (payment->session) {
    // This is the record the draw returned. Writing back the copy fetched before the draw would
    // restore the balance that was just spent.
    v1::UploadSession& session = *payment->session;
    session.set_intent_count(session.intent_count() + 1);
    // The counterpart is sessionIntentSettled, which takes an open intent off again when
    // closeUnfinalizedIntent ends it.
    session.set_open_intents(session.open_intents() + 1);
    auto sessions = keeper.sessions();
    if (!sessions) return fail(sessions.error());
    if (auto r = (*sessions)->SetUploadSession(ctx, session); !r) return fail(r.error());
  }

  // The amount really held goes into both events and the response. It can differ from the
  // message's locked_fee, which may be zero or, with a session, more than the quote.
  const std::string held = payment->held.toString();
  ctx.events().emit("korvel.storage.create_intent",
                    {{"intent_id", intentId}, {"user", msg.signer()}, {"locked_fee", held}});
  v1::EventIntentCreated created;
  created.set_intent_id(intentId);
  created.set_user(msg.signer());
  created.set_file_root(msg.file_root());
  created.set_locked_fee(held);
  // The typed event goes out besides the plain one and also carries the file root. A failure to
  // emit it fails the creation.
  if (auto r = emitTypedEvent(ctx, created); !r) return fail(r.error());

  v1::MsgCreateIntentResponse response;
  response.set_intent_id(intentId);
  response.set_status(intent.status());
  response.set_locked_fee(held);
  return response;
}

}  // namespace korvel::storage
