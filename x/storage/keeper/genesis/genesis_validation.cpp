/*
 * Runs a chain of checks over one genesis document and stops at the first that fails. The early
 * checks fill a shared record of intents, miners, receipt hashes and challenges, and the later
 * ones resolve their references against it, so the order of the calls matters. Upload sessions are
 * checked by a separate function whose id set then resolves the session links of the intents.
 * Messages name the list and the position of the record, with its id where that is known.
 */
#include "x/storage/keeper/genesis/genesis_validation.h"

#include <map>
#include <string>

#include <fmt/format.h>

#include "util/quote.h"
#include "x/storage/keeper/core/text_fold.h"
#include "x/storage/keeper/economy/epoch_distribution.h"
#include "x/storage/keeper/genesis/genesis_amount.h"
#include "x/storage/keeper/genesis/genesis_session_checks.h"

namespace korvel::storage {
namespace {

constexpr std::string_view kTextContentType = "text/plain";
// The limit itself is allowed: 131072 bytes pass and 131073 do not.
constexpr int64_t kMaxTextIntentBytes = 131072;

// An exact comparison, so "Text/Plain" is not a text intent. An empty content type is not one
// either, and that is how an ordinary intent looks here.
bool isTextIntent(const v1::Intent& intent) { return intent.content_type() == kTextContentType; }

// The two numbers at the end cannot contain a bar, so keys of different positions differ even if
// an intent id has bars in it. Segment 0, shard 1 of intent a gives "a|0|1".
std::string positionKey(std::string_view intentId, int32_t segment, int32_t shard) {
  return fmt::format("{}|{}|{}", intentId, segment, shard);
}

// What the earlier lists of the document contribute to the checks of the later ones.
struct Seen {
  // Points into the document being checked, which must outlive this record and stay unchanged
  // while it is in use.
  std::map<std::string, const v1::Intent*, std::less<>> intents;
  GenesisIdSet miners;
  std::map<std::string, std::string, std::less<>> receiptHashes;  // position key -> shard_hash
  GenesisIdSet challenges;

  bool hasIntent(std::string_view id) const { return intents.contains(id); }
  bool hasMiner(std::string_view address) const { return miners.contains(address); }
};

// Collects the intents in a pass of their own, so that an intent can name a description that
// stands later in the list.
Result<void> checkIntentIds(const v1::GenesisState& state, Seen& seen) {
  for (int i = 0; i < state.intents_size(); ++i) {
    const auto& intent = state.intents(i);
    if (intent.intent_id().empty()) return failf("intents[{}] has no intent_id", i);
    if (!seen.intents.try_emplace(intent.intent_id(), &intent).second) {
      return failf("intents[{}]: duplicate intent_id {}", i, quote(intent.intent_id()));
    }
  }
  return {};
}

std::string intentLabel(int i, const v1::Intent& intent) {
  return fmt::format("intents[{}] ({})", i, quote(intent.intent_id()));
}

// Needs the complete intent map. Just two content types are let through, the empty one and
// text/plain, and only an intent with the empty one may point to a description.
Result<void> checkTextIntents(const v1::GenesisState& state, const Seen& seen) {
  for (int i = 0; i < state.intents_size(); ++i) {
    const auto& intent = state.intents(i);
    const std::string label = intentLabel(i, intent);
    if (!intent.content_type().empty() && !isTextIntent(intent)) {
      return failf("{}: content_type {} is not {}", label, quote(intent.content_type()),
                   quote(kTextContentType));
    }
    if (isTextIntent(intent) && intent.file_size() > kMaxTextIntentBytes) {
      return failf("{}: text intent is {} bytes, above the {}-byte limit", label,
                   intent.file_size(), kMaxTextIntentBytes);
    }
    const std::string& descriptionId = intent.description_intent_id();
    if (descriptionId.empty()) continue;
    // Tested before the lookup, so a text intent that names an unknown id, or itself, gets this
    // message.
    if (isTextIntent(intent)) {
      return failf("{}: a text intent cannot carry a description of its own", label);
    }
    // An intent that names itself is found here too; having reached this point it is not a text
    // intent, so the type check below refuses it.
    const auto found = seen.intents.find(descriptionId);
    if (found == seen.intents.end()) {
      return failf("{}: unknown description intent {}", label, quote(descriptionId));
    }
    const v1::Intent& description = *found->second;
    if (description.user() != intent.user()) {
      return failf("{}: description intent {} belongs to another account", label,
                   quote(descriptionId));
    }
    // A description with a description of its own would also fail on its own turn in this loop.
    // This check reports the chain when the describing intent comes first: with a -> d -> b and a
    // ahead of d, the error names a.
    if (isTextIntent(description) && !description.description_intent_id().empty()) {
      return failf("{}: description intent {} describes another intent; descriptions cannot chain",
                   label, quote(descriptionId));
    }
    if (!isTextIntent(description)) {
      return failf("{}: description intent {} is not {}", label, quote(descriptionId),
                   quote(kTextContentType));
    }
  }
  return {};
}

// Miners must be complete before the providers are looked at, since a provider is valid only as a
// reference to a listed miner. Several providers may name the same one, and an empty address fails
// as unknown.
Result<void> checkMinersAndProviders(const v1::GenesisState& state, Seen& seen) {
  for (int i = 0; i < state.miners_size(); ++i) {
    const std::string& address = state.miners(i).miner_address();
    if (address.empty()) return failf("miners[{}] has no miner_address", i);
    if (!seen.miners.insert(address).second) {
      return failf("miners[{}]: duplicate miner_address {}", i, quote(address));
    }
  }
  for (int i = 0; i < state.providers_size(); ++i) {
    const std::string& address = state.providers(i).miner_address();
    if (!seen.hasMiner(address)) return failf("providers[{}]: unknown miner {}", i, quote(address));
  }
  return {};
}

// Expects the intents and miners to be collected already, and leaves the hash of each accepted
// position for the challenge check.
Result<void> checkReceipts(const v1::GenesisState& state, Seen& seen) {
  for (int i = 0; i < state.receipts_size(); ++i) {
    const auto& r = state.receipts(i);
    const std::string label = fmt::format("receipts[{}] (intent {} segment {} shard {})", i,
                                          quote(r.intent_id()), r.segment_index(), r.shard_index());
    if (!seen.hasIntent(r.intent_id())) return failf("{}: unknown intent", label);
    if (!seen.hasMiner(r.miner_address())) {
      return failf("{}: unknown miner {}", label, quote(r.miner_address()));
    }
    if (r.shard_size() < 0) return failf("{}: negative shard_size {}", label, r.shard_size());
    if (r.segment_index() < 0 || r.shard_index() < 0) return failf("{}: negative index", label);
    // The miner is not part of the key, so a position has one receipt at most, whichever miner it
    // names.
    auto key = positionKey(r.intent_id(), r.segment_index(), r.shard_index());
    // An empty hash is stored as well: it still occupies the position against duplicates, and the
    // challenge check passes over it.
    if (!seen.receiptHashes.try_emplace(std::move(key), r.shard_hash()).second) {
      return failf("{}: duplicate receipt", label);
    }
  }
  return {};
}

// Must run after the receipts, whose hashes it compares with, and after the intents.
Result<void> checkChallengesAndProofs(const v1::GenesisState& state, Seen& seen) {
  for (int i = 0; i < state.challenges_size(); ++i) {
    const auto& c = state.challenges(i);
    const std::string label = fmt::format("challenges[{}] ({})", i, quote(c.challenge_id()));
    if (c.challenge_id().empty()) return failf("{}: no challenge_id", label);
    if (!seen.challenges.insert(c.challenge_id()).second) {
      return failf("{}: duplicate challenge_id", label);
    }
    if (!seen.hasIntent(c.intent_id())) {
      return failf("{}: unknown intent {}", label, quote(c.intent_id()));
    }
    // The hashes are compared only if the position has a receipt and both sides carry a hash.
    // Letter case is ignored, so "ABCDEF" agrees with "abcdef". A challenge for a position without
    // a receipt passes.
    const auto receipt =
        seen.receiptHashes.find(positionKey(c.intent_id(), c.segment_id(), c.shard_index()));
    if (receipt != seen.receiptHashes.end() && !receipt->second.empty() &&
        !c.shard_hash().empty() && !equalFold(receipt->second, c.shard_hash())) {
      return failf("{}: shard hash {} does not match receipt {}", label, quote(c.shard_hash()),
                   quote(receipt->second));
    }
  }
  // Proofs are matched once the challenges are complete. Several proofs may name one challenge.
  for (int i = 0; i < state.proofs_size(); ++i) {
    const std::string& challengeId = state.proofs(i).challenge_id();
    if (!seen.challenges.contains(challengeId)) {
      return failf("proofs[{}] (challenge {}): unknown challenge", i, quote(challengeId));
    }
  }
  return {};
}

// Takes no record of earlier lists: a bucket may name a miner that the document does not list.
Result<void> checkRewardBuckets(const v1::GenesisState& state) {
  GenesisIdSet buckets;
  for (int i = 0; i < state.mining_reward_buckets_size(); ++i) {
    const auto& b = state.mining_reward_buckets(i);
    if (b.miner_address().empty()) return failf("mining_reward_buckets[{}]: no miner_address", i);
    const std::string label = fmt::format("mining_reward_buckets[{}] (miner {} day {})", i,
                                          quote(b.miner_address()), b.day());
    auto total = genesisAmount(label, "total", b.total());
    if (!total) return fail(total.error());
    auto released = genesisAmount(label, "released", b.released());
    if (!released) return fail(released.error());
    // Signs come before the comparison, because a negative released amount would otherwise slip
    // under the total.
    if (total->isNegative() || released->isNegative()) {
      return failf("{}: negative amount (total {} released {})", label, total->toString(),
                   released->toString());
    }
    if (*released > *total) {
      return failf("{}: released {} exceeds total {}", label, released->toString(),
                   total->toString());
    }
    // One bucket per miner and day. The day is a number at the end of the key, so two different
    // pairs cannot give the same text.
    if (!buckets.insert(fmt::format("{}|{}", b.miner_address(), b.day())).second) {
      return failf("{}: duplicate bucket", label);
    }
  }
  return {};
}

// Works in three steps: amounts of every record, then the count, then the epoch. A negative amount
// in a second record is therefore reported ahead of there being two.
Result<void> checkEpochMiningBudgets(const v1::GenesisState& state) {
  const auto& budgets = state.epoch_mining_budgets();
  for (int i = 0; i < budgets.size(); ++i) {
    const std::string label =
        fmt::format("epoch_mining_budgets[{}] (epoch {})", i, quote(budgets[i].epoch_id()));
    auto remaining = genesisAmount(label, "remaining", budgets[i].remaining());
    if (!remaining) return fail(remaining.error());
    if (remaining->isNegative()) {
      return failf("{}: negative remaining {}", label, remaining->toString());
    }
  }
  if (budgets.size() > 1) {
    return failf("epoch_mining_budgets carries {} records; the store holds at most one",
                 budgets.size());
  }
  // Without an open epoch there is nothing to compare with, so any epoch id is accepted.
  if (!state.has_epoch()) return {};
  const std::string& open = state.epoch().epoch_id();
  const std::string next = nextEpochIDFor(open);
  for (int i = 0; i < budgets.size(); ++i) {
    const std::string& id = budgets[i].epoch_id();
    // The budget may belong to the open epoch or to the one after it, or name none. With epoch_4
    // open, epoch_4 and epoch_5 pass while epoch_3 and epoch_6 fail.
    if (!id.empty() && id != open && id != next) {
      return failf("epoch_mining_budgets[{}] epoch {} does not match the open epoch {}", i,
                   quote(id), quote(open));
    }
  }
  return {};
}

// Repair and delete tasks keep separate id sets, so a task of each kind can share an id. A delete
// task must also name a listed miner.
Result<void> checkTasks(const v1::GenesisState& state, const Seen& seen) {
  GenesisIdSet repairIds;
  for (int i = 0; i < state.repair_tasks_size(); ++i) {
    const auto& t = state.repair_tasks(i);
    if (t.task_id().empty()) return failf("repair_tasks[{}]: no task_id", i);
    const std::string label = fmt::format("repair_tasks[{}] ({})", i, quote(t.task_id()));
    if (!repairIds.insert(t.task_id()).second) return failf("{}: duplicate task_id", label);
    if (!seen.hasIntent(t.intent_id())) {
      return failf("{}: unknown intent {}", label, quote(t.intent_id()));
    }
    auto reward = genesisAmount(label, "reward", t.reward());
    if (!reward) return fail(reward.error());
    // A reward of zero is accepted.
    if (reward->isNegative()) return failf("{}: negative reward", label);
  }
  GenesisIdSet deleteIds;
  for (int i = 0; i < state.delete_tasks_size(); ++i) {
    const auto& t = state.delete_tasks(i);
    if (t.task_id().empty()) return failf("delete_tasks[{}]: no task_id", i);
    const std::string label = fmt::format("delete_tasks[{}] ({})", i, quote(t.task_id()));
    if (!deleteIds.insert(t.task_id()).second) return failf("{}: duplicate task_id", label);
    if (!seen.hasIntent(t.intent_id())) {
      return failf("{}: unknown intent {}", label, quote(t.intent_id()));
    }
    if (!seen.hasMiner(t.miner_address())) {
      return failf("{}: unknown miner {}", label, quote(t.miner_address()));
    }
  }
  return {};
}

// Recipients and owners only have to be present; their text is not decoded as an address here.
Result<void> checkEnvelopesAndCompensations(const v1::GenesisState& state, const Seen& seen) {
  GenesisIdSet envelopeIds;
  for (int i = 0; i < state.key_envelopes_size(); ++i) {
    const auto& e = state.key_envelopes(i);
    if (e.envelope_id().empty()) return failf("key_envelopes[{}]: no envelope_id", i);
    const std::string label = fmt::format("key_envelopes[{}] ({})", i, quote(e.envelope_id()));
    if (!envelopeIds.insert(e.envelope_id()).second) {
      return failf("{}: duplicate envelope_id", label);
    }
    if (!seen.hasIntent(e.intent_id())) {
      return failf("{}: unknown intent {}", label, quote(e.intent_id()));
    }
    if (e.recipient().empty()) return failf("{}: no recipient", label);
    if (e.owner().empty()) return failf("{}: no owner", label);
  }
  // The intent id serves as the identity of a compensation, so an intent can have one at most.
  GenesisIdSet compensated;
  for (int i = 0; i < state.data_loss_compensations_size(); ++i) {
    const auto& c = state.data_loss_compensations(i);
    if (c.intent_id().empty()) return failf("data_loss_compensations[{}]: no intent_id", i);
    const std::string label =
        fmt::format("data_loss_compensations[{}] ({})", i, quote(c.intent_id()));
    if (!compensated.insert(c.intent_id()).second) return failf("{}: duplicate intent_id", label);
    if (!seen.hasIntent(c.intent_id())) {
      return failf("{}: unknown intent {}", label, quote(c.intent_id()));
    }
    auto amount = genesisAmount(label, "amount_wei", c.amount_wei());
    if (!amount) return fail(amount.error());
    // Zero is refused along with negative amounts, unlike the task rewards. An absent amount reads
    // as zero and fails here too.
    if (!amount->isPositive()) return failf("{}: amount must be positive", label);
    if (c.recipient().empty()) return failf("{}: no recipient", label);
  }
  return {};
}

// Kept apart from the other intent checks because the session ids are known only once the sessions
// have passed. An intent without a session id is skipped.
Result<void> checkSessionLinks(const v1::GenesisState& state, const GenesisIdSet& sessions) {
  for (int i = 0; i < state.intents_size(); ++i) {
    const auto& intent = state.intents(i);
    if (!intent.session_id().empty() && !sessions.contains(intent.session_id())) {
      return failf("{}: unknown upload session {}", intentLabel(i, intent),
                   quote(intent.session_id()));
    }
  }
  return {};
}

}  // namespace

// A check that reads the shared record must stay behind those that fill it: with receipts after
// challenges, for example, no hash would be compared. The order also decides which error a
// document with several defects gives.
Result<void> validateGenesisState(const v1::GenesisState& state) {
  Seen seen;
  if (auto r = checkIntentIds(state, seen); !r) return r;
  if (auto r = checkTextIntents(state, seen); !r) return r;
  if (auto r = checkMinersAndProviders(state, seen); !r) return r;
  if (auto r = checkReceipts(state, seen); !r) return r;
  if (auto r = checkChallengesAndProofs(state, seen); !r) return r;
  if (auto r = checkRewardBuckets(state); !r) return r;
  if (auto r = checkEpochMiningBudgets(state); !r) return r;
  if (auto r = checkTasks(state, seen); !r) return r;
  if (auto r = checkEnvelopesAndCompensations(state, seen); !r) return r;
  auto sessions = checkGenesisUploadSessions(state.upload_sessions());
  if (!sessions) return fail(sessions.error());
  return checkSessionLinks(state, *sessions);
}

}  // namespace korvel::storage
