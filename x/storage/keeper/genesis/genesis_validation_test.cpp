/*
 * Starts from one valid document that fills each list, changes a detail of it and compares the
 * complete error text. Most tests are tables run by a common helper, which builds a fresh document
 * for each case so that changes do not add up. The values in the document are tied to one another,
 * so a case often has to alter several fields to get past the earlier checks and reach the one it
 * is about. Positions in the expected texts follow from the order in which the document adds its
 * records.
 */
#include "x/storage/keeper/genesis/genesis_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chain/address.h"
#include "chain/errors.h"
#include "math/int.h"
#include "x/storage/keeper/sessions/session_gas.h"

namespace korvel::storage {
namespace {

using Mutation = std::function<void(v1::GenesisState&)>;

// A well-formed account address of twenty equal bytes; a different fill gives a different account.
std::string account(uint8_t fill) { return chain::accAddressToBech32(Bytes(20, fill)); }
// Builds the address with the same derivation the check uses, so the document stays valid if that
// derivation changes.
std::string gasAccountOf(std::string_view sessionId) {
  return chain::accAddressToBech32(sessionGasAccountFor(sessionId));
}

const std::string kUser1 = account(1);
const std::string kUser2 = account(2);
const std::string kAgent = account(3);
// The largest amount as text, for the cases where adding a little more must overflow.
const std::string kMax = math::Int::maxValue().toString();

// A document that uses every list, with the shapes the checks let through: a described intent,
// challenges whose hash differs from the receipt's only in case or meets an empty receipt hash,
// a bucket of an unlisted miner, a repair and a delete task sharing an id, and one client_ref on
// two users.
v1::GenesisState validDocument() {
  v1::GenesisState g;
  // Stands ahead of its description d, which shows that references may point forward in the list.
  // Its content type stays empty, as a described intent requires.
  auto* a = g.add_intents();
  a->set_intent_id("a");
  a->set_user(kUser1);
  a->set_description_intent_id("d");
  a->set_session_id("session_1");
  auto* d = g.add_intents();
  d->set_intent_id("d");
  d->set_user(kUser1);
  d->set_content_type("text/plain");
  // Exactly at the limit for a text intent, so one more byte makes the document fail.
  d->set_file_size(131072);
  // Belongs to the second user and has neither content type nor description, which leaves it free
  // for cases that need another kind of intent.
  auto* b = g.add_intents();
  b->set_intent_id("b");
  b->set_user(kUser2);

  g.add_miners()->set_miner_address("miner1");
  g.add_miners()->set_miner_address("miner2");
  // The same miner twice: providers are not checked for duplicates.
  g.add_providers()->set_miner_address("miner1");
  g.add_providers()->set_miner_address("miner1");

  // Intent and shard size are fixed, so the two receipts differ in miner, position and hash.
  auto receipt = [&](std::string miner, int32_t segment, int32_t shard, std::string hash) {
    auto* r = g.add_receipts();
    r->set_intent_id("a");
    r->set_miner_address(std::move(miner));
    r->set_segment_index(segment);
    r->set_shard_index(shard);
    r->set_shard_hash(std::move(hash));
    r->set_shard_size(4096);
  };
  receipt("miner1", 0, 0, "ABCDEF");
  receipt("miner2", 0, 1, "");
  auto challenge = [&](std::string id, std::string intent, int32_t segment, int32_t shard,
                       std::string hash) {
    auto* c = g.add_challenges();
    c->set_challenge_id(std::move(id));
    c->set_intent_id(std::move(intent));
    c->set_segment_id(segment);
    c->set_shard_index(shard);
    c->set_shard_hash(std::move(hash));
  };
  challenge("c1", "a", 0, 0, "abcdef");
  challenge("c2", "a", 0, 1, "0123");
  // There is no receipt for this position of b, so its hash is compared with nothing.
  challenge("c3", "b", 5, 5, "4567");
  // The reverse of c2: here the receipt has a hash and the challenge has none, which also passes.
  // It shares its position with c1, as challenges may.
  challenge("c4", "a", 0, 0, "");
  // Two proofs of one challenge are accepted.
  g.add_proofs()->set_challenge_id("c1");
  g.add_proofs()->set_challenge_id("c1");

  auto bucket = [&](std::string miner, uint64_t day, std::string total, std::string released) {
    auto* e = g.add_mining_reward_buckets();
    e->set_miner_address(std::move(miner));
    e->set_day(day);
    e->set_total(std::move(total));
    e->set_released(std::move(released));
  };
  // Fully released: released may equal the total.
  bucket("miner1", 1, "10", "10");
  // Empty amounts read as zero. The miner is that of the bucket before, on another day, so it is
  // not a duplicate.
  bucket("miner1", 2, "", "");
  bucket("unlisted", 1, "5", "1");

  // The budget names epoch_5, the successor of the open epoch_4.
  g.mutable_epoch()->set_epoch_id("epoch_4");
  auto* budget = g.add_epoch_mining_budgets();
  budget->set_epoch_id("epoch_5");
  budget->set_remaining("7");

  auto* repair = g.add_repair_tasks();
  repair->set_task_id("t1");
  repair->set_intent_id("a");
  repair->set_reward("3");
  auto* del = g.add_delete_tasks();
  del->set_task_id("t1");
  del->set_intent_id("a");
  del->set_miner_address("miner1");

  auto* envelope = g.add_key_envelopes();
  envelope->set_envelope_id("e1");
  envelope->set_intent_id("a");
  // Not an address: an envelope's recipient only has to be present.
  envelope->set_recipient("r");
  envelope->set_owner(kUser1);
  auto* compensation = g.add_data_loss_compensations();
  compensation->set_intent_id("a");
  compensation->set_recipient(kUser1);
  compensation->set_amount_wei("5");

  // The client reference budgets 6 + 4 give the locked 10 exactly, while the remaining 5 + 4 = 9
  // stay below it. The gas budget is allowed because there is an agent.
  auto* s1 = g.add_upload_sessions();
  s1->set_session_id("session_1");
  s1->set_user(kUser1);
  s1->set_agent(kAgent);
  s1->set_status("active");
  s1->set_client_ref("ref.1");
  s1->set_client_ref_fee_budget("6");
  s1->set_client_ref_gas_budget("4");
  s1->set_total_locked("10");
  s1->set_fee_remaining("5");
  s1->set_gas_budget("4");
  s1->set_refunded_fee("0");
  s1->set_refunded_gas("0");
  s1->set_gas_account(gasAccountOf("session_1"));
  // A closed session, so its remaining fee must be zero. The budgets 3 + 0 match the locked 3, and
  // the refund of 3 uses up the whole of it. It has no gas budget and so needs no agent.
  auto* s2 = g.add_upload_sessions();
  s2->set_session_id("session_2");
  s2->set_user(kUser2);
  s2->set_status("closed");
  s2->set_client_ref("ref.1");
  s2->set_client_ref_fee_budget("3");
  s2->set_client_ref_gas_budget("0");
  s2->set_total_locked("3");
  s2->set_fee_remaining("0");
  s2->set_refunded_fee("3");
  auto* s3 = g.add_upload_sessions();
  // The highest number that is accepted, one below the ceiling. With no amounts and no client
  // reference set, this session can take on other ids and fields without breaking a sum.
  s3->set_session_id("session_18446744073709551614");
  s3->set_user(kUser1);
  s3->set_status("cancelled");
  return g;
}

// Turns the outcome into one string, so that a table can state success and failure in the same
// column.
std::string failureOf(const v1::GenesisState& g) {
  auto r = validateGenesisState(g);
  return r ? std::string("passed") : r.error().text();
}

struct Case {
  std::string name;
  Mutation mutate;
  std::string expected;  // "passed" or the whole error text
};

// The document is rebuilt inside the loop, so a case cannot inherit the changes of the one before.
// The case name is printed on a mismatch.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto g = validDocument();
    c.mutate(g);
    EXPECT_EQ(failureOf(g), c.expected) << c.name;
  }
}

// The second check guards the rest of the file: if the unchanged document failed, the other cases
// would report that failure in place of their own.
TEST(GenesisValidationTest, EmptyAndFullDocumentsPass) {
  EXPECT_EQ(failureOf(v1::GenesisState()), "passed");
  EXPECT_EQ(failureOf(validDocument()), "passed");
}

// The document has three intents, so an added one is number 3. Changes to d at position 1 often
// show up at position 0, because a refers to d and is checked first.
TEST(GenesisValidationTest, Intents) {
  runCases({
      {"missing id", [](auto& g) { g.add_intents(); }, "intents[3] has no intent_id"},
      {"duplicate id", [](auto& g) { g.add_intents()->set_intent_id("d"); },
       R"(intents[3]: duplicate intent_id "d")"},
      {"quoted with escapes",
       [](auto& g) {
         // The id holds a real quote, line break and control byte, and the raw string expects them
         // as visible escapes. The bad content type is there only to raise an error whose label
         // prints the id.
         g.mutable_intents(2)->set_intent_id("b\"\n\x01");
         g.mutable_intents(2)->set_content_type("image/png");
       },
       R"(intents[2] ("b\"\n\x01"): content_type "image/png" is not "text/plain")"},
      {"content type in another case",
       [](auto& g) { g.mutable_intents(1)->set_content_type("Text/Plain"); },
       R"(intents[0] ("a"): description intent "d" is not "text/plain")"},
      {"content type other than text",
       [](auto& g) { g.mutable_intents(2)->set_content_type("Text/Plain"); },
       R"(intents[2] ("b"): content_type "Text/Plain" is not "text/plain")"},
      {"text intent one byte over", [](auto& g) { g.mutable_intents(1)->set_file_size(131073); },
       R"(intents[1] ("d"): text intent is 131073 bytes, above the 131072-byte limit)"},
      {"text intent with a description",
       [](auto& g) {
         // The named description d is itself valid, so what is refused is that a text intent has a
         // description at all.
         g.mutable_intents(2)->set_content_type("text/plain");
         g.mutable_intents(2)->set_description_intent_id("d");
       },
       R"(intents[2] ("b"): a text intent cannot carry a description of its own)"},
      {"unknown description", [](auto& g) { g.mutable_intents(0)->set_description_intent_id("z"); },
       R"(intents[0] ("a"): unknown description intent "z")"},
      {"description of another user", [](auto& g) { g.mutable_intents(1)->set_user(kUser2); },
       R"(intents[0] ("a"): description intent "d" belongs to another account)"},
      {"description chain a -> d -> b",
       [](auto& g) { g.mutable_intents(1)->set_description_intent_id("b"); },
       R"(intents[0] ("a"): description intent "d" describes another intent; descriptions cannot chain)"},
      {"description of the same user not a text intent",
       [](auto& g) {
         // Gives b the same user as a; otherwise the ownership check would answer first and the
         // content type would not be reached.
         g.mutable_intents(2)->set_user(kUser1);
         g.mutable_intents(0)->set_description_intent_id("b");
       },
       R"(intents[0] ("a"): description intent "b" is not "text/plain")"},
  });
}

// One document with two defects shows the order of the checks: the bad link is reported alone, but
// yields to a bad session as soon as there is one.
TEST(GenesisValidationTest, SessionLinkIsCheckedOnlyAfterAllSessions) {
  auto g = validDocument();
  g.mutable_intents(2)->set_session_id("session_9");
  EXPECT_EQ(failureOf(g), R"(intents[2] ("b"): unknown upload session "session_9")");
  // The link of intent b is still broken here, yet the error now names the session.
  g.mutable_upload_sessions(2)->set_status("open");
  EXPECT_EQ(failureOf(g),
            R"(upload_sessions[2] ("session_18446744073709551614"): invalid status "open")");
}

// The receipt cases change the second receipt, which has no hash, so a failure comes from the
// field under test. The label repeats the changed values, as with segment -1. Moving that receipt
// to shard 0 collides with the first one although the miners differ.
TEST(GenesisValidationTest, MinersProvidersReceipts) {
  runCases({
      {"miner without address", [](auto& g) { g.add_miners(); }, "miners[2] has no miner_address"},
      {"duplicate miner", [](auto& g) { g.add_miners()->set_miner_address("miner2"); },
       R"(miners[2]: duplicate miner_address "miner2")"},
      {"provider of an unknown miner",
       [](auto& g) { g.add_providers()->set_miner_address("miner3"); },
       R"(providers[2]: unknown miner "miner3")"},
      {"receipt of an unknown intent", [](auto& g) { g.mutable_receipts(1)->set_intent_id("z"); },
       R"(receipts[1] (intent "z" segment 0 shard 1): unknown intent)"},
      {"receipt of an unknown miner",
       [](auto& g) { g.mutable_receipts(1)->set_miner_address("miner3"); },
       R"(receipts[1] (intent "a" segment 0 shard 1): unknown miner "miner3")"},
      {"negative shard size", [](auto& g) { g.mutable_receipts(1)->set_shard_size(-1); },
       R"(receipts[1] (intent "a" segment 0 shard 1): negative shard_size -1)"},
      {"negative segment", [](auto& g) { g.mutable_receipts(1)->set_segment_index(-1); },
       R"(receipts[1] (intent "a" segment -1 shard 1): negative index)"},
      {"negative shard", [](auto& g) { g.mutable_receipts(1)->set_shard_index(-2); },
       R"(receipts[1] (intent "a" segment 0 shard -2): negative index)"},
      {"same position from another miner",
       [](auto& g) { g.mutable_receipts(1)->set_shard_index(0); },
       R"(receipts[1] (intent "a" segment 0 shard 0): duplicate receipt)"},
  });
}

// Changes a single challenge at a time. The first case expects an empty quoted id, because the
// label is built before the id is tested.
TEST(GenesisValidationTest, ChallengesAndProofs) {
  runCases({
      {"no id", [](auto& g) { g.mutable_challenges(3)->clear_challenge_id(); },
       R"(challenges[3] (""): no challenge_id)"},
      {"duplicate id", [](auto& g) { g.mutable_challenges(3)->set_challenge_id("c1"); },
       R"(challenges[3] ("c1"): duplicate challenge_id)"},
      {"unknown intent", [](auto& g) { g.mutable_challenges(2)->set_intent_id("z"); },
       R"(challenges[2] ("c3"): unknown intent "z")"},
      {"hash differs from the receipt's",
       [](auto& g) { g.mutable_challenges(0)->set_shard_hash("abcdee"); },
       R"(challenges[0] ("c1"): shard hash "abcdee" does not match receipt "ABCDEF")"},
      {"position is read from segment_id and shard_index",
       [](auto& g) {
         // Moves c3 from a position without a receipt onto that of the first receipt, so its
         // unchanged hash 4567 now meets ABCDEF and fails.
         g.mutable_challenges(2)->set_intent_id("a");
         g.mutable_challenges(2)->set_segment_id(0);
         g.mutable_challenges(2)->set_shard_index(0);
       },
       R"(challenges[2] ("c3"): shard hash "4567" does not match receipt "ABCDEF")"},
      {"miner is not checked", [](auto& g) { g.mutable_challenges(0)->set_miner_address("x"); },
       "passed"},
      {"proof of an unknown challenge", [](auto& g) { g.add_proofs()->set_challenge_id("c9"); },
       R"(proofs[2] (challenge "c9"): unknown challenge)"},
  });
}

// The sign cases also show the precedence: with total -1 and released 10 both rules are broken,
// and the negative amount is reported. An absent total prints as 0. Setting the second bucket to
// day 1 makes it collide with the first.
TEST(GenesisValidationTest, MiningRewardBuckets) {
  runCases({
      {"no miner", [](auto& g) { g.mutable_mining_reward_buckets(2)->clear_miner_address(); },
       "mining_reward_buckets[2]: no miner_address"},
      {"negative total", [](auto& g) { g.mutable_mining_reward_buckets(0)->set_total("-1"); },
       R"(mining_reward_buckets[0] (miner "miner1" day 1): negative amount (total -1 released 10))"},
      {"negative released, absent total",
       [](auto& g) { g.mutable_mining_reward_buckets(1)->set_released("-3"); },
       R"(mining_reward_buckets[1] (miner "miner1" day 2): negative amount (total 0 released -3))"},
      {"released above total",
       [](auto& g) { g.mutable_mining_reward_buckets(0)->set_released("11"); },
       R"(mining_reward_buckets[0] (miner "miner1" day 1): released 11 exceeds total 10)"},
      {"same miner and day", [](auto& g) { g.mutable_mining_reward_buckets(1)->set_day(1); },
       R"(mining_reward_buckets[1] (miner "miner1" day 1): duplicate bucket)"},
  });
}

// The open epoch is epoch_4 unless a case replaces it, so epoch_4 and epoch_5 are the named epochs
// that pass.
TEST(GenesisValidationTest, EpochMiningBudgets) {
  auto budgetFor = [](std::string epochId) {
    // Captures the epoch id by copy, because the returned function runs after the helper's
    // parameter is gone.
    return [epochId](v1::GenesisState& g) {
      g.mutable_epoch_mining_budgets(0)->set_epoch_id(epochId);
    };
  };
  runCases({
      {"open epoch", budgetFor("epoch_4"), "passed"},
      {"no epoch id", budgetFor(""), "passed"},
      {"two epochs ahead", budgetFor("epoch_6"),
       R"(epoch_mining_budgets[0] epoch "epoch_6" does not match the open epoch "epoch_4")"},
      {"an epoch behind", budgetFor("epoch_3"),
       R"(epoch_mining_budgets[0] epoch "epoch_3" does not match the open epoch "epoch_4")"},
      {"no open epoch",
       [](auto& g) {
         // With the open epoch removed, even a far-off budget epoch is accepted.
         g.clear_epoch();
         g.mutable_epoch_mining_budgets(0)->set_epoch_id("epoch_99");
       },
       "passed"},
      {"open epoch 0 has no successor",
       [](auto& g) {
         // Numbering alone would make epoch_1 the next epoch, but epoch_0 is treated as having
         // none, so only its own id or an empty one would pass.
         g.mutable_epoch()->set_epoch_id("epoch_0");
         g.mutable_epoch_mining_budgets(0)->set_epoch_id("epoch_1");
       },
       R"(epoch_mining_budgets[0] epoch "epoch_1" does not match the open epoch "epoch_0")"},
      {"open epoch of another form",
       [](auto& g) {
         // An open epoch whose id has no number still accepts a budget with the identical id.
         g.mutable_epoch()->set_epoch_id("genesis");
         g.mutable_epoch_mining_budgets(0)->set_epoch_id("genesis");
       },
       "passed"},
      {"negative remaining",
       [](auto& g) { g.mutable_epoch_mining_budgets(0)->set_remaining("-7"); },
       R"(epoch_mining_budgets[0] (epoch "epoch_5"): negative remaining -7)"},
      {"two budgets of the open epoch",
       [](auto& g) {
         // Both records name the open epoch, so the count is the only thing left to refuse.
         g.mutable_epoch_mining_budgets(0)->set_epoch_id("epoch_4");
         g.add_epoch_mining_budgets()->set_epoch_id("epoch_4");
       },
       "epoch_mining_budgets carries 2 records; the store holds at most one"},
      {"every sign is checked before the count",
       [](auto& g) {
         // This record breaks three rules at once: its sign, the count and its epoch. The sign is
         // expected in the message, as the amounts are checked over the whole list first.
         auto* second = g.add_epoch_mining_budgets();
         second->set_epoch_id("epoch_9");
         second->set_remaining("-1");
       },
       R"(epoch_mining_budgets[1] (epoch "epoch_9"): negative remaining -1)"},
  });
}

// The duplicate cases copy the first record whole, so that the repeated id is the only defect.
// Cases without an id add an empty record at position 1; the id is tested first, so its other
// empty fields do not matter.
TEST(GenesisValidationTest, TasksEnvelopesCompensations) {
  runCases({
      {"repair task without id", [](auto& g) { g.add_repair_tasks(); },
       "repair_tasks[1]: no task_id"},
      {"duplicate repair task", [](auto& g) { *g.add_repair_tasks() = g.repair_tasks(0); },
       R"(repair_tasks[1] ("t1"): duplicate task_id)"},
      {"repair task of an unknown intent",
       [](auto& g) { g.mutable_repair_tasks(0)->set_intent_id("z"); },
       R"(repair_tasks[0] ("t1"): unknown intent "z")"},
      {"negative reward", [](auto& g) { g.mutable_repair_tasks(0)->set_reward("-3"); },
       R"(repair_tasks[0] ("t1"): negative reward)"},
      {"delete task without id", [](auto& g) { g.add_delete_tasks(); },
       "delete_tasks[1]: no task_id"},
      {"duplicate delete task", [](auto& g) { *g.add_delete_tasks() = g.delete_tasks(0); },
       R"(delete_tasks[1] ("t1"): duplicate task_id)"},
      {"delete task of an unknown intent",
       [](auto& g) { g.mutable_delete_tasks(0)->set_intent_id("z"); },
       R"(delete_tasks[0] ("t1"): unknown intent "z")"},
      {"delete task of an unknown miner",
       [](auto& g) { g.mutable_delete_tasks(0)->set_miner_address("miner3"); },
       R"(delete_tasks[0] ("t1"): unknown miner "miner3")"},
      {"envelope without id", [](auto& g) { g.add_key_envelopes(); },
       "key_envelopes[1]: no envelope_id"},
      {"duplicate envelope", [](auto& g) { *g.add_key_envelopes() = g.key_envelopes(0); },
       R"(key_envelopes[1] ("e1"): duplicate envelope_id)"},
      {"envelope of an unknown intent",
       [](auto& g) { g.mutable_key_envelopes(0)->set_intent_id("z"); },
       R"(key_envelopes[0] ("e1"): unknown intent "z")"},
      {"envelope without recipient", [](auto& g) { g.mutable_key_envelopes(0)->clear_recipient(); },
       R"(key_envelopes[0] ("e1"): no recipient)"},
      {"envelope without owner", [](auto& g) { g.mutable_key_envelopes(0)->clear_owner(); },
       R"(key_envelopes[0] ("e1"): no owner)"},
      {"compensation without intent", [](auto& g) { g.add_data_loss_compensations(); },
       "data_loss_compensations[1]: no intent_id"},
      {"second compensation of an intent",
       [](auto& g) { *g.add_data_loss_compensations() = g.data_loss_compensations(0); },
       R"(data_loss_compensations[1] ("a"): duplicate intent_id)"},
      {"compensation of an unknown intent",
       [](auto& g) { g.mutable_data_loss_compensations(0)->set_intent_id("z"); },
       R"(data_loss_compensations[0] ("z"): unknown intent "z")"},
      {"zero compensation",
       [](auto& g) { g.mutable_data_loss_compensations(0)->set_amount_wei("0"); },
       R"(data_loss_compensations[0] ("a"): amount must be positive)"},
      {"absent compensation amount",
       [](auto& g) { g.mutable_data_loss_compensations(0)->clear_amount_wei(); },
       R"(data_loss_compensations[0] ("a"): amount must be positive)"},
      {"compensation without recipient",
       [](auto& g) { g.mutable_data_loss_compensations(0)->clear_recipient(); },
       R"(data_loss_compensations[0] ("a"): no recipient)"},
  });
}

// The ids are put on the third session because the first two are less free: intent a links to
// session_1, and that session's gas account is derived from its id.
TEST(GenesisValidationTest, SessionIds) {
  auto lastId = [](std::string id) {
    // The id is captured by copy, since the function is called later by the case runner.
    return [id](v1::GenesisState& g) { g.mutable_upload_sessions(2)->set_session_id(id); };
  };
  runCases({
      {"no id", lastId(""), "upload_sessions[2]: no session_id"},
      {"number 0", lastId("session_0"),
       R"(upload_sessions[2] ("session_0"): session_id must be session_<positive integer>)"},
      {"no number", lastId("session_x"),
       R"(upload_sessions[2] ("session_x"): session_id must be session_<positive integer>)"},
      {"2^64 is unreadable", lastId("session_18446744073709551616"),
       R"(upload_sessions[2] ("session_18446744073709551616"): session_id must be session_<positive integer>)"},
      {"2^64 - 1 is the ceiling", lastId("session_18446744073709551615"),
       R"(upload_sessions[2] ("session_18446744073709551615"): session_id is at the uint64 ceiling; the next create would wrap)"},
      {"blanks before the digits", lastId("session_ 12"), "passed"},
      {"text after the digits", lastId("session_12abc"), "passed"},
      {"same number, other text", lastId("session_01"), "passed"},
      {"duplicate", lastId("session_2"),
       R"(upload_sessions[2] ("session_2"): duplicate session_id)"},
  });
}

// Works on the active first session with its tied sums and on the closed second one. Starting from
// a locked 10 with fee 5 and gas 4, a fee of 6 just fits and 7 gives 11. On the closed session a
// refund of 3 + 1 exceeds the locked 3.
TEST(GenesisValidationTest, SessionForm) {
  // Wraps a change to one session as a change to the document, so the table entries mention only
  // the fields they set.
  auto first = [](std::function<void(v1::UploadSession&)> f) {
    return [f](v1::GenesisState& g) { f(*g.mutable_upload_sessions(0)); };
  };
  auto closed = [](std::function<void(v1::UploadSession&)> f) {
    return [f](v1::GenesisState& g) { f(*g.mutable_upload_sessions(1)); };
  };
  const std::string s1 = R"(upload_sessions[0] ("session_1"): )";
  const std::string s2 = R"(upload_sessions[1] ("session_2"): )";
  runCases({
      {"unknown status", first([](auto& s) { s.set_status("Active"); }),
       s1 + R"(invalid status "Active")"},
      {"expired is checked like active", first([](auto& s) { s.set_status("expired"); }), "passed"},
      {"no user", first([](auto& s) { s.clear_user(); }), s1 + "no user"},
      {"client_ref of 64 bytes", first([](auto& s) { s.set_client_ref(std::string(64, 'r')); }),
       "passed"},
      {"client_ref of 65 bytes", first([](auto& s) { s.set_client_ref(std::string(65, 'r')); }),
       s1 + "invalid client_ref \"" + std::string(65, 'r') + "\""},
      {"client_ref with a slash", first([](auto& s) { s.set_client_ref("a/b"); }),
       s1 + R"(invalid client_ref "a/b")"},
      {"client_ref budgets short of total_locked", first([](auto& s) { s.set_total_locked("11"); }),
       s1 + "client_ref budgets 6/4 do not match total_locked 11"},
      {"negative client_ref budget", first([](auto& s) {
         // The two still add up to the locked 10, so nothing but the sign can cause the refusal.
         s.set_client_ref_fee_budget("-1");
         s.set_client_ref_gas_budget("11");
       }),
       s1 + "client_ref budgets -1/11 do not match total_locked 10"},
      {"client_ref budgets are not looked at without client_ref", first([](auto& s) {
         // Without the reference the same kind of negative budget is ignored, since these budgets
         // are read only together with it.
         s.clear_client_ref();
         s.set_client_ref_fee_budget("-1");
       }),
       "passed"},
      {"client_ref twice for one user",
       [](auto& g) {
         // The third session belongs to the same user as the first. Its absent budgets and absent
         // total are all zero and so match, which lets the check get as far as the duplicate.
         auto* s = g.mutable_upload_sessions(2);
         s->set_client_ref("ref.1");
       },
       R"(upload_sessions[2] ("session_18446744073709551614"): duplicate client_ref "ref.1" (already on session_1))"},
      {"negative amount", first([](auto& s) { s.set_refunded_gas("-2"); }),
       s1 + "negative amount (fee_remaining 5 gas_budget 4 total_locked 10 refunded_fee 0 "
            "refunded_gas -2)"},
      {"absent amounts print as 0",
       [](auto& g) { g.mutable_upload_sessions(2)->set_refunded_fee("-1"); },
       R"(upload_sessions[2] ("session_18446744073709551614"): negative amount (fee_remaining 0 gas_budget 0 total_locked 0 refunded_fee -1 refunded_gas 0))"},
      {"closed with fee left", closed([](auto& s) { s.set_fee_remaining("1"); }),
       s2 + "closed session still carries fee_remaining 1"},
      {"closed with gas left", closed([&](auto& s) {
         // Gas needs an agent, so one is added. Fee 0 + gas 2 stays within the locked 3, and
         // closing demands only that the fee be zero.
         s.set_agent(kAgent);
         s.set_gas_budget("2");
       }),
       "passed"},
      {"gas account of another session",
       first([](auto& s) { s.set_gas_account(gasAccountOf("session_2")); }),
       s1 + "gas_account \"" + gasAccountOf("session_2") +
           "\" is not the account derived from the session id"},
      {"gas without agent", first([](auto& s) { s.clear_agent(); }),
       s1 + "gas_budget 4 needs an agent"},
      {"fee and gas above total_locked", first([](auto& s) { s.set_fee_remaining("7"); }),
       s1 + "fee_remaining 7 + gas_budget 4 exceeds total_locked 10"},
      {"fee and gas at total_locked", first([](auto& s) { s.set_fee_remaining("6"); }), "passed"},
      {"refunds above total_locked", closed([](auto& s) { s.set_refunded_gas("1"); }),
       s2 + "refunded_fee 3 + refunded_gas 1 exceeds total_locked 3"},
  });
}

// Crosses three address fields with two kinds of bad text and checks both the message and the kind
// of the error.
TEST(GenesisValidationTest, AccountFieldsWrapTheAddressError) {
  struct AccountCase {
    std::string field;
    std::function<void(v1::UploadSession&, const std::string&)> set;
  };
  const AccountCase cases[] = {
      {"user", [](auto& s, const auto& v) { s.set_user(v); }},
      {"agent", [](auto& s, const auto& v) { s.set_agent(v); }},
      {"gas_account", [](auto& s, const auto& v) { s.set_gas_account(v); }},
  };
  // The first text does not decode. The second is well formed but is a validator address, which
  // must not pass as an account.
  const std::string badTexts[] = {"korvel1notanaddress", chain::valAddressToBech32(Bytes(20, 1))};
  for (const auto& c : cases) {
    for (const auto& text : badTexts) {
      auto g = validDocument();
      c.set(*g.mutable_upload_sessions(0), text);
      auto r = validateGenesisState(g);
      ASSERT_FALSE(r) << c.field;
      // The expected cause is taken from the decoder itself, so the test pins the wrapping and not
      // the decoder's wording.
      const auto cause = chain::accAddressFromBech32(text);
      ASSERT_FALSE(cause);
      EXPECT_EQ(r.error().text(), R"(upload_sessions[0] ("session_1"): invalid )" + c.field +
                                      " \"" + text + "\": " + cause.error().text());
      // Wrapping must keep the error kind, or callers could no longer tell a bad address from
      // other failures.
      EXPECT_TRUE(r.error().is(chain::kErrInvalidAddress)) << c.field;
    }
  }
}

// Each of the three sums is pushed past the limit separately, while the sums checked before it are
// kept valid. The last case takes them exactly to the limit.
TEST(GenesisValidationTest, SumsPast256BitsAreRefused) {
  auto first = [](std::function<void(v1::UploadSession&)> f) {
    return [f](v1::GenesisState& g) { f(*g.mutable_upload_sessions(0)); };
  };
  const std::string s1 = R"(upload_sessions[0] ("session_1"): )";
  runCases({
      {"client_ref budgets", first([](auto& s) {
         // The overflow is found before the comparison with total_locked, so the total's value
         // does not matter as long as it decodes.
         s.set_client_ref_fee_budget(kMax);
         s.set_client_ref_gas_budget("1");
         s.set_total_locked(kMax);
       }),
       s1 + "client_ref_fee_budget " + kMax + " + client_ref_gas_budget 1 overflows 256 bits"},
      {"fee and gas", first([](auto& s) {
         // The client reference gas budget is still 4, so the budgets reach the maximum exactly
         // and match the total. Only then does the full fee plus the session's own gas of 4
         // overflow.
         s.set_client_ref_fee_budget((math::Int::maxValue() - 4).toString());
         s.set_total_locked(kMax);
         s.set_fee_remaining(kMax);
       }),
       s1 + "fee_remaining " + kMax + " + gas_budget 4 overflows 256 bits"},
      {"refunds", first([](auto& s) {
         // Removing the reference skips the budget match, which the raised total would fail. Fee 5
         // and gas 4 fit, so the refunds are the first sum to overflow.
         s.clear_client_ref();
         s.set_total_locked(kMax);
         s.set_refunded_fee("1");
         s.set_refunded_gas(kMax);
       }),
       s1 + "refunded_fee 1 + refunded_gas " + kMax + " overflows 256 bits"},
      {"largest sums that fit", first([](auto& s) {
         // The fee and the budget leave room for the unchanged gas of 4, and the refunds for 1, so
         // the sums equal the maximum and the locked total.
         s.set_client_ref_fee_budget((math::Int::maxValue() - 4).toString());
         s.set_total_locked(kMax);
         s.set_fee_remaining((math::Int::maxValue() - 4).toString());
         s.set_refunded_fee((math::Int::maxValue() - 1).toString());
         s.set_refunded_gas("1");
       }),
       "passed"},
  });
}

// Takes amounts from different lists to show that they report bad text in one form: label, field,
// quoted text and the decoder's reason. Signs like "+5", leading blanks, exponents and hex are
// refused.
TEST(GenesisValidationTest, AmountTextThatDoesNotDecodeIsRefused) {
  // A further digit makes the number ten times the maximum: well-formed decimal text that is too
  // large.
  const std::string tooWide = (math::Int::maxValue().toString()) + "0";
  struct AmountCase {
    std::string name;
    Mutation mutate;
    std::string prefix;
    std::string text;
  };
  const AmountCase cases[] = {
      {"bucket total", [](auto& g) { g.mutable_mining_reward_buckets(0)->set_total("1e3"); },
       R"(mining_reward_buckets[0] (miner "miner1" day 1): invalid total )", "1e3"},
      {"budget remaining",
       [&](auto& g) { g.mutable_epoch_mining_budgets(0)->set_remaining(tooWide); },
       R"(epoch_mining_budgets[0] (epoch "epoch_5"): invalid remaining )", tooWide},
      {"repair reward", [](auto& g) { g.mutable_repair_tasks(0)->set_reward(" 3"); },
       R"(repair_tasks[0] ("t1"): invalid reward )", " 3"},
      {"compensation", [](auto& g) { g.mutable_data_loss_compensations(0)->set_amount_wei("+5"); },
       R"(data_loss_compensations[0] ("a"): invalid amount_wei )", "+5"},
      {"session total_locked",
       [](auto& g) { g.mutable_upload_sessions(0)->set_total_locked("ten"); },
       R"(upload_sessions[0] ("session_1"): invalid total_locked )", "ten"},
      {"session refunded_gas",
       [](auto& g) { g.mutable_upload_sessions(1)->set_refunded_gas("0x1"); },
       R"(upload_sessions[1] ("session_2"): invalid refunded_gas )", "0x1"},
  };
  for (const auto& c : cases) {
    auto g = validDocument();
    c.mutate(g);
    // Decoding the same text directly gives the expected reason. The assertion stops the test if
    // the text should turn out to be valid, since there would be no error to read.
    const auto cause = math::Int::fromString(c.text);
    ASSERT_FALSE(cause) << c.name;
    EXPECT_EQ(failureOf(g), c.prefix + "\"" + c.text + "\": " + cause.error().text()) << c.name;
  }
}

}  // namespace
}  // namespace korvel::storage
