/*
 * Keeps upload session records in the key-value store beside secondary entries that find them by
 * user, client reference, expiry time and gas agent. SetUploadSession is the write path: it
 * encodes first, stores the record, then adds the entries. Lookups by user or client reference get
 * an id from an entry and load the record through GetUploadSession, which fills in absent amounts.
 * The last part works out how much sponsored gas a session can still spend, from a bank balance or
 * a fee allowance.
 */
#include "x/storage/keeper/sessions/upload_session_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "chain/address.h"
#include "chain/store.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "util/endian.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

void zeroWhenAbsent(std::string* amount) {
  if (amount->empty()) *amount = "0";
}

Bytes allowanceFromKey() { return Bytes{kAllowanceFromKey}; }

Bytes be64Bytes(uint64_t v) {
  Bytes out;
  putBE64(out, v);
  return out;
}

std::optional<v1::UploadSession> decodeSession(BytesView raw) {
  v1::UploadSession session;
  if (!decodeRecord(raw, session)) return std::nullopt;
  return session;
}

// A cancelled session still gets an expiry entry, though syncSessionGasAgentIndex no longer counts
// it as live. An expiry of zero or below gets none.
bool keepsExpiryEntry(const v1::UploadSession& s) {
  return (s.status() == kSessionActive || s.status() == kSessionExpired ||
          s.status() == kSessionCancelled) &&
         s.expires_unix() > 0;
}

}  // namespace

std::string NextUploadSessionID(const Keeper& keeper, const chain::Context& ctx) {
  const Bytes key{kSessionCounterKey};
  auto raw = keeper.store(ctx).get(key);
  // Only this code writes the counter, always 8 bytes; anything else counts from 0.
  const uint64_t next = (raw && raw->size() == 8 ? loadBE64(raw->data()) : 0) + 1;
  // The raised number is stored before the id is returned, so the next call moves on: with 256
  // stored, this writes 257 and answers session_257.
  keeper.store(ctx).set(key, be64Bytes(next));
  return fmt::format("session_{}", next);
}

std::optional<v1::UploadSession> GetUploadSession(const Keeper& keeper, const chain::Context& ctx,
                                                  std::string_view sessionId) {
  if (sessionId.empty()) return std::nullopt;
  auto raw = keeper.store(ctx).get(UploadSessionKey(sessionId));
  if (!raw) return std::nullopt;
  auto session = decodeSession(*raw);
  if (!session) return std::nullopt;
  // Fills the decoded copy only; the stored bytes stay as they were, which is why
  // IterateUploadSessions can still show these amounts empty.
  zeroWhenAbsent(session->mutable_total_locked());
  zeroWhenAbsent(session->mutable_fee_remaining());
  zeroWhenAbsent(session->mutable_gas_budget());
  zeroWhenAbsent(session->mutable_refunded_fee());
  zeroWhenAbsent(session->mutable_refunded_gas());
  return session;
}

Result<void> SetUploadSession(const Keeper& keeper, const chain::Context& ctx,
                              const v1::UploadSession& session) {
  // Encoding comes before the first write, so a failure here leaves record and indexes untouched.
  auto encoded = encodeStored(session);
  if (!encoded) return fail(encoded.error());
  chain::KVStore& kv = keeper.store(ctx);
  kv.set(UploadSessionKey(session.session_id()), *encoded);
  // The value is a mere marker; ListUploadSessions takes the id from the key.
  kv.set(userSessionKey(session.user(), session.session_id()), Bytes{0x01});
  // The key holds user and reference but no id, so the id is the value, and a later session of the
  // same user with the same reference takes over the entry.
  if (!session.client_ref().empty()) {
    kv.set(sessionClientRefKey(session.user(), session.client_ref()),
           toBytes(session.session_id()));
  }
  // This only adds. Moving the expiry from 258 to 259 leaves the entry under 258, and removing
  // that one takes a deleteUploadSessionIndexes call with the session as it was before the change.
  if (keepsExpiryEntry(session)) {
    kv.set(sessionExpiryKey(session.expires_unix(), session.session_id()), Bytes{0x01});
  }
  // Looks at the current agent only; after a change of agent, the former one's entry goes through
  // deleteSessionGasAgentIndex with the earlier session.
  syncSessionGasAgentIndex(keeper, ctx, session);
  return {};
}

std::optional<v1::UploadSession> uploadSessionByClientRef(const Keeper& keeper,
                                                          const chain::Context& ctx,
                                                          std::string_view user,
                                                          std::string_view clientRef) {
  if (user.empty() || clientRef.empty()) return std::nullopt;
  const Bytes key = sessionClientRefKey(user, clientRef);
  auto id = keeper.store(ctx).get(key);
  if (!id) return std::nullopt;
  auto session = GetUploadSession(keeper, ctx, std::string(id->begin(), id->end()));
  // So this lookup may write to the store. A record that does not decode counts as missing here
  // too.
  if (!session) keeper.store(ctx).remove(key);
  return session;
}

void deleteUploadSessionIndexes(const Keeper& keeper, const chain::Context& ctx,
                                const v1::UploadSession& session) {
  keeper.store(ctx).remove(sessionExpiryKey(session.expires_unix(), session.session_id()));
}

void syncSessionGasAgentIndex(const Keeper& keeper, const chain::Context& ctx,
                              const v1::UploadSession& session) {
  // The canonical text makes upper and lower case spellings of one agent share a key. Text that is
  // no address gives an empty string and leaves the index alone.
  const std::string agent = canonicalBech32OrEmpty(session.agent());
  if (agent.empty()) return;
  const Bytes key = agentSessionKey(agent, session.session_id());
  const bool live = session.status() == kSessionActive || session.status() == kSessionExpired;
  if (live && amountOf(session.gas_budget()).value().isPositive()) {
    keeper.store(ctx).set(key, Bytes{0x01});
  } else {
    keeper.store(ctx).remove(key);
  }
}

void deleteSessionGasAgentIndex(const Keeper& keeper, const chain::Context& ctx,
                                const v1::UploadSession& session) {
  const std::string agent = canonicalBech32OrEmpty(session.agent());
  if (!agent.empty()) keeper.store(ctx).remove(agentSessionKey(agent, session.session_id()));
}

void IterateUploadSessions(const Keeper& keeper, const chain::Context& ctx,
                           const Keeper::Visit<v1::UploadSession>& fn) {
  const uint8_t prefix[] = {kUploadSessionPrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    auto session = decodeSession(it->value());
    // The iterator is still open while fn runs, so anything fn writes to the store happens in the
    // middle of the walk.
    if (session && fn(*session)) return;
  }
}

std::vector<v1::UploadSession> ListUploadSessions(const Keeper& keeper, const chain::Context& ctx,
                                                  std::string_view user) {
  Bytes prefix{kUserSessionPrefix};
  prefix.insert(prefix.end(), user.begin(), user.end());
  // The zero byte ends the user text; without it, a user whose text begins with this one would
  // match as well. The text is used as given, with no change of case.
  prefix.push_back(0x00);
  std::vector<std::string> ids;
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    BytesView key = it->key();
    // What follows the prefix is the id: a user text of 3 bytes makes a prefix of 1 + 3 + 1, so
    // the id starts at offset 5.
    ids.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
  }
  std::vector<v1::UploadSession> out;
  // Records are loaded only after the iterator above has gone out of scope.
  for (const auto& id : ids) {
    if (auto session = GetUploadSession(keeper, ctx, id)) out.push_back(std::move(*session));
  }
  return out;
}

int64_t UploadSessionAllowanceFrom(const Keeper& keeper, const chain::Context& ctx) {
  auto raw = keeper.store(ctx).get(allowanceFromKey());
  if (!raw || raw->size() < 8) return 0;
  return static_cast<int64_t>(loadBE64(raw->data()));
}

void SetUploadSessionAllowanceFrom(const Keeper& keeper, const chain::Context& ctx,
                                   int64_t unixSeconds) {
  // The cast to unsigned and the one back in UploadSessionAllowanceFrom cancel out, so negative
  // times survive the round trip.
  keeper.store(ctx).set(allowanceFromKey(), be64Bytes(static_cast<uint64_t>(unixSeconds)));
}

math::Int sessionGasRemaining(const Keeper& keeper, const chain::Context& ctx,
                              const v1::UploadSession& session) {
  // A gas account takes precedence: its whole balance counts, without the budget as a cap, and
  // agent and allowance are not looked at.
  if (!session.gas_account().empty()) {
    auto account = chain::accAddressFromBech32(session.gas_account());
    if (!account) return 0;
    return keeper.Bank().GetBalance(ctx, *account, keeper.FeeDenom()).amount;
  }
  const math::Int budget = amountOf(session.gas_budget()).value();
  if (session.agent().empty() || !budget.isPositive()) return 0;
  if (keeper.feeGrant() == nullptr) return budget;
  auto agent = chain::accAddressFromBech32(session.agent());
  if (!agent) return 0;
  auto allowance = keeper.feeGrant()->GetAllowance(
      ctx, chain::moduleAddress(kStorageModuleAccount), *agent);
  if (!allowance || *allowance == nullptr) return 0;
  // Only a plain BasicAllowance is read; a periodic or message-filtered allowance is a different
  // type, fails the cast and counts as 0.
  const auto* basic = dynamic_cast<const cosmos::feegrant::v1beta1::BasicAllowance*>(allowance->get());
  if (basic == nullptr) return 0;
  for (const auto& coin : basic->spend_limit()) {
    if (coin.denom() != keeper.FeeDenom()) continue;
    auto amount = math::Int::fromString(coin.amount());
    if (!amount) return 0;
    // The first coin in the fee denomination decides: with a budget of 5, a limit of 7 gives 5 and
    // a limit of 3 gives 3.
    return std::min(*amount, budget);
  }
  // Reached when the spend limit is empty or names other denominations only.
  return 0;
}

}  // namespace korvel::storage
