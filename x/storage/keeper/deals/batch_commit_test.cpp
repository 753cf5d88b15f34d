/*
 * Tests that drive the batch commit handler through a keeper fixture holding six registered miners
 * and one pending intent. A test may alter the stored intent or miners, builds signed receipts
 * from the fixture's copy of the intent, and sends them through a wrapper that keeps the writes
 * only on success. Two parameter tables cover refusals, first of the message and then of a single
 * receipt, each pinning down the error text. The remaining tests follow accepted batches into
 * status, byte counts, fees and events. Receipts copy their fields from the fixture's intent, so
 * the order of editing the intent and building the receipt matters.
 */
#include "x/storage/keeper/deals/batch_commit.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "chain/errors.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "legacysign/committed_receipt_fixture.h"
#include "legacysign/receipt.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"
#include "x/storage/types/segment_path_fixture.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::kDenom;

// This has to be the block time of the fixture's context. The expiry cases rely on it: a deadline
// of kNow - 1 has passed, while one of kNow is still open.
constexpr int64_t kNow = testing::kGenesisTime + 5;
// Differs from the 300 in the session's fee snapshot, so a balance change shows which of the two
// prices was charged.
constexpr int64_t kCommitFee = 7;
const std::string kIntent = "intent_batch";

// The same seed gives the same key on every run. The case tables depend on this, because they work
// out a miner's address without having a fixture at hand.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}
// Wraps the 20 bytes of the key's Ethereum address as a bech32 account address, so a miner's chain
// account and the address recovered from its signature come from one key.
std::string bechOf(const Secp256k1PrivateKey& key) {
  const EthAddress a = ethAddress(key.publicKey());
  return chain::accAddressToBech32(Bytes(a.begin(), a.end()));
}

// Shared fixture. Its helpers are public because the edit functions in the case tables live
// outside the class and reach in through a reference; putMiner is re-exported for the same reason.
class BatchCommitTest : public testing::KeeperTest {
 public:
  BatchCommitTest() : rs_(keeper_) {
    keeper_.SetNeighbourServices(rs_.all());
    v1::Params p = DefaultParams();
    // The fee is a decimal string in the parameters. It must be set before any commit, since a
    // batch outside a session pays this price.
    p.mutable_service_fees()->set_batch_commit(std::to_string(kCommitFee));
    auto r = k().SetParams(ctx(), p);
    EXPECT_TRUE(r) << r.error().text();
    // Account 0x31 is the intent's owner and the signer of messages. Its coins pay the per-batch
    // fee; another account, such as 0x33 in the table below, starts without funds.
    EXPECT_TRUE(host_.fund(account(0x31), coins(1'000'000)));
    for (int i = 0; i < 6; ++i) {
      // The expected error texts rebuild these addresses from the same words, for example
      // bechOf(keyOf("batch miner 0")), so the seed text cannot change here alone.
      keys_.push_back(keyOf(fmt::format("batch miner {}", i)));
      v1::Miner m = testing::activeMiner(bechOf(keys_.back()));
      // Registered with the 0x prefix and in compressed form, the same spelling that receipts
      // carry. Other spellings of the key are tried in the variants test.
      m.set_public_key("0x" + hexEncode(keys_.back().publicKey().compressed()));
      putMiner(m);
    }
    // 10,000 bytes in 6,000-byte segments give two segments of 6,000 and 4,000 bytes. With four
    // data shards their shards are 1,500 and 1,000 bytes, the figures that the tests below add up.
    makeIntent(10'000, 6'000);
  }

  using KeeperTest::putMiner;

  static Bytes account(uint8_t fill) { return testing::account(fill); }
  static chain::Coins coins(int64_t n) {
    return chain::Coins::of(std::string(kDenom), math::Int(n));
  }
  math::Int balance(BytesView address) {
    return host_.bank().GetBalance(ctx(), address, kDenom).amount;
  }
  math::Int moduleBalance(std::string_view module) { return balance(chain::moduleAddress(module)); }

  // An intent of size bytes in segments of segmentSize, shard i of every segment placed on
  // miner i, each segment root the Merkle root of its six shard hashes.
  void makeIntent(int64_t size, int64_t segmentSize) {
    // Starts from an empty message, so a second call in one test drops every earlier edit. The id
    // stays the same, which means the stored intent is replaced and not joined by another.
    intent_ = v1::Intent();
    intent_.set_intent_id(kIntent);
    intent_.set_user(user_);
    intent_.set_file_size(size);
    intent_.set_segment_size(segmentSize);
    intent_.set_file_root("file-root-batch");
    intent_.mutable_erasure()->set_data_shards(4);
    intent_.mutable_erasure()->set_parity_shards(2);
    intent_.set_status(std::string(kIntentPending));
    intent_.set_storage_status("awaiting_upload");
    intent_.set_deadline_unix(kNow + 3600);
    hashes_.clear();
    // Rounds up so that a short tail gets its own segment: (10000 + 5999) / 6000 = 2.
    const int64_t segments = (size + segmentSize - 1) / segmentSize;
    for (int64_t s = 0; s < segments; ++s) {
      std::vector<std::string> shardHashes;
      for (int i = 0; i < 6; ++i) {
        // Hashes a text naming the slot in place of real shard bytes. Sizes are therefore free of
        // the content, which lets one test use shards of 4 GiB. kHash00 below repeats this wording
        // and must stay in step with it.
        shardHashes.push_back(HashBytes(fmt::format("segment {} shard {}", s, i)));
        auto* a = intent_.add_assignments();
        a->set_miner_address(bechOf(keys_[i]));
        a->set_segment_index(static_cast<int32_t>(s));
        a->set_shard_index(i);
        a->set_shard_hash(shardHashes.back());
        a->set_shard_size(shardSize(s));
      }
      // The root covers data and parity shards alike, in shard order. Merkle paths are later cut
      // from the same list in hashes_, so a receipt proves its shard only while both keep that
      // order.
      intent_.add_segment_roots(MerkleRoot(shardHashes));
      hashes_.push_back(std::move(shardHashes));
    }
    putIntent(intent_);
  }

  // The shard size the handler is expected to demand: the segment's length, cut short for the last
  // one, divided by the four data shards and rounded up. For segment 1 that is min(10000 - 6000,
  // 6000) = 4000, hence 1000. The divisor is fixed and does not follow an edited erasure setting.
  int64_t shardSize(int64_t segment) const {
    const int64_t length =
        std::min(intent_.file_size() - segment * intent_.segment_size(), intent_.segment_size());
    return (length + 3) / 4;
  }

  // The receipt miner `miner` signs for the slot, as its upload answer carries it, turned into
  // the record a client commits.
  v1::MinerReceipt receipt(int32_t segment, int32_t shard, int miner = -1,
                           const std::function<void(legacysign::MinerReceipt&)>& edit = {}) {
    // A negative miner means the one the slot is assigned to, since shard i is placed on miner i.
    // Passing another index gives a correctly signed receipt from the wrong miner.
    const Secp256k1PrivateKey& key = keys_.at(miner < 0 ? shard : miner);
    return receiptBy(key, segment, shard, edit);
  }
  v1::MinerReceipt receiptBy(const Secp256k1PrivateKey& key, int32_t segment, int32_t shard,
                             const std::function<void(legacysign::MinerReceipt&)>& edit = {}) {
    const EthAddress address = ethAddress(key.publicKey());
    legacysign::MinerReceipt r;
    r.minerAddress = "0x" + hexEncode(address);
    r.minerPublicKey = "0x" + hexEncode(key.publicKey().compressed());
    r.user = user_;
    r.intentId = kIntent;
    r.fileRoot = intent_.file_root();
    r.segmentId = segment;
    // Read from intent_ at the moment of the call, so an intent edited beforehand shows up in the
    // receipt. The segment must still have an entry in the list.
    r.segmentRoot = intent_.segment_roots(segment);
    r.shardIndex = shard;
    r.shardId = fmt::format("{}-{}", segment, shard);
    r.shardHash = hashes_.at(segment).at(shard);
    r.shardCid = "cid-" + r.shardHash.substr(0, 8);
    r.shardSize = shardSize(segment);
    r.sectorCommitment = r.shardHash;
    // The seal binds the shard hash to the miner's bech32 address, not to the hex address that the
    // receipt itself carries.
    r.minerSeal = MinerSeal(r.shardHash, bechOf(key));
    r.expiresAtUnix = kNow + 3600;
    r.minerEndpoint = "https://miner.example";
    r.merklePath = testing::segmentPath(hashes_.at(segment), static_cast<size_t>(shard));
    r.leafSize = 4096;
    // Runs before signing, so the signature covers whatever the caller changed, and a refusal then
    // comes from the value itself and not from a broken signature.
    if (edit) edit(r);
    EXPECT_TRUE(legacysign::SignReceipt(r, key));

    return legacysign::testing::committedOf(r);
  }

  v1::MsgBatchCommit message(std::vector<v1::MinerReceipt> receipts) {
    v1::MsgBatchCommit m;
    m.set_signer(user_);
    m.set_intent_id(kIntent);
    for (auto& r : receipts) *m.add_receipts() = std::move(r);
    return m;
  }
  // As the host runs a message: its writes and events stay only when it succeeds.
  Result<v1::MsgBatchCommitResponse> commit(const v1::MsgBatchCommit& m) {
    // The handler may write before it finds an error. Running it on a branch that is dropped on
    // failure is what lets the tests expect untouched state after a refusal, fee included.
    chain::Branch branch = ctx().CacheContext();
    auto r = BatchCommitAs(k(), branch.ctx(), m);
    if (r) branch.commit();
    return r;
  }
  // Commits and expects success.
  v1::MsgBatchCommitResponse commitOk(std::vector<v1::MinerReceipt> receipts) {
    auto r = commit(message(std::move(receipts)));
    EXPECT_TRUE(r) << r.error().text();
    // After a failed commit the caller goes on with an empty response, so a test reports its later
    // mismatches too instead of stopping here.
    return r.value_or(v1::MsgBatchCommitResponse{});
  }
  // A missing intent comes back as an empty one, so a status comparison fails plainly without
  // dereferencing nothing.
  v1::Intent stored() { return k().GetIntent(ctx(), kIntent).value_or(v1::Intent{}); }
  std::string minerAddress(int i) const { return bechOf(keys_.at(i)); }
  std::vector<chain::Event> eventsOf(std::string_view type) {
    std::vector<chain::Event> out;
    // Reads the outer context, which receives a message's events only when its branch is
    // committed. Refused messages therefore leave nothing to find here.
    for (const auto& e : ctx().events().events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  void editMiner(int i, const std::function<void(v1::Miner&)>& edit) {
    // Reads the miner back from the store first, so bytes and reservations booked by earlier
    // commits survive the edit.
    v1::Miner m = miner(minerAddress(i));
    edit(m);
    putMiner(m);
  }
  void editIntent(const std::function<void(v1::Intent&)>& edit) {
    // Writes the fixture's whole copy back, and commits do not update that copy. Edit before the
    // first successful commit; afterwards this would reset the stored status, uploaded size and
    // fee mark to what they were before.
    edit(intent_);
    putIntent(intent_);
  }

  // Stands in for the neighbouring modules: it serves upload sessions, records each lookup by name
  // and arguments, and can be scripted to fail.
  testing::RecordingServices rs_;
  const std::string user_ = bech(0x31);
  std::vector<Secp256k1PrivateKey> keys_;
  // Indexed by segment and then shard. Both the receipt's hash and its Merkle path are taken from
  // here.
  std::vector<std::vector<std::string>> hashes_;
  // The intent as last written by the fixture, not as the handler left it; stored() gives the
  // latter.
  v1::Intent intent_;
};

using Attrs = std::vector<std::pair<std::string, std::string>>;
// Keeps the attributes in the order they were emitted, so comparing the result checks their order
// as well as their values.
Attrs attrsOf(const chain::Event& e) {
  Attrs out;
  for (const auto& a : e.attributes) out.emplace_back(a.key, a.value);
  return out;
}

// --- refusals before the receipts ---

struct MessageCase {
  std::string name;
  std::function<void(BatchCommitTest&, v1::MsgBatchCommit&)> edit;
  std::string want;  // the whole text, or its beginning when prefix
  // Null skips the check of the registered code and leaves the text as the only thing compared, as
  // in the row for a missing session.
  const RegisteredError* code;
  bool prefix = false;
};

// GoogleTest picks this up when it prints a parameter; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class BatchCommitMessageTest : public BatchCommitTest,
                               public ::testing::WithParamInterface<MessageCase> {};

TEST_P(BatchCommitMessageTest, IsRefused) {
  const MessageCase& tc = GetParam();
  // The message is valid until the edit runs, and its receipt is already signed by then. A change
  // to the intent made by the edit does not reach that receipt.
  v1::MsgBatchCommit m = message({receipt(0, 0)});
  tc.edit(*this, m);
  auto r = commit(m);
  ASSERT_FALSE(r);
  if (tc.prefix) {
    EXPECT_TRUE(r.error().text().starts_with(tc.want)) << r.error().text();
  } else {
    EXPECT_EQ(r.error().text(), tc.want);
  }
  if (tc.code) {
    EXPECT_TRUE(r.error().is(*tc.code)) << r.error().text();
  }
  EXPECT_FALSE(k().GetReceipt(ctx(), kIntent, 0, 0).has_value());
}

v1::UploadSession sessionOf(const std::string& user) {
  v1::UploadSession s;
  s.set_session_id("s-1");
  s.set_user(user);
  s.set_status("active");
  // The price frozen in the session. It differs from the 7 in the current parameters, so a charge
  // of 300 proves that the snapshot was used.
  s.mutable_fee_snapshot()->set_batch_commit_fee("300");
  return s;
}

// Every row spoils one condition of an otherwise good message. TooManySegments cuts the 10,000
// bytes into 66-byte segments, which makes 152 of them, and expects the same layout error as an
// impossible erasure setting. Row names become part of the test names, so they may hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Steps, BatchCommitMessageTest,
    ::testing::Values(
        MessageCase{"MalformedSigner", [](auto&, auto& m) { m.set_signer("nonsense"); },
                    "invalid signer: ", &ErrInvalidRequest, true},
        MessageCase{"UnknownIntent", [](auto&, auto& m) { m.set_intent_id("intent_none"); },
                    "intent not found", &ErrIntentNotFound},
        MessageCase{"NotTheOwner", [](auto&, auto& m) { m.set_signer(bech(0x32)); },
                    "intent user mismatch: invalid request", &ErrInvalidRequest},
        MessageCase{"OtherSession",
                    [](auto& t, auto& m) {
                      t.editIntent([](v1::Intent& i) { i.set_session_id("s-1"); });
                      m.set_session_id("s-2");
                    },
                    "session_id s-2 does not match the intent's session s-1: invalid request",
                    &ErrInvalidRequest},
        MessageCase{"SessionNamedButIntentHasNone", [](auto&, auto& m) { m.set_session_id("s-2"); },
                    "session_id s-2 does not match the intent's session : invalid request",
                    &ErrInvalidRequest},
        MessageCase{
            "Finalized",
            [](auto& t, auto&) { t.editIntent([](v1::Intent& i) { i.set_status("finalized"); }); },
            "intent status finalized: intent is not in a valid state for this operation",
            &ErrInvalidIntentState},
        MessageCase{"DeadlinePassed",
                    [](auto& t, auto&) {
                      t.editIntent([](v1::Intent& i) { i.set_deadline_unix(kNow - 1); });
                    },
                    "intent expired", &ErrIntentExpired},
        MessageCase{"NoReceipts", [](auto&, auto& m) { m.clear_receipts(); },
                    "at least one receipt is required: invalid receipt", &ErrInvalidReceipt},
        MessageCase{"BadErasure",
                    [](auto& t, auto&) {
                      // With no data shards there is no divisor from which to get a shard size, so
                      // the refusal is expected to blame the intent's state and not the receipt.
                      t.editIntent([](v1::Intent& i) { i.mutable_erasure()->set_data_shards(0); });
                    },
                    "intent has an invalid erasure/segment layout: intent is not in a valid "
                    "state for this operation",
                    &ErrInvalidIntentState},
        MessageCase{
            "TooManySegments",
            [](auto& t, auto&) { t.editIntent([](v1::Intent& i) { i.set_segment_size(66); }); },
            "intent has an invalid erasure/segment layout: intent is not in a valid "
            "state for this operation",
            &ErrInvalidIntentState},
        MessageCase{
            "SessionMissing",
            [](auto& t, auto&) { t.editIntent([](v1::Intent& i) { i.set_session_id("s-1"); }); },
            "upload session s-1 not found", nullptr},
        MessageCase{
            "ReserveShortOfTheCommitFee",
            [](auto& t, auto&) {
              t.rs_.uploadSessions["s-1"] = sessionOf(t.user_);
              t.editIntent([](v1::Intent& i) {
                i.set_session_id("s-1");
                // One unit below the snapshot's 300, the nearest reserve that must still be
                // refused.
                i.set_service_reserve("299");
              });
            },
            "intent service reserve 299 cannot cover the commit fee 300: insufficient funds",
            &ErrInsufficientFunds},
        MessageCase{"SignerCannotPayTheFee",
                    [](auto& t, auto& m) {
                      // Owner and signer move together to an account without coins, so the
                      // ownership check passes and the fee is what fails. The receipt still names
                      // the old owner, so getting the fee error also shows that the fee is taken
                      // before receipts are checked.
                      t.editIntent([](v1::Intent& i) { i.set_user(bech(0x33)); });
                      m.set_signer(bech(0x33));
                    },
                    "service fee: ", &ErrInsufficientFunds, true}),
    [](const auto& info) { return info.param.name; });

// --- refusals of one receipt, in the order they are tested ---

struct ReceiptCase {
  std::string name;
  std::function<v1::MinerReceipt(BatchCommitTest&)> make;
  std::string want;
  // Most rows end in this code; those about the miner's record or the signature name their own.
  const RegisteredError* code = &ErrInvalidReceipt;
  bool prefix = false;
};

void PrintTo(const ReceiptCase& c, std::ostream* os) { *os << c.name; }

class BatchCommitReceiptTest : public BatchCommitTest,
                               public ::testing::WithParamInterface<ReceiptCase> {};

TEST_P(BatchCommitReceiptTest, IsRefused) {
  const ReceiptCase& tc = GetParam();
  // Must come before the miner is read below, because some rows edit that miner while making their
  // receipt, and the comparison should measure only what the commit did.
  const v1::MinerReceipt r = tc.make(*this);
  const v1::Miner before = miner(minerAddress(0));
  auto got = commit(message({r}));
  ASSERT_FALSE(got);
  if (tc.prefix) {
    EXPECT_TRUE(got.error().text().starts_with(tc.want)) << got.error().text();
  } else {
    EXPECT_EQ(got.error().text(), tc.want);
  }
  EXPECT_TRUE(got.error().is(*tc.code)) << got.error().text();
  EXPECT_EQ(stored().status(), "pending");
  EXPECT_EQ(miner(minerAddress(0)).used_bytes(), before.used_bytes());
}

using Make = std::function<v1::MinerReceipt(BatchCommitTest&)>;
// Receipt (0, 0) of miner 0, the committed record edited after signing.
Make committedEdit(std::function<void(v1::MinerReceipt&)> edit) {
  // The signature no longer fits a signed field changed here. A row that still expects a specific
  // complaint thereby shows that its check comes ahead of the signature check.
  return [edit](BatchCommitTest& t) {
    v1::MinerReceipt r = t.receipt(0, 0);
    edit(r);
    return r;
  };
}
// Receipt (0, 0) of miner 0, edited before it is signed.
Make signedEdit(std::function<void(legacysign::MinerReceipt&)> edit) {
  return [edit](BatchCommitTest& t) { return t.receipt(0, 0, -1, edit); };
}

// The hash of the shard in slot (0, 0), needed in expected texts where no fixture exists yet. It
// equals hashes_[0][0] as long as makeIntent uses the same wording.
const std::string kHash00 = HashBytes(std::string_view("segment 0 shard 0"));

// Each row sends one receipt on a fresh fixture. Segment roots are compared as hex without regard
// to case, while OtherFileRoot differs from the intent in letter case alone and is refused, so
// file roots are compared exactly. The nine and eight entry paths sit on both sides of
// kMaxReceiptMerklePath: nine fails on length, eight goes on to fail the proof.
INSTANTIATE_TEST_SUITE_P(
    Steps, BatchCommitReceiptTest,
    ::testing::Values(
        ReceiptCase{"OtherIntent", committedEdit([](auto& r) { r.set_intent_id("intent_x"); }),
                    "receipt intent mismatch: invalid receipt"},
        ReceiptCase{"NoMiner", committedEdit([](auto& r) { r.clear_miner_address(); }),
                    "receipt miner and shard are required: invalid receipt"},
        ReceiptCase{"NoShard",
                    committedEdit([](auto& r) {
                      r.clear_shard_hash();
                      r.clear_shard_cid();
                    }),
                    "receipt miner and shard are required: invalid receipt"},
        ReceiptCase{"SegmentPastTheEnd", committedEdit([](auto& r) { r.set_segment_index(2); }),
                    "segment index 2 out of range [0,2): invalid receipt"},
        ReceiptCase{"NegativeSegment", committedEdit([](auto& r) { r.set_segment_index(-1); }),
                    "segment index -1 out of range [0,2): invalid receipt"},
        ReceiptCase{"ShardPastTheEnd", committedEdit([](auto& r) { r.set_shard_index(6); }),
                    "shard index 6 out of range [0,6): invalid receipt"},
        ReceiptCase{"ShardSize", committedEdit([](auto& r) { r.set_shard_size(1000); }),
                    "shard size 1000, want 1500: invalid receipt"},
        ReceiptCase{"NoSegmentRoot",
                    [](BatchCommitTest& t) {
                      // Blanks the entry but keeps its place. The receipt made afterwards carries
                      // the same empty root, so the two would match; the refusal has to come from
                      // the blank root itself.
                      t.editIntent([](v1::Intent& i) { i.set_segment_roots(0, ""); });
                      return t.receipt(0, 0);
                    },
                    "intent has no segment root for segment 0: invalid receipt"},
        ReceiptCase{"NoSegmentRootAtAll",
                    [](BatchCommitTest& t) {
                      // The receipt must be made first, because it copies the root of segment 1
                      // that the next step removes.
                      v1::MinerReceipt r = t.receipt(1, 0);
                      t.editIntent([](v1::Intent& i) { i.mutable_segment_roots()->RemoveLast(); });
                      return r;
                    },
                    "intent has no segment root for segment 1: invalid receipt"},
        ReceiptCase{"OtherSegmentRoot",
                    committedEdit([](auto& r) { r.set_segment_root(std::string(64, 'a')); }),
                    "receipt segment root does not match the intent: invalid receipt"},
        ReceiptCase{"EmptySegmentRoot", committedEdit([](auto& r) { r.clear_segment_root(); }),
                    "receipt segment root does not match the intent: invalid receipt"},
        ReceiptCase{"NineEntryPath",
                    committedEdit([](auto& r) {
                      while (r.merkle_path_size() < 9) r.add_merkle_path(std::string(64, 'e'));
                    }),
                    "merkle path too long: 9 entries: invalid receipt"},
        ReceiptCase{"EightEntryPathGoesToTheProof",
                    committedEdit([](auto& r) {
                      while (r.merkle_path_size() < 8) r.add_merkle_path(std::string(64, 'e'));
                    }),
                    "shard " + kHash00 + " is not a leaf of segment 0's committed root: invalid "
                    "receipt"},
        ReceiptCase{"WrongSibling",
                    committedEdit([](auto& r) { r.set_merkle_path(0, std::string(64, 'e')); }),
                    "shard " + kHash00 + " is not a leaf of segment 0's committed root: invalid "
                    "receipt"},
        ReceiptCase{"WrongIndexForThePath", committedEdit([](auto& r) { r.set_shard_index(1); }),
                    "shard " + kHash00 + " is not a leaf of segment 0's committed root: invalid "
                    "receipt"},
        ReceiptCase{"UpperCaseStoredRootNeverVerifies",
                    [](BatchCommitTest& t) {
                      t.editIntent([](v1::Intent& i) {
                        std::string root = i.segment_roots(0);
                        // The receipt copies this upper-case root, so it agrees with the intent
                        // and passes that comparison. The proof then fails, because a root
                        // computed from the path is spelled in lower case.
                        for (char& c : root) c = static_cast<char>(std::toupper(c));
                        i.set_segment_roots(0, root);
                      });
                      return t.receipt(0, 0);
                    },
                    "shard " + kHash00 + " is not a leaf of segment 0's committed root: invalid "
                    "receipt"},
        ReceiptCase{"NoSectorCommitment",
                    committedEdit([](auto& r) { r.clear_sector_commitment(); }),
                    "sector commitment is required: invalid receipt"},
        ReceiptCase{"OtherSectorCommitment",
                    committedEdit([](auto& r) { r.set_sector_commitment(std::string(64, 'a')); }),
                    "sector commitment must equal the shard hash: invalid receipt"},
        ReceiptCase{"UnregisteredMiner",
                    [](BatchCommitTest& t) { return t.receiptBy(keyOf("stranger"), 0, 0); },
                    "receipt miner " + bechOf(keyOf("stranger")) +
                        " not registered: miner not found",
                    &ErrMinerNotFound},
        ReceiptCase{"DegradedMiner",
                    [](BatchCommitTest& t) {
                      t.editMiner(0, [](v1::Miner& m) { m.set_status("degraded"); });
                      return t.receipt(0, 0);
                    },
                    "receipt miner " + bechOf(keyOf("batch miner 0")) +
                        " is degraded: miner is not in a valid state for this operation",
                    &ErrInvalidMinerState},
        ReceiptCase{"OtherPublicKey",
                    [](BatchCommitTest& t) {
                      t.editMiner(0, [&](v1::Miner& m) {
                        // Left without 0x on purpose or not, the spelling is one the variants test
                        // accepts, so only the key being miner 1's can cause the refusal.
                        m.set_public_key(hexEncode(t.keys_[1].publicKey().compressed()));
                      });
                      return t.receipt(0, 0);
                    },
                    "receipt public key does not match the registered miner: invalid receipt"},
        ReceiptCase{"OtherUser", signedEdit([](auto& r) { r.user = bech(0x32); }),
                    "receipt user does not match the intent owner: invalid receipt"},
        ReceiptCase{"OtherFileRoot", signedEdit([](auto& r) { r.fileRoot = "FILE-ROOT-BATCH"; }),
                    "receipt file root does not match the intent: invalid receipt"},
        ReceiptCase{"Expired", signedEdit([](auto& r) { r.expiresAtUnix = kNow - 1; }),
                    "receipt signature expired: invalid receipt"},
        ReceiptCase{"MinerAddressNotTwentyBytes",
                    [](BatchCommitTest& t) {
                      const std::string wide = chain::accAddressToBech32(Bytes(32, 0x44));
                      // The 32-byte address is registered as well; otherwise the receipt would
                      // stop earlier at the missing miner and never reach the length check.
                      t.putMiner(testing::activeMiner(wide));
                      v1::MinerReceipt r = t.receipt(0, 0);
                      r.set_miner_address(wide);
                      return r;
                    },
                    "invalid miner address: unexpected address length 32: invalid receipt"},
        ReceiptCase{"ChangedAfterSigning", committedEdit([](auto& r) { r.set_shard_id("0-9"); }),
                    "receipt segment 0 shard 0: signature does not match expected address",
                    &ErrInvalidClientSignature, true},
        ReceiptCase{"SignedForAnotherIntent",
                    [](BatchCommitTest& t) {
                      v1::MinerReceipt r =
                          t.receipt(0, 0, -1, [](auto& s) { s.intentId = "intent_x"; });
                      // A blank intent id is allowed through the mismatch check, which leaves the
                      // signature to tell that the miner signed for another intent.
                      r.clear_intent_id();
                      return r;
                    },
                    "receipt segment 0 shard 0: ", &ErrInvalidClientSignature, true},
        ReceiptCase{"NotTheAssignedMiner", [](BatchCommitTest& t) { return t.receipt(0, 0, 1); },
                    "miner " + bechOf(keyOf("batch miner 1")) +
                        " is not assigned segment 0 shard 0 (assigned to " +
                        bechOf(keyOf("batch miner 0")) + "): invalid receipt"},
        ReceiptCase{"MinerFull",
                    [](BatchCommitTest& t) {
                      t.editMiner(0, [](v1::Miner& m) {
                        // Leaves 1599 - 100 = 1499 bytes free, one short of the 1,500-byte shard.
                        m.set_used_bytes(100);
                        m.set_capacity_bytes(1599);
                      });
                      return t.receipt(0, 0);
                    },
                    "receipt exceeds miner " + bechOf(keyOf("batch miner 0")) +
                        " capacity: invalid receipt"},
        ReceiptCase{"MinerOverfull",
                    [](BatchCommitTest& t) {
                      t.editMiner(0, [](v1::Miner& m) {
                        // More used than the capacity holds. Free space by plain subtraction would
                        // be -4000, or a huge number in unsigned arithmetic, so this guards
                        // against a check that lets such a miner through.
                        m.set_used_bytes(5000);
                        m.set_capacity_bytes(1000);
                      });
                      return t.receipt(0, 0);
                    },
                    "receipt exceeds miner " + bechOf(keyOf("batch miner 0")) +
                        " capacity: invalid receipt"},
        ReceiptCase{"LeafSizeZero", signedEdit([](auto& r) { r.leafSize = 0; }),
                    "leaf size 0 is not a geometry the chain samples: invalid receipt"},
        ReceiptCase{"LeafSizeAboveTheCap", signedEdit([](auto& r) { r.leafSize = 4097; }),
                    "leaf size 4097 exceeds the 4096 cap: invalid receipt"}),
    [](const auto& info) { return info.param.name; });

// --- what is accepted ---

TEST_F(BatchCommitTest, ReceiptVariantsTheChecksAccept) {
  using Edit = std::function<v1::MinerReceipt(BatchCommitTest&, int32_t)>;
  // Each case commits into its own slot of segment 0, using its position as the shard and miner
  // number. The six cases fill all six slots; a seventh would need another segment.
  const struct {
    const char* name;
    Edit make;
  } cases[] = {
      {"without intent id",
       [](auto& t, int32_t s) {
         auto r = t.receipt(0, s);
         r.clear_intent_id();
         return r;
       }},
      {"segment root and sector commitment in upper case",
       [](auto& t, int32_t s) {
         return t.receipt(0, s, -1, [](legacysign::MinerReceipt& r) {
           // Changed before signing, so the signature covers the upper-case text while the intent
           // keeps its root in lower case.
           for (char& c : r.segmentRoot) c = static_cast<char>(std::toupper(c));
           for (char& c : r.sectorCommitment) c = static_cast<char>(std::toupper(c));
         });
       }},
      {"registered key without 0x in upper case",
       [](auto& t, int32_t s) {
         t.editMiner(s, [&](v1::Miner& m) {
           std::string key = hexEncode(t.keys_[s].publicKey().compressed());
           for (char& c : key) c = static_cast<char>(std::toupper(c));
           m.set_public_key(key);
         });
         return t.receipt(0, s);
       }},
      {"leaf size 1",
       [](auto& t, int32_t s) { return t.receipt(0, s, -1, [](auto& r) { r.leafSize = 1; }); }},
      {"leaf size 4096", [](auto& t, int32_t s) { return t.receipt(0, s); }},
      {"miner without a public key",
       [](auto& t, int32_t s) {
         t.editMiner(s, [](v1::Miner& m) { m.clear_public_key(); });
         return t.receipt(0, s);
       }},
  };
  int32_t shard = 0;
  for (const auto& tc : cases) {
    auto got = commit(message({tc.make(*this, shard)}));
    EXPECT_TRUE(got) << tc.name << ": " << got.error().text();
    auto r = k().GetReceipt(ctx(), kIntent, 0, shard);
    ASSERT_TRUE(r.has_value()) << tc.name;
    // Matters for the case that left the id out: the stored receipt carries the intent's id even
    // when the submitted one was blank.
    EXPECT_EQ(r->intent_id(), kIntent) << tc.name;
    ++shard;
  }
}

// The upload deadline and a receipt's expiry both end after their own second.
TEST_F(BatchCommitTest, TheDeadlinesOwnSecondStillCounts) {
  // Both limits are set to the block's own second; one second less in either is refused in the
  // tables above.
  editIntent([](v1::Intent& i) { i.set_deadline_unix(kNow); });
  auto got = commit(message({receipt(0, 0, -1, [](auto& r) { r.expiresAtUnix = kNow; })}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(k().GetReceipt(ctx(), kIntent, 0, 0).has_value());
}

TEST_F(BatchCommitTest, AnUnassignedSlotTakesAnyRegisteredMiner) {
  editIntent([](v1::Intent& i) { i.clear_assignments(); });
  // Miner 3 signs for shard 0, which the placement would have refused. Without an assignment for
  // the slot there is no miner to hold the receipt against.
  commitOk({receipt(0, 0, 3)});
  EXPECT_EQ(k().GetReceipt(ctx(), kIntent, 0, 0)->miner_address(), minerAddress(3));
}

TEST_F(BatchCommitTest, StatusMovesThroughCommittingToUploadedAndStaysThere) {
  const math::Int signerBefore = balance(account(0x31));
  const math::Int poolBefore = moduleBalance("feepool");

  auto first = commitOk({receipt(0, 0), receipt(0, 1)});
  EXPECT_EQ(first.intent_id(), kIntent);
  EXPECT_EQ(first.status(), "committing");
  // A segment counts from its first receipt, so two of the six shards are enough for segment 0.
  EXPECT_EQ(first.committed_segments(), 1);
  EXPECT_EQ(first.uploaded_size(), 3000);
  EXPECT_EQ(stored().storage_status(), "awaiting_upload");

  auto second = commitOk({receipt(1, 0), receipt(0, 2)});
  // Four of twelve receipts are in, but both segments now hold at least one, which is all that
  // "uploaded" asks for.
  EXPECT_EQ(second.status(), "uploaded");
  EXPECT_EQ(second.committed_segments(), 2);
  EXPECT_EQ(second.uploaded_size(), 3000 + 1000 + 1500);
  EXPECT_EQ(stored().storage_status(), "committed");

  // A late receipt for a segment that is already covered is still taken and paid for: 5500 + 1000
  // = 6500 bytes, with neither status moving back.
  auto third = commitOk({receipt(1, 5)});
  EXPECT_EQ(third.status(), "uploaded");
  EXPECT_EQ(third.committed_segments(), 2);
  EXPECT_EQ(third.uploaded_size(), 6500);
  const v1::Intent after = stored();
  EXPECT_EQ(after.status(), "uploaded");
  EXPECT_EQ(after.storage_status(), "committed");

  // Without a session every batch pays the commit fee.
  EXPECT_EQ(balance(account(0x31)), signerBefore - math::Int(3 * kCommitFee));
  EXPECT_EQ(moduleBalance("feepool"), poolBefore + math::Int(3 * kCommitFee));
  std::vector<Attrs> events;
  for (const auto& e : eventsOf("korvel.storage.batch_commit")) events.push_back(attrsOf(e));
  // Events describe the batch and not the running total: segments newly covered, here 1, 1 and 0,
  // and the bytes it added. The responses above give the cumulative figures.
  EXPECT_EQ(
      events,
      (std::vector<Attrs>{
          {{"intent_id", kIntent}, {"user", user_}, {"segments", "1"}, {"uploaded_size", "3000"}},
          {{"intent_id", kIntent}, {"user", user_}, {"segments", "1"}, {"uploaded_size", "2500"}},
          {{"intent_id", kIntent}, {"user", user_}, {"segments", "0"}, {"uploaded_size", "1000"}},
      }));
  EXPECT_EQ(eventsOf("korvel.storage.service_fee").size(), 3u);
}

TEST_F(BatchCommitTest, MinersBytesAndReservationsFollowTheBatch) {
  // Books the expected bytes on each assigned miner, so that the commits have a reservation to
  // turn into used bytes.
  ASSERT_TRUE(k().reserveIntentAssignments(ctx(), nullptr, intent_));
  editMiner(0, [](v1::Miner& m) {
    m.set_used_bytes(100);
    m.set_delivery_failures(3);
  });
  const uint64_t reservedBefore = miner(minerAddress(0)).reserved_bytes();
  ASSERT_EQ(reservedBefore, 1500u + 1000u);

  commitOk({receipt(0, 0), receipt(0, 1)});
  v1::Miner m0 = miner(minerAddress(0));
  EXPECT_EQ(m0.used_bytes(), 100u + 1500u);
  // Only the committed 1,500 bytes leave the reservation; the 1,000 for segment 1 stay until its
  // receipt arrives. The same commit also clears the miner's count of delivery failures.
  EXPECT_EQ(m0.reserved_bytes(), 1000u);
  EXPECT_EQ(m0.delivery_failures(), 0u);
  EXPECT_EQ(miner(minerAddress(1)).used_bytes(), 1500u);
  EXPECT_EQ(miner(minerAddress(2)).used_bytes(), 0u);

  commitOk({receipt(1, 0)});
  m0 = miner(minerAddress(0));
  EXPECT_EQ(m0.used_bytes(), 100u + 2500u);
  EXPECT_EQ(m0.reserved_bytes(), 0u);
}

TEST_F(BatchCommitTest, CapacityIsARunningFigureAcrossTheBatch) {
  // Miner 0 holds shard 0 of both segments: 1500 + 1000 bytes.
  editMiner(0, [](v1::Miner& m) {
    m.set_used_bytes(100);
    // Either receipt would fit alone, but together they need 2,500 bytes and 2,499 are free.
    // Checking each against the stored figure, without counting the receipt before it, would let
    // both pass.
    m.set_capacity_bytes(100 + 1500 + 999);
  });
  auto got = commit(message({receipt(0, 0), receipt(1, 0)}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "receipt exceeds miner " + minerAddress(0) + " capacity: invalid receipt");

  // The refused batch left the miner at 100 used bytes, so room for exactly 2,500 more is enough.
  editMiner(0, [](v1::Miner& m) { m.set_capacity_bytes(100 + 2500); });
  commitOk({receipt(0, 0), receipt(1, 0)});
  EXPECT_EQ(miner(minerAddress(0)).used_bytes(), 2600u);
}

TEST_F(BatchCommitTest, AnIdenticalResubmissionChangesNothing) {
  commitOk({receipt(0, 0)});
  // Another signature over the same slot content is still the same receipt.
  const v1::MinerReceipt again = receipt(0, 0, -1, [](auto& r) { r.expiresAtUnix += 60; });
  // Taken after the new receipt is signed and before it is sent. Pending events are drained too,
  // so the single event found below belongs to the resubmission.
  const auto before = dump();
  (void)ctx().events().take();

  auto got = commitOk({again});
  EXPECT_EQ(got.status(), "committing");
  EXPECT_EQ(got.committed_segments(), 1);
  // Still 1500: a receipt already in the slot is not added to the upload a second time.
  EXPECT_EQ(got.uploaded_size(), 1500);
  EXPECT_EQ(dump(), before);
  auto events = eventsOf("korvel.storage.batch_commit");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      attrsOf(events[0]),
      (Attrs{{"intent_id", kIntent}, {"user", user_}, {"segments", "0"}, {"uploaded_size", "0"}}));
}

TEST_F(BatchCommitTest, TheSameSlotWithOtherContentIsAlreadyCommitted) {
  const std::string taken = "shard segment 0 index 0 is already committed: invalid receipt";
  // Another miner with the same shard passes the proof but not the slot.
  commitOk({receipt(0, 0)});
  // Miner 1 is not assigned this slot either, yet the answer is that the slot is taken. The
  // comparison with the stored receipt therefore comes before the placement check.
  auto other = commit(message({receipt(0, 0, 1)}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), taken);

  auto otherCid = commit(message({receipt(0, 0, -1, [](auto& r) { r.shardCid = "cid-other"; })}));
  ASSERT_FALSE(otherCid);
  EXPECT_EQ(otherCid.error().text(), taken);

  // A stored receipt with another hash: the correct one cannot replace it.
  v1::MinerReceipt foreign =
      testing::receiptOf(kIntent, 0, 1, minerAddress(1), std::string(64, '9'), 1500);
  // Puts the receipt into the store without the handler, which would have refused a hash outside
  // the segment's root.
  append(foreign);
  auto otherHash = commit(message({receipt(0, 1)}));
  ASSERT_FALSE(otherHash);
  EXPECT_EQ(otherHash.error().text(),
            "shard segment 0 index 1 is already committed: invalid receipt");
}

TEST_F(BatchCommitTest, TwoReceiptsForOneSlotInABatchAreRefusedEvenWhenIdentical) {
  const v1::MinerReceipt r = receipt(0, 0);
  // An identical receipt is harmless in a later message but not within one batch. The second
  // pairing names an unassigned miner and still gets the duplicate error. Each refused commit
  // leaves no trace, so the same first receipt serves both rounds.
  for (const auto& second : {r, receipt(0, 0, 1)}) {
    auto got = commit(message({r, second}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "duplicate receipt for segment 0 shard 0: invalid receipt");
    EXPECT_TRUE(got.error().is(ErrInvalidReceipt));
  }
}

TEST_F(BatchCommitTest, ATenByteFileExpectsThreeByteShards) {
  makeIntent(10, 10);
  // Ten bytes over four data shards round up to (10 + 3) / 4 = 3, so one byte less and one byte
  // more are both refused.
  for (int64_t size : {2, 4}) {
    v1::MinerReceipt r = receipt(0, 0);
    r.set_shard_size(size);
    auto got = commit(message({r}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), fmt::format("shard size {}, want 3: invalid receipt", size));
  }
  auto ok = commitOk({receipt(0, 0)});
  EXPECT_EQ(ok.uploaded_size(), 3);
  // The file has a single segment, so one receipt completes it.
  EXPECT_EQ(ok.status(), "uploaded");
}

TEST_F(BatchCommitTest, TheLargestShardNeedsFullSizeLeaves) {
  // A 16 GiB segment over 4 data shards: 4 GiB shards; only the sizes matter.
  makeIntent(int64_t{1} << 34, int64_t{1} << 34);
  // A 4 GiB shard in 2048-byte leaves is 2^32 / 2^11 = 2^21 leaves, twice the limit. At 4096 bytes
  // it is 2^20 = 1,048,576, exactly the limit and so accepted, with a leaf size that is itself the
  // largest allowed.
  auto at2048 = commit(message({receipt(0, 0, -1, [](auto& r) { r.leafSize = 2048; })}));
  ASSERT_FALSE(at2048);
  EXPECT_EQ(at2048.error().text(),
            "shard of 4294967296 bytes at 2048-byte leaves is 2097152 leaves, above the 1048576 a "
            "proof can address; use a larger leaf size: invalid receipt");
  auto at4096 = commitOk({receipt(0, 0)});
  EXPECT_EQ(at4096.uploaded_size(), int64_t{1} << 32);
}

TEST_F(BatchCommitTest, ASessionPaysTheCommitFeeOnceFromTheReserve) {
  rs_.uploadSessions["s-1"] = sessionOf(user_);
  editIntent([](v1::Intent& i) {
    i.set_session_id("s-1");
    i.set_service_reserve("1000");
  });
  // The reserve on the intent is only a number; the coins behind it sit in the storage module's
  // account, from which the fee moves to the pool.
  ASSERT_TRUE(host_.fund(chain::moduleAddress("storage"), coins(1000)));
  const math::Int signerBefore = balance(account(0x31));
  const math::Int poolBefore = moduleBalance("feepool");

  v1::MsgBatchCommit first = message({receipt(0, 0)});
  first.set_session_id("s-1");
  ASSERT_TRUE(commit(first));
  v1::Intent i = stored();
  EXPECT_EQ(i.service_reserve(), "700");
  EXPECT_TRUE(i.commit_fee_charged());
  EXPECT_EQ(moduleBalance("feepool"), poolBefore + math::Int(300));
  EXPECT_EQ(moduleBalance("storage"), math::Int(700));

  // Names no session, which the binding check permits. The fee mark left on the intent by the
  // first batch keeps the reserve at 700.
  commitOk({receipt(1, 0)});
  i = stored();
  EXPECT_EQ(i.service_reserve(), "700");
  EXPECT_EQ(moduleBalance("feepool"), poolBefore + math::Int(300));
  EXPECT_EQ(balance(account(0x31)), signerBefore);
  // Two lookups for one charge: the session is consulted for every batch, even when nothing
  // remains to be paid.
  EXPECT_EQ(rs_.calls, (std::vector<std::string>{"uploadSessionForSettle(s-1, " + user_ + ")",
                                                 "uploadSessionForSettle(s-1, " + user_ + ")"}));
}

TEST_F(BatchCommitTest, TheSessionLookupRunsEvenOnceTheFeeIsPaid) {
  editIntent([](v1::Intent& i) {
    i.set_session_id("s-1");
    // With the fee already marked as paid, the error from the scripted lookup can only surface if
    // the lookup still takes place.
    i.set_commit_fee_charged(true);
  });
  rs_.script["uploadSessionForSettle"] = [](const chain::Context&) -> Result<void> {
    return fail(chain::wrap(ErrInvalidIntentState, "upload session is closed"));
  };
  auto got = commit(message({receipt(0, 0)}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "upload session is closed: intent is not in a valid state for this operation");
}

TEST_F(BatchCommitTest, ACumulativeUploadBeyondTheCapacityIsRefused) {
  // Capacity: 6 * 1500 + 6 * 1000 = 15000 bytes.
  editIntent([](v1::Intent& i) { i.set_uploaded_size(15000 - 1499); });
  auto over = commit(message({receipt(0, 0)}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "cumulative upload exceeds intent capacity 15000 bytes: invalid receipt");

  makeIntent(10'000, 6'000);
  // A negative total would pass a plain sum, since -1 + 1500 is far below the capacity, so it has
  // to be refused on its own account.
  editIntent([](v1::Intent& i) { i.set_uploaded_size(-1); });
  auto negative = commit(message({receipt(0, 1)}));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(),
            "cumulative upload exceeds intent capacity 15000 bytes: invalid receipt");
}

TEST(EqualHex, DropsOnePrefixAndIgnoresCase) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"0xabCD", "ABcd", true},  {"0xabcd", "0xABCD", true}, {"abcd", "abce", false},
      {"0x0xab", "0xab", false}, {"", "0x", true},           {"0xab", "ab00", false},
  };
  // Only one prefix goes: "0x0xab" becomes "0xab" while "0xab" becomes "ab", so they differ. A
  // bare "0x" becomes empty and equals the empty text.
  for (const auto& c : cases) EXPECT_EQ(equalHex(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(CheckSessionBinding, OnlyANamedSessionIsCompared) {
  v1::Intent i;
  i.set_session_id("s-1");
  // An empty session id in the message means that none was named, and passes even though the
  // intent has one. A named id is compared exactly, letter case included.
  EXPECT_TRUE(checkSessionBinding(i, ""));
  EXPECT_TRUE(checkSessionBinding(i, "s-1"));
  EXPECT_FALSE(checkSessionBinding(i, "S-1"));
}

}  // namespace
}  // namespace korvel::storage
