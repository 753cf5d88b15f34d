/*
 * Runs CreateIntentAs end to end against a keeper with a real test bank, while collections and
 * upload sessions are answered by a recorder that also logs the calls it gets. A test builds one
 * valid request, changes the part it is about, and then checks the response, the stored intent,
 * miner reservations, balances, events or the exact error text. Calls made through create() write
 * to the fixture's own context and so build on each other, as the id and pending-limit tests need.
 * Table-driven tests give each case its own cache context, so one case's intents and payments
 * cannot reach the next.
 */
#include "x/storage/keeper/deals/intent_creation.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/base64.h"

#include "chain/address.h"
#include "chain/coins.h"
#include "chain/errors.h"
#include "korvel/storage/v1/events.pb.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {
namespace intent_creation_test {

using testing::account;
using testing::bech;
using testing::kDenom;

// Has to match the block time of the fixture's context: created_at_unix is expected to equal it,
// and deadlines are counted from it.
constexpr int64_t kNow = testing::kGenesisTime + 5;
constexpr int64_t kDay = 86'400;

// The default parameters price 1000 bytes kept one day at 63578000 wei per byte and day plus
// the fixed 50000 wei; the creation fee is the create_intent service fee, 0.025 KVL.
const std::string kQuote1000 = "63578050000";
// A whole KVL is 10^18 wei, so 0.025 KVL is 25 * 10^15. This is far more than the quote, which the
// insufficient-funds test relies on.
const std::string kCreationFee = "25000000000000000";

// The parse result is dereferenced unchecked, so pass well-formed decimal text only.
math::Int wei(std::string_view text) { return *math::Int::fromString(text); }
math::Int kvl(int64_t n) { return kvlWei(n).value(); }

// A repeatable 32-byte hex hash for each number. It serves both as a segment root and as a shard
// hash, so tests keep the two apart by using different numbers.
std::string root(int i) { return HashBytes(fmt::format("segment {}", i)); }

v1::Miner routableMiner(uint8_t fill) {
  v1::Miner m = testing::activeMiner(bech(fill));
  m.set_endpoint(fmt::format("https://miner-{}.example.com", fill));
  m.set_last_announced_at_unix(kNow);
  return m;
}

// A session whose snapshot prices 1000 bytes for one day at 2 * 1000 + 100 = 2100, charges a
// creation fee of max(1000 per GiB, floor 5000) = 5000 and reserves 300 + 700 for the commit and
// the finalize.
v1::UploadSession sessionOf(const std::string& id, const std::string& user,
                            std::string_view feeRemaining) {
  v1::UploadSession s;
  s.set_session_id(id);
  s.set_user(user);
  s.set_status("active");
  s.set_expires_unix(kNow + kDay);
  s.set_fee_remaining(std::string(feeRemaining));
  // The two counters start at different non-zero values, so a test can tell that each went up by
  // one and was neither reset nor mixed up with the other.
  s.set_intent_count(3);
  s.set_open_intents(1);
  auto* snap = s.mutable_fee_snapshot();
  snap->set_base_fee_per_byte_per_day("2");
  snap->set_fixed_fee_per_intent("100");
  snap->set_create_intent_fee_per_gib("1000");
  snap->set_create_intent_fee_floor("5000");
  snap->set_batch_commit_fee("300");
  snap->set_finalize_fee("700");
  return s;
}

class CreateIntentTest : public testing::KeeperTest {
 protected:
  CreateIntentTest() : rs_(keeper_) {
    // From here on the keeper's collection and session lookups go to rs_, whose maps the tests
    // fill and whose call log they read.
    keeper_.SetNeighbourServices(rs_.all());
    fund(account(1), kvl(1000));
    // Five miners for the six shards of a segment, so at least one miner has to take more than one
    // shard. Tests must therefore add up bytes per miner and not expect one shard each.
    for (uint8_t fill = 0x10; fill < 0x15; ++fill) putMiner(routableMiner(fill));
  }

  // The assertion sits in a void helper because gtest's fatal assertions cannot be used directly
  // in a constructor. A failure returns from this helper alone; the calling test goes on.
  void fund(BytesView address, const math::Int& amount) {
    auto r = host_.fund(address, chain::Coins::of(std::string(kDenom), amount));
    ASSERT_TRUE(r) << r.error().text();
  }
  math::Int balance(BytesView address) {
    return host_.bank().GetBalance(ctx(), address, kDenom).amount;
  }
  math::Int moduleBalance(std::string_view module) { return balance(chain::moduleAddress(module)); }
  // Starts from the defaults on each call, so a second call drops the edits of the first.
  void setParams(const std::function<void(v1::Params&)>& edit) {
    v1::Params p = DefaultParams();
    edit(p);
    auto r = k().SetParams(ctx(), p);
    ASSERT_TRUE(r) << r.error().text();
  }

  // A valid request: size bytes in segments of segmentSize, kept one day.
  v1::MsgCreateIntent request(int64_t size = 1000, int64_t segmentSize = 1000) {
    v1::MsgCreateIntent m;
    m.set_signer(user_);
    m.set_file_name("report.pdf");
    m.set_file_size(size);
    m.set_segment_size(segmentSize);
    m.set_file_root("file-root-1");
    // Rounds up, so a partial last segment gets its own root: 10 bytes in segments of 4 give (10 +
    // 3) / 4 = 3. A segmentSize of 0 would divide by zero here, so tests of that value set it on
    // the finished message.
    const int64_t segments = (size + segmentSize - 1) / segmentSize;
    for (int64_t i = 0; i < segments; ++i) m.add_segment_roots(root(static_cast<int>(i)));
    m.mutable_policy()->set_duration_seconds(kDay);
    return m;
  }

  // Writes straight into the fixture's context, with no rollback on error. Use a cache context and
  // CreateIntentAs where a call's writes must not be seen by later ones.
  Result<v1::MsgCreateIntentResponse> create(const v1::MsgCreateIntent& m) {
    return CreateIntentAs(k(), ctx(), m);
  }
  // A missing intent is recorded as a failure, but an empty one is returned, so the field checks
  // that follow fail too and do not dereference nothing.
  v1::Intent stored(const std::string& id) {
    auto i = k().GetIntent(ctx(), id);
    EXPECT_TRUE(i.has_value()) << id;
    return i.value_or(v1::Intent{});
  }
  std::vector<chain::Event> eventsOf(std::string_view type) {
    std::vector<chain::Event> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  // The bech32 form of account(1), which the constructor funds. The two must stay the same account
  // or the balance checks lose their meaning.
  const std::string user_ = bech(1);
  testing::RecordingServices rs_;
};

TEST_F(CreateIntentTest, StoresThePendingIntentAndReservesItsMiners) {
  v1::MsgCreateIntent m = request();
  m.set_collection_id("");
  auto r = create(m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), "pending");
  EXPECT_EQ(r->locked_fee(), kQuote1000);

  const v1::Intent i = stored(r->intent_id());
  EXPECT_EQ(i.intent_id(), r->intent_id());
  EXPECT_EQ(i.user(), user_);
  EXPECT_EQ(i.file_name(), "report.pdf");
  EXPECT_EQ(i.file_size(), 1000);
  EXPECT_EQ(i.segment_size(), 1000);
  EXPECT_EQ(i.file_root(), "file-root-1");
  EXPECT_EQ(std::vector<std::string>(i.segment_roots().begin(), i.segment_roots().end()),
            std::vector<std::string>{root(0)});
  EXPECT_EQ(i.status(), "pending");
  EXPECT_EQ(i.storage_status(), "awaiting_upload");
  ASSERT_TRUE(i.has_erasure());  // the request left it out
  EXPECT_EQ(i.erasure().data_shards(), 4u);
  EXPECT_EQ(i.erasure().parity_shards(), 2u);
  EXPECT_EQ(i.access_status(), "public");
  EXPECT_EQ(i.locked_fee(), kQuote1000);
  // Without a session nothing is set aside for the later commit and finalize; the session test
  // expects 1000 here.
  EXPECT_EQ(i.service_reserve(), "0");
  EXPECT_EQ(i.created_at_unix(), kNow);
  // This day is the default upload window, not the storage duration, which merely has the same
  // length in this request. A request with its policy cleared gets the same deadline.
  EXPECT_EQ(i.deadline_unix(), kNow + kDay);
  EXPECT_EQ(i.policy().duration_seconds(), kDay);
  EXPECT_EQ(i.uploaded_size(), 0);
  EXPECT_EQ(i.committed_segments(), 0);
  EXPECT_EQ(i.expires_at_unix(), 0);
  EXPECT_FALSE(i.commit_fee_charged());
  EXPECT_TRUE(amountOf(i.paid_fee()).isZeroOrAbsent());

  // Six slots of one segment, each 250 bytes (1000 over 4 data shards), reserved on the miner
  // the placement chose.
  ASSERT_EQ(i.assignments_size(), 6);
  // Expected bytes per miner address. Looking up a miner that got no shard yields 0, so the loop
  // below also checks that such miners have nothing reserved.
  std::map<std::string, uint64_t> placed;
  for (int s = 0; s < 6; ++s) {
    const auto& a = i.assignments(s);
    EXPECT_EQ(a.segment_index(), 0);
    EXPECT_EQ(a.shard_index(), s);
    placed[a.miner_address()] += 250;
  }
  uint64_t reserved = 0;
  for (uint8_t fill = 0x10; fill < 0x15; ++fill) {
    const uint64_t got = miner(bech(fill)).reserved_bytes();
    EXPECT_EQ(got, placed[bech(fill)]) << bech(fill);
    reserved += got;
  }
  // Six shards of 250 bytes: the 1000 file bytes grow by 6/4 through the parity shards.
  EXPECT_EQ(reserved, 1500u);
  // The lookup can itself fail, so the result is checked first and the answer it carries second.
  auto filed = k().indexes().reservedIntents.has(ctx(), r->intent_id());
  ASSERT_TRUE(filed);
  EXPECT_TRUE(*filed);
  // Pending usage counts file bytes, so it is 1000 here and not the 1500 reserved on the miners.
  EXPECT_EQ(k().PendingUsage(ctx(), user_), (PendingUsageTotals{1, 1000}));

  // The quote went to the escrow, the creation fee to the fee pool.
  EXPECT_EQ(balance(account(1)), kvl(1000) - wei(kQuote1000) - wei(kCreationFee));
  EXPECT_EQ(moduleBalance("storage"), wei(kQuote1000));
  EXPECT_EQ(moduleBalance("feepool"), wei(kCreationFee));
  EXPECT_TRUE(rs_.calls.empty());  // no collection, no session
}

// The encryption metadata is kept as sent, and its presence makes the intent private.
TEST_F(CreateIntentTest, EncryptedIntentIsStoredPrivateWithItsMetadata) {
  v1::MsgCreateIntent m = request();
  const std::string sealed = "enc:" + base64Encode(Bytes(28, 0xAB));
  // The sealed form is required: with encryption metadata present, a plaintext name is refused, as
  // one of the refusal cases shows.
  m.set_file_name(sealed);
  v1::EncryptionMetadata& e = *m.mutable_encryption();
  e.set_algorithm("xchacha20-poly1305");
  e.set_key_envelope_id("env-1");
  e.set_content_hash("content");
  e.set_key_hash("key");
  auto r = create(m);
  ASSERT_TRUE(r) << r.error().text();
  const v1::Intent i = stored(r->intent_id());
  EXPECT_EQ(i.access_status(), "private");
  ASSERT_TRUE(i.has_encryption());
  // Comparing the serialized messages covers all the metadata fields at once, so a field dropped
  // on the way to the store would show up.
  EXPECT_EQ(i.encryption().SerializeAsString(), e.SerializeAsString());
  EXPECT_EQ(i.file_name(), sealed);
}

TEST_F(CreateIntentTest, EmitsTheCreateEventThenTheTypedOne) {
  auto r = create(request());
  ASSERT_TRUE(r) << r.error().text();
  const auto& events = ctx().events().events();
  // The service fee event comes before these two, so they are found by counting from the end and
  // not by a fixed index.
  ASSERT_GE(events.size(), 3u);
  const chain::Event& plain = events[events.size() - 2];
  EXPECT_EQ(plain.type, "korvel.storage.create_intent");
  EXPECT_EQ(plain.attributes,
            (std::vector<chain::Attribute>{
                {"intent_id", r->intent_id()}, {"user", user_}, {"locked_fee", kQuote1000}}));
  const chain::Event& typed = events.back();
  EXPECT_EQ(typed.type, "korvel.storage.v1.EventIntentCreated");
  v1::EventIntentCreated created;
  ASSERT_TRUE(chain::parseTypedEvent(typed, created));
  EXPECT_EQ(created.intent_id(), r->intent_id());
  EXPECT_EQ(created.user(), user_);
  EXPECT_EQ(created.file_root(), "file-root-1");
  EXPECT_EQ(created.locked_fee(), kQuote1000);
  // The creation fee was charged before, to the signer.
  auto fees = eventsOf("korvel.storage.service_fee");
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0].attributes,
            (std::vector<chain::Attribute>{{"payer", user_}, {"amount_wei", kCreationFee}}));
}

TEST_F(CreateIntentTest, IntentIdsHashSignerRootHeightAndCounter) {
  // The address and the height go into the hashes below. Checking them first makes a change in the
  // fixture fail here, with a readable value, and not as an unexplained hash mismatch.
  ASSERT_EQ(user_, "korvel1qyqszqgpqyqszqgpqyqszqgpqyqszqgp5l9dl0");
  ASSERT_EQ(ctx().height(), 1);
  auto first = create(request());
  ASSERT_TRUE(first) << first.error().text();
  // Signer, root and height are all equal, so the counter alone keeps the second id from
  // overwriting the first intent.
  auto second = create(request());  // same signer, root and block
  ASSERT_TRUE(second) << second.error().text();
  // Computed with python3 hashlib: sha256(f"{signer}|file-root-1|1|{counter}") for counters 1, 2.
  EXPECT_EQ(first->intent_id(),
            "intent_0ef1174bca67e02b3c1cf92ef0bcd0d2821f20b13fae055db4451fc47528448e");
  EXPECT_EQ(second->intent_id(),
            "intent_005dea1bf1f072affe0ebb9bb82221289bf14b204402384c8cbe65fb141b73ce");
}

// One edit to a valid request and the complete error text it must produce. A null code means that
// only the text is compared.
struct Refusal {
  std::string name;
  std::function<void(v1::MsgCreateIntent&)> edit;
  std::string text;
  const RegisteredError* code;
};

// Some edits break more than one rule, and the expected text then fixes which check comes first.
// For example, a size of 68719476737 no longer fits the single root, yet the size bound must
// answer.
TEST_F(CreateIntentTest, RefusesWithTheFirstFailingRule) {
  // Taken from the address parser itself, so the case pins the handler's wrapping and not the
  // parser's wording.
  const std::string signerError = chain::accAddressFromBech32("korvel1nonsense").error().text();
  // 64 characters, the right length, with a last one that is not a hex digit, so the length cannot
  // be the reason for the refusal.
  const std::string badHex = std::string(63, 'a') + "g";
  // Two digits are cut to make room for the prefix. The text stays 64 characters long, so it is
  // refused for its "x" and not for its length.
  const std::string prefixed = "0x" + root(0).substr(2);
  const Refusal cases[] = {
      {"signer", [](auto& m) { m.set_signer("korvel1nonsense"); },
       "invalid signer: " + signerError + ": invalid request", &ErrInvalidRequest},
      {"size zero", [](auto& m) { m.set_file_size(0); },
       "file size 0 out of bounds [1, 68719476736]: invalid request", &ErrInvalidRequest},
      {"size above the maximum", [](auto& m) { m.set_file_size(68719476737); },
       "file size 68719476737 out of bounds [1, 68719476736]: invalid request", &ErrInvalidRequest},
      {"no file root", [](auto& m) { m.set_file_root(""); },
       "file root and segment size are required: invalid request", &ErrInvalidRequest},
      {"no segment size", [](auto& m) { m.set_segment_size(0); },
       "file root and segment size are required: invalid request", &ErrInvalidRequest},
      {"segment one byte above 16 GiB",
       [](auto& m) {
         // The file grows with the segment so that it still fits in one segment and the single
         // root stays the right number.
         m.set_file_size(17179869185);
         m.set_segment_size(17179869185);
       },
       "segment size 17179869185 exceeds the 17179869184 cap (larger shards cannot be "
       "proven): invalid request",
       &ErrInvalidRequest},
      {"text rules, unchanged", [](auto& m) { m.set_content_type("text/html"); },
       "unsupported content_type \"text/html\": only text/plain is interpreted (optional ; "
       "charset=utf-8 suffix allowed): invalid request",
       &ErrInvalidRequest},
      {"roots short", [](auto& m) { m.set_file_size(1001); },
       "segment_roots has 1 entries, want 2: invalid request", &ErrInvalidRequest},
      {"non-hex root", [&](auto& m) { m.set_segment_roots(0, badHex); },
       "segment_roots[0] is not a 32-byte hex hash: invalid request", &ErrInvalidRequest},
      {"0x root", [&](auto& m) { m.set_segment_roots(0, prefixed); },
       "segment_roots[0] is not a 32-byte hex hash: invalid request", &ErrInvalidRequest},
      {"short root", [](auto& m) { m.set_segment_roots(0, root(0).substr(2)); },
       "segment_roots[0] is not a 32-byte hex hash: invalid request", &ErrInvalidRequest},
      {"erasure 6+3",
       [](auto& m) {
         m.mutable_erasure()->set_data_shards(6);
         m.mutable_erasure()->set_parity_shards(3);
       },
       "erasure policy is fixed at 4+2, got 6+3: invalid request", &ErrInvalidRequest},
      {"erasure 4+0", [](auto& m) { m.mutable_erasure()->set_data_shards(4); },
       "erasure policy is fixed at 4+2, got 4+0: invalid request", &ErrInvalidRequest},
      {"151 segments fail on receipts",
       [](auto& m) {
         // 151 segments of six shards need 906 receipts, the first count above 900. The roots are
         // rebuilt to match, so that their number is not what gets refused.
         m.set_file_size(151 * 1000);
         m.clear_segment_roots();
         for (int i = 0; i < 151; ++i) m.add_segment_roots(root(i));
       },
       "intent needs 906 receipts, above the 900 one finalize can sweep; use a larger segment "
       "size or split the file: invalid request",
       &ErrInvalidRequest},
      {"missing collection", [](auto& m) { m.set_collection_id("col-missing"); },
       "collection col-missing not found: invalid request", &ErrInvalidRequest},
      {"collection of another account", [](auto& m) { m.set_collection_id("col-other"); },
       "collection belongs to another account: invalid request", &ErrInvalidRequest},
      {"sealed name on a public intent", [](auto& m) { m.set_file_name("enc:abcd"); },
       "file_name \"enc:\" carries the sealed-name marker on a public intent: invalid request",
       &ErrInvalidRequest},
      {"plain name on a private intent", [](auto& m) { m.mutable_encryption(); },
       "encrypted intent must store file_name sealed, got plaintext: invalid request",
       &ErrInvalidRequest},
      {"malformed locked fee", [](auto& m) { m.set_locked_fee("12x"); },
       "invalid locked_fee: " + decodeAmount("12x").error().text() + ": invalid request",
       &ErrInvalidRequest},
      {"negative duration", [](auto& m) { m.mutable_policy()->set_duration_seconds(-1); },
       "duration must not be negative: invalid request", &ErrInvalidRequest},
      {"duration above the cap",
       [](auto& m) { m.mutable_policy()->set_duration_seconds(3153600001); },
       "duration 3153600001 exceeds the 3153600000 second cap: invalid request",
       &ErrInvalidRequest},
      {"deadline now", [](auto& m) { m.set_deadline_unix(kNow); },
       fmt::format("upload deadline {} is not in the future: invalid request", kNow),
       &ErrInvalidRequest},
      {"deadline a second past 30 days", [](auto& m) { m.set_deadline_unix(kNow + 2592001); },
       "upload deadline is more than 30 days away: invalid request", &ErrInvalidRequest},
      {"locked fee below the quote", [](auto& m) { m.set_locked_fee("63578049999"); },
       "locked fee 63578049999 below quote " + kQuote1000 + ": insufficient funds",
       &ErrInsufficientFunds},
      {"session errors unchanged", [](auto& m) { m.set_session_id("sess-missing"); },
       "upload session sess-missing not found", nullptr},
      {"segment plan", [](auto& m) { m.add_segments()->set_index(0); },
       "segment plan 0 has no root: invalid request", &ErrInvalidRequest},
      {"shard hashes against the root",
       [](auto& m) {
         // The plan names the right segment root, so the check goes on to the shard hashes. Their
         // Merkle root is not root(0), which is what has to be caught.
         auto* plan = m.add_segments();
         plan->set_root(root(0));
         for (int s = 0; s < 6; ++s) plan->add_shard_hashes(root(100 + s));
       },
       "segment 0 shard_hashes do not match the segment root: invalid request", &ErrInvalidRequest},
  };
  // Collections live in the recorder and not in chain state, so this one stays in place when the
  // cases' cache contexts are dropped.
  rs_.collections["col-other"].set_user(bech(2));
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    v1::MsgCreateIntent m = request();
    c.edit(m);
    chain::Branch branch = ctx().CacheContext();  // dropped: each case starts afresh
    auto r = CreateIntentAs(k(), branch.ctx(), m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    if (c.code != nullptr) {
      EXPECT_TRUE(r.error().is(*c.code));
    }
  }
}

// The deadline comes last and has a default, so that only cases which change it need to give one.
struct Accepted {
  std::string name;
  std::function<void(v1::MsgCreateIntent&)> edit;
  int64_t wantDeadline = kNow + kDay;
};

// The accepting side of the refusal table: many of these values lie one step inside a limit that
// the other test crosses.
TEST_F(CreateIntentTest, AcceptsTheEdgesOfEachLimit) {
  const Accepted cases[] = {
      {"erasure absent", [](auto&) {}},
      {"erasure 0+0", [](auto& m) { m.mutable_erasure(); }},
      {"erasure 4+2",
       [](auto& m) {
         m.mutable_erasure()->set_data_shards(4);
         m.mutable_erasure()->set_parity_shards(2);
       }},
      {"150 segments, 900 receipts",
       [](auto& m) {
         // 149999 bytes round up to 150 segments, the last one a byte short, and 150 * 6 = 900
         // receipts is exactly what is allowed.
         m.set_file_size(150 * 1000 - 1);
         m.clear_segment_roots();
         for (int i = 0; i < 150; ++i) m.add_segment_roots(root(i));
       }},
      {"segment of exactly 16 GiB",
       [](auto& m) {
         m.set_file_size(17179869184);
         m.set_segment_size(17179869184);
       }},
      {"deadline exactly 30 days away", [](auto& m) { m.set_deadline_unix(kNow + 2592000); },
       kNow + 2592000},
      {"deadline a second away", [](auto& m) { m.set_deadline_unix(kNow + 1); }, kNow + 1},
      {"negative deadline is the default", [](auto& m) { m.set_deadline_unix(-5); }},
      {"upper-case roots",
       [](auto& m) {
         // Upper-case hex digits are valid and are not folded to lower case; the stored root is
         // compared with the request as it was sent.
         std::string upper = root(0);
         for (char& ch : upper)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         m.set_segment_roots(0, upper);
       }},
      {"permanent deal", [](auto& m) { m.clear_policy(); }},
      {"own collection", [](auto& m) { m.set_collection_id("col-own"); }},
      {"text intent", [](auto& m) { m.set_content_type(" TEXT/plain; charset=utf-8"); }},
  };
  rs_.collections["col-own"].set_user(user_);
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    v1::MsgCreateIntent m = request();
    c.edit(m);
    chain::Branch branch = ctx().CacheContext();
    auto r = CreateIntentAs(k(), branch.ctx(), m);
    ASSERT_TRUE(r) << r.error().text();
    auto i = k().GetIntent(branch.ctx(), r->intent_id());
    ASSERT_TRUE(i);
    EXPECT_EQ(i->deadline_unix(), c.wantDeadline);
    EXPECT_EQ(i->erasure().data_shards(), 4u);
    EXPECT_EQ(i->erasure().parity_shards(), 2u);
    EXPECT_EQ(i->segment_roots_size(), m.segment_roots_size());
    EXPECT_EQ(i->segment_roots(0), m.segment_roots(0));  // stored as sent
    EXPECT_EQ(i->assignments_size(), 6 * m.segment_roots_size());
    EXPECT_EQ(i->collection_id(), m.collection_id());
    // The content type is stored in normal form: " TEXT/plain; charset=utf-8" loses its space, its
    // capitals and its charset suffix.
    EXPECT_EQ(i->content_type(), m.content_type().empty() ? "" : "text/plain");
  }
}

TEST_F(CreateIntentTest, LockedFeeAboveTheQuoteIsEscrowedWhole) {
  struct Case {
    std::string lockedFee;
    std::string held;
  };
  // An empty or zero offer means the quote. An offer above it is held in full: of 100000000000
  // wei, the 36421950000 beyond the quote go to the escrow as well.
  const Case cases[] = {{"", kQuote1000},
                        {"0", kQuote1000},
                        {kQuote1000, kQuote1000},
                        {"100000000000", "100000000000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lockedFee);
    v1::MsgCreateIntent m = request();
    m.set_locked_fee(c.lockedFee);
    chain::Branch branch = ctx().CacheContext();
    auto r = CreateIntentAs(k(), branch.ctx(), m);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->locked_fee(), c.held);
    EXPECT_EQ(k().GetIntent(branch.ctx(), r->intent_id())->locked_fee(), c.held);
    // The fixture's balance helpers read the outer context and would not see payments made in this
    // branch, so the bank is asked with the branch's context.
    const auto& bank = host_.bank();
    EXPECT_EQ(bank.GetBalance(branch.ctx(), chain::moduleAddress("storage"), kDenom).amount,
              wei(c.held));
    EXPECT_EQ(bank.GetBalance(branch.ctx(), account(1), kDenom).amount,
              kvl(1000) - wei(c.held) - wei(kCreationFee));
  }
}

TEST_F(CreateIntentTest, SessionPaysQuoteCreationFeeAndReserve) {
  // The recorded draw only lowers the session's figure and moves no coins, so the module account
  // needs money of its own to pay the 5000 creation fee from.
  fund(chain::moduleAddress("storage"), math::Int(100000));
  // 1000 bytes at 1000 per GiB come to far less than the 5000 floor, so the floor is charged. The
  // draw is 2100 for the quote, 5000 for creation and 1000 in reserve: 8100 of the 10000.
  rs_.uploadSessions["sess-1"] = sessionOf("sess-1", user_, "10000");
  rs_.collections["col-own"].set_user(user_);
  v1::MsgCreateIntent m = request();
  m.set_session_id("sess-1");
  m.set_collection_id("col-own");
  m.set_locked_fee("999999");  // a session holds the quote whatever the request offers
  auto r = create(m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->locked_fee(), "2100");

  // The order matters: the collection is checked before the session is touched, and the session is
  // saved with its new counters only after the draw has succeeded.
  EXPECT_EQ(rs_.calls,
            (std::vector<std::string>{
                "GetCollection(col-own)", "uploadSessionForCreate(sess-1, " + user_ + ")",
                "drawUploadSessionFee(sess-1, 8100)", "SetUploadSession(sess-1)"}));
  const v1::UploadSession& s = rs_.uploadSessions.at("sess-1");
  EXPECT_EQ(s.fee_remaining(), "1900");
  EXPECT_EQ(s.intent_count(), 4u);
  EXPECT_EQ(s.open_intents(), 2u);

  const v1::Intent i = stored(r->intent_id());
  EXPECT_EQ(i.locked_fee(), "2100");
  EXPECT_EQ(i.service_reserve(), "1000");
  EXPECT_EQ(i.session_id(), "sess-1");
  // The signer pays nothing; the creation fee leaves the module's own account.
  EXPECT_EQ(balance(account(1)), kvl(1000));
  // Only the creation fee leaves. The quote of 2100 and the reserve of 1000 are already in this
  // account, so holding them for the intent moves no coins.
  EXPECT_EQ(moduleBalance("storage"), math::Int(100000 - 5000));
  EXPECT_EQ(moduleBalance("feepool"), math::Int(5000));
  auto fees = eventsOf("korvel.storage.service_fee");
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0].attributes,
            (std::vector<chain::Attribute>{{"payer", "storage"}, {"amount_wei", "5000"}}));
}

TEST_F(CreateIntentTest, SessionAndBankFailuresEndTheMessage) {
  rs_.uploadSessions["sess-1"] = sessionOf("sess-1", user_, "10000");
  // The session holds enough for the draw, so the failure has to be scripted. Its text must come
  // back without any added wrapping.
  rs_.script["drawUploadSessionFee"] = [](const chain::Context&) -> Result<void> {
    return fail(chain::wrap(ErrInsufficientFunds, "upload session needs 8100 but only 10 remains"));
  };
  v1::MsgCreateIntent m = request();
  m.set_session_id("sess-1");
  auto r = create(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload session needs 8100 but only 10 remains: insufficient funds");
  // The draw is the last call logged, so the session's counters were not saved after the failure.
  EXPECT_EQ(rs_.calls.back(), "drawUploadSessionFee(sess-1, 8100)");

  // A signer who can pay the creation fee but not the escrow.
  const std::string poor = bech(3);
  // Exactly the creation fee, which is much larger than the quote. The escrow can therefore be the
  // step that fails only if the fee is taken first; in the other order the error would begin with
  // "service fee: ".
  fund(account(3), wei(kCreationFee));
  m = request();
  m.set_signer(poor);
  chain::Branch branch = ctx().CacheContext();
  r = CreateIntentAs(k(), branch.ctx(), m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInsufficientFunds));
  EXPECT_TRUE(r.error().text().starts_with("spendable balance")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with(": insufficient funds")) << r.error().text();

  // One who cannot pay the creation fee either.
  m.set_signer(bech(4));
  r = CreateIntentAs(k(), branch.ctx(), m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInsufficientFunds));
  EXPECT_TRUE(r.error().text().starts_with("service fee: ")) << r.error().text();
}

TEST_F(CreateIntentTest, PendingLimits) {
  setParams([](v1::Params& p) {
    p.set_max_pending_intents(2);
    p.set_max_pending_bytes(3000);
  });
  ASSERT_TRUE(create(request(1000)));
  {
    // Pending 1000 + 2001 is above 3000.
    chain::Branch branch = ctx().CacheContext();
    // 1000 + 2001 = 3001 bytes. There is one pending intent against a limit of two, so the byte
    // limit is the one that answers; the large segment size keeps the request to a single root.
    auto r = CreateIntentAs(k(), branch.ctx(), request(2001, 2001));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "unfinalized intents exceed 3000 bytes: intent is not in a valid state for this "
              "operation");
    EXPECT_TRUE(r.error().is(ErrInvalidIntentState));
  }
  ASSERT_TRUE(create(request(2000, 2000)));  // exactly the limit
  // Both limits are now used up, at two intents and 3000 bytes. The error names the count, so that
  // rule is checked before the bytes.
  auto third = create(request(1));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(),
            "too many unfinalized intents (2): intent is not in a valid state for this operation");

  // The limits are per signer.
  fund(account(2), kvl(10));
  v1::MsgCreateIntent other = request();
  other.set_signer(bech(2));
  EXPECT_TRUE(create(other));
}

TEST_F(CreateIntentTest, PendingBytesRefusedOnceTheLimitIsReached) {
  setParams([](v1::Params& p) { p.set_max_pending_bytes(1000); });
  ASSERT_TRUE(create(request(1000)));
  // The first intent filled the limit exactly and was accepted, so a single further byte must be
  // refused.
  auto r = create(request(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "unfinalized intents exceed 1000 bytes: intent is not in a valid state for this "
            "operation");
}

TEST_F(CreateIntentTest, DeclaredShardHashesArePinned) {
  // file_size 10 in segments of 4: shard sizes 1, 1 and 1 (2 bytes over 4 data shards).
  v1::MsgCreateIntent m = request(10, 4);
  for (int seg = 0; seg < 3; ++seg) {
    std::vector<std::string> hashes;
    // Numbering by 10 * seg + s gives each slot its own hash, as s stays below 10: segment 2,
    // shard 3 gets root(23). A hash filed under the wrong slot would be noticed.
    for (int s = 0; s < 6; ++s) hashes.push_back(root(10 * seg + s));
    // The root has to be rebuilt from the shard hashes, because a plan whose hashes do not lead to
    // its segment root is refused.
    m.set_segment_roots(seg, MerkleRoot(hashes));
    auto* plan = m.add_segments();
    plan->set_index(seg);
    plan->set_root(m.segment_roots(seg));
    for (const auto& h : hashes) plan->add_shard_hashes(h);
  }
  auto r = create(m);
  ASSERT_TRUE(r) << r.error().text();
  const v1::Intent i = stored(r->intent_id());
  // Three segments of six shards each. The assignments are then matched by their own indexes, so
  // the check does not depend on their order.
  ASSERT_EQ(i.assignments_size(), 18);
  for (const auto& a : i.assignments()) {
    EXPECT_EQ(a.shard_hash(), root(10 * a.segment_index() + a.shard_index()));
    EXPECT_EQ(a.shard_size(), 1);
  }
  EXPECT_EQ(i.segments_size(), 3);
}

TEST_F(CreateIntentTest, PlacementFailurePassesThrough) {
  for (uint8_t fill = 0x10; fill < 0x15; ++fill) {
    // Stored under the same addresses, these replace the five miners of the constructor. The
    // status is the one thing that differs, so it alone makes placement fail.
    v1::Miner gone = routableMiner(fill);
    gone.set_status("exiting");
    putMiner(gone);
  }
  auto r = create(request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrMinerNotFound)) << r.error().text();
}

}  // namespace
}  // namespace korvel::storage
