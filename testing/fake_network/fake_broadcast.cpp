// The gateway's broadcast route: decode, check the signature against the account, apply the
// messages the fake knows, advance the sequence.
#include <algorithm>

#include <fmt/format.h>

#include "chain/address.h"
#include "chain/codec.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_state.h"
#include "testing/gateway_wire/broadcast_check.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::testing {

namespace {

namespace txpb = cosmos::tx::v1beta1;

using Refusal = TxRefusal;

// Puts the code and log into a refusal whose codespace is fixed to "storage". Failures that come
// before a storage rule is reached, such as an undecodable message or a foreign signer, use "sdk"
// instead, so a client can tell the two apart even where the code numbers are alike.
Refusal storageError(uint32_t code, std::string log) { return {code, "storage", std::move(log)}; }

// Names the messages a miner may send without a fee. The match is on the exact type URL, and
// broadcast consults it only when the fee list is empty; a duty message that does carry a fee is
// held to the normal price.
bool isDutyMessage(const std::string& typeUrl) {
  return typeUrl == "/korvel.storage.v1.MsgCompleteDelete" ||
         typeUrl == "/korvel.storage.v1.MsgClaimRepair" ||
         typeUrl == "/korvel.storage.v1.MsgCompleteRepair";
}

// Applies one message to s; a refusal leaves s to be thrown away by the caller.
std::optional<Refusal> apply(FakeNetwork::State& s, const google::protobuf::Any& any,
                             const std::string& sender, const Bytes& pubKey) {
  using namespace storagepb;
  const std::string& url = any.type_url();
  auto parse = [&](google::protobuf::Message& m) { return m.ParseFromString(any.value()); };
  // The signer field is only what the message claims, while sender is the address the decoded
  // transaction gives. Each branch below compares the two before it touches s, otherwise one
  // account could sign a change to another miner's record.
  auto signerMismatch = [&](const std::string& signer) -> std::optional<Refusal> {
    if (signer == sender) return std::nullopt;
    return Refusal{
        4, "sdk",
        fmt::format("signer {} is not the transaction's signer {}: unauthorized", signer, sender)};
  };
  const Refusal undecodable{2, "sdk", fmt::format("tx parse error: cannot decode {}", url)};

  if (url == "/korvel.storage.v1.MsgRegisterMiner") {
    MsgRegisterMiner m;
    if (!parse(m)) return undecodable;
    if (auto r = signerMismatch(m.signer())) return r;
    // An omitted stake is read as zero, so only text that does not parse is refused here. Whether
    // zero is acceptable depends on the path: a new registration takes it, a top-up does not.
    auto stake = math::Int::fromString(m.stake().empty() ? "0" : m.stake());
    if (!stake) return storageError(1101, "stake is not a decimal amount: invalid request");
    auto it = s.miners.find(m.signer());
    // An exited miner is treated like an unknown one: a fresh record replaces the old one whole,
    // so used bytes, proof counts and peer data from the earlier life are gone.
    if (it == s.miners.end() || it->second.status() == "exited") {
      Miner rec;
      rec.set_miner_address(m.signer());
      rec.set_public_key(m.public_key());
      rec.set_endpoint(m.endpoint());
      rec.set_capacity_bytes(m.capacity_bytes());
      rec.set_stake(stake->toString());
      rec.set_status("active");
      rec.set_registered_at_unix(blockTimeOf(s));
      s.miners[m.signer()] = rec;
      return std::nullopt;
    }
    // From here the message is a top-up of an existing record. Its capacity is ignored, since
    // capacity changes go through MsgAdjustCapacity.
    Miner& rec = it->second;
    if (rec.status() == "exiting") {
      return storageError(1107, fmt::format("miner is redeeming its stake until unix {}: miner is "
                                            "not in a valid state for this operation",
                                            rec.redeem_at_unix()));
    }
    if (!stake->isPositive()) {
      return storageError(1101, "top-up amount must be positive: invalid request");
    }
    auto current = math::Int::fromString(rec.stake().empty() ? "0" : rec.stake());
    // Adds to the stake and does not replace it: a record holding "100" topped up with "50" ends
    // at "150". A stored stake that does not parse counts as zero.
    rec.set_stake((current.value_or(math::Int(0)) + *stake).toString());
    if (!m.endpoint().empty()) rec.set_endpoint(m.endpoint());
    // A key already on record is kept; a top-up can fill in a missing one but not swap it.
    if (rec.public_key().empty()) rec.set_public_key(m.public_key());
    return std::nullopt;
  }
  if (url == "/korvel.storage.v1.MsgAdjustCapacity") {
    MsgAdjustCapacity m;
    if (!parse(m)) return undecodable;
    if (auto r = signerMismatch(m.signer())) return r;
    auto it = s.miners.find(m.signer());
    if (it == s.miners.end()) return storageError(1106, "miner not found");
    if (it->second.status() != "active") {
      return storageError(1107, fmt::format("miner status {}: miner is not in a valid state for "
                                            "this operation",
                                            it->second.status()));
    }
    // Capacity may shrink only down to what is already committed. With 600 bytes used and 200
    // reserved the floor is 800, so 799 is refused and 800 passes.
    const uint64_t floor = it->second.used_bytes() + it->second.reserved_bytes();
    if (m.new_capacity_bytes() < floor) {
      return storageError(1101, fmt::format("new capacity below used + reserved bytes ({}): "
                                            "invalid request",
                                            floor));
    }
    it->second.set_capacity_bytes(m.new_capacity_bytes());
    return std::nullopt;
  }
  if (url == "/korvel.storage.v1.MsgAnnounceProvider") {
    MsgAnnounceProvider m;
    if (!parse(m)) return undecodable;
    if (auto r = signerMismatch(m.signer())) return r;
    auto it = s.miners.find(m.signer());
    if (it == s.miners.end()) return storageError(1106, "miner not found");
    Miner& rec = it->second;
    // An empty endpoint leaves the old one standing, but the peer id and address list are replaced
    // even when the message carries none. Clearing the list first keeps repeated announcements
    // from piling up addresses. The miner's status plays no part here.
    if (!m.endpoint().empty()) rec.set_endpoint(m.endpoint());
    rec.set_peer_id(m.peer_id());
    rec.clear_peer_addrs();
    for (const auto& a : m.peer_addrs()) rec.add_peer_addrs(a);
    rec.set_last_announced_at_unix(blockTimeOf(s));
    return std::nullopt;
  }
  if (url == "/korvel.storage.v1.MsgSubmitProof") {
    MsgSubmitProof m;
    if (!parse(m)) return undecodable;
    if (auto r = signerMismatch(m.signer())) return r;
    if (!m.has_proof()) return storageError(1101, "proof is required: invalid request");
    const Proof& proof = m.proof();
    auto c = std::find_if(s.challenges.begin(), s.challenges.end(), [&](const Challenge& ch) {
      return ch.challenge_id() == proof.challenge_id();
    });
    if (c == s.challenges.end()) return storageError(1101, "challenge not found: invalid request");
    if (c->expired()) return storageError(1101, "challenge already expired: invalid request");
    // A deadline of zero means there is none. The deadline second itself is still in time: with a
    // deadline of 1000, block time 1000 passes and 1001 is refused.
    if (c->deadline_unix() > 0 && blockTimeOf(s) > c->deadline_unix()) {
      return storageError(1101, "challenge deadline passed: invalid request");
    }
    // Both addresses must equal the signer: the one the challenge was issued to and the one
    // written in the proof. Checking only the first would let a miner store a proof made out to
    // someone else.
    if (c->miner_address() != m.signer()) {
      return storageError(1101, "challenge belongs to another miner: invalid request");
    }
    if (proof.miner_address() != m.signer()) {
      return storageError(1101, "signer must be the proof miner: invalid request");
    }
    // With the check switched off, a proof needs only a live challenge and matching addresses, so
    // a test can submit one without building real proof data.
    if (s.checkProofs) {
      if (auto ok = ::korvel::storage::ValidateStorageProof(*c, proof); !ok) {
        return storageError(1101,
                            fmt::format("invalid proof: {}: invalid request", ok.error().text()));
      }
    }
    Proof stored = proof;
    // The intent id is taken from the challenge, so whatever the submitted proof says there is
    // overwritten. It has to be read before the challenge is erased below.
    stored.set_intent_id(c->intent_id());
    stored.set_success(true);
    stored.set_submitted_at_unix(blockTimeOf(s));
    s.proofs.push_back(stored);
    // Erasing the challenge makes it single use: a second proof for the same id finds nothing and
    // is refused. The iterator c is invalid from here on.
    s.challenges.erase(c);
    if (auto mi = s.miners.find(m.signer()); mi != s.miners.end()) {
      mi->second.set_proof_success(mi->second.proof_success() + 1);
    }
    return std::nullopt;
  }
  if (url == "/korvel.storage.v1.MsgClaimMiningRewards") {
    MsgClaimMiningRewards m;
    if (!parse(m)) return undecodable;
    if (m.signer().empty()) return storageError(1101, "signer is required: invalid request");
    if (auto r = signerMismatch(m.signer())) return r;
    if (s.miners.find(m.signer()) == s.miners.end()) return storageError(1106, "miner not found");
    // Indexing creates an empty record for a miner that has none, so such a claim succeeds, pays
    // zero and leaves a record behind.
    auto& rewards = s.rewards[m.signer()];
    rewards.set_miner_address(m.signer());
    const auto claimable =
        math::Int::fromString(rewards.claimable().empty() ? "0" : rewards.claimable());
    auto& acct = s.accounts[m.signer()];
    // The credit and the reset to "0" belong together. With 70 claimable, two claims in one
    // transaction add 70 and then 0, because the second sees the record the first one changed.
    acct.balance = acct.balance + claimable.value_or(math::Int(0));
    rewards.set_claimable("0");
    return std::nullopt;
  }
  if (url == "/korvel.storage.v1.MsgCompleteDelete") {
    MsgCompleteDelete m;
    if (!parse(m)) return undecodable;
    if (auto r = signerMismatch(m.signer())) return r;
    auto it = s.deleteTasks.find(m.task_id());
    if (it == s.deleteTasks.end()) {
      return storageError(1101,
                          fmt::format("delete task {} not found: invalid request", m.task_id()));
    }
    // Only a pending task can be completed, so repeating the message is refused and the first
    // completion time stays as it was.
    if (it->second.status() != "pending") {
      return storageError(1101,
                          fmt::format("delete task is {}: invalid request", it->second.status()));
    }
    // The task's address goes through the same conversion the gateway routes use before it is
    // compared with the signer.
    if (hexToBech32OrSame(it->second.miner_address()) != m.signer()) {
      return storageError(1101, "delete task belongs to another miner: invalid request");
    }
    it->second.set_status("completed");
    it->second.set_completed_at_unix(blockTimeOf(s));
    return std::nullopt;
  }
  // The return value says whether the message was a repair message at all, and refused says how it
  // ended. True with refused empty means it was applied; false sends the message on to the check
  // below.
  if (std::optional<TxResult> refused; applyRepairMessage(s, any, sender, refused)) {
    if (refused) return Refusal{refused->code, refused->codespace, refused->log};
    return std::nullopt;
  }
  (void)pubKey;
  // Other messages of the linked schemas are accepted without effect.
  if (google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          url.size() > 1 ? url.substr(1) : url) == nullptr) {
    // The descriptor pool knows names without the leading slash, so "/a.b.C" is looked up as
    // "a.b.C". A type outside the linked schemas fails here, which also fails the whole
    // transaction.
    return Refusal{2, "sdk", fmt::format("unable to resolve type URL {}: tx parse error", url)};
  }
  return std::nullopt;
}

}  // namespace

// A body that cannot be decoded is answered with 400 before anything is recorded. Past that point
// each broadcast leaves a record, whatever its outcome.
HttpAnswer FakeNetwork::broadcast(const HttpExchange& x) {
  BroadcastRecord rec;
  auto doc = decodeBroadcastDocument(x.body);
  if (!doc) return HttpAnswer::text(400, doc.error().text());
  rec.txBytes = doc->txBytes;
  rec.signature = doc->signature;
  rec.publicKey = doc->publicKey;
  rec.hash = upperHexHash(rec.txBytes);

  // Held to the end, so the sequence check and its increment act as one step when two broadcasts
  // arrive together.
  std::lock_guard lock(mu_);
  // Ends a broadcast that has a transaction result. It reads rec.hash when called, so it files
  // under the hash current at that moment. The log is copied into rec before it is moved into the
  // result, whose field order is code, log, codespace.
  auto record = [&](uint32_t code, std::string codespace, std::string log) {
    rec.code = code;
    rec.log = log;
    state_->txResults[rec.hash] = {code, std::move(log), std::move(codespace)};
    broadcasts_.push_back(rec);
    return gatewayBroadcastAnswer(rec.hash, code);
  };

  // One script is used up per decodable broadcast, in queue order. The first two kinds answer
  // before any check of the transaction; an HttpAnswer script stores no transaction result, so a
  // later lookup of the hash gets none from it.
  std::optional<BroadcastScript> script;
  if (!scripts_.empty()) {
    script = scripts_.front();
    scripts_.pop_front();
    if (script->kind == BroadcastScript::Kind::HttpAnswer) {
      rec.httpStatus = script->status;
      broadcasts_.push_back(rec);
      return HttpAnswer::text(script->status, script->body);
    }
    if (script->kind == BroadcastScript::Kind::Reject) {
      return record(script->code, "fake", script->log);
    }
  }

  SignedTx tx;
  const auto refused = decodeSignedTx(*doc, tx);
  // Copied before the refusal is looked at, so that a refused transaction is still recorded with
  // what the decoder filled in.
  rec.hash = tx.hash;
  rec.body = tx.body;
  rec.authInfo = tx.authInfo;
  if (refused) return record(refused->code, refused->codespace, refused->log);
  rec.signedTxBytes = tx.signedBytes;
  const std::string sender = chain::accAddressToBech32(tx.sender);
  auto acctIt = state_->accounts.find(sender);
  if (acctIt == state_->accounts.end()) {
    return record(9, "sdk", fmt::format("account {} not found: unknown address", sender));
  }
  FakeAccount& acct = acctIt->second;
  // An account without a stored key passes with any key here. The first applied broadcast stores
  // its key, and later ones must match it.
  if (!acct.pubKey.empty() && acct.pubKey != rec.publicKey) {
    return record(8, "sdk", "public key differs from the account's: invalid pubkey");
  }
  if (tx.sequence != acct.sequence) {
    const auto r = sequenceMismatch(acct.sequence, tx.sequence);
    return record(r.code, r.codespace, r.log);
  }
  if (!verifyDirectSignature(tx, chainId_, acct.number)) {
    const auto r = signatureRefusal(acct.number, acct.sequence, chainId_);
    return record(r.code, r.codespace, r.log);
  }

  const txpb::Fee& fee = rec.authInfo.fee();
  // Zero turns the gas check off. With 200000 required, a limit of 150000 gets code 11.
  if (state_->requiredGas > 0 && fee.gas_limit() < state_->requiredGas) {
    return record(11, "sdk",
                  fmt::format("out of gas in location: ReadFlat; gasWanted: {}, gasUsed: {}: out "
                              "of gas",
                              fee.gas_limit(), state_->requiredGas));
  }
  if (fee.amount_size() == 0) {
    // The size test matters because all_of is true for an empty list; without it a transaction
    // with no messages would pass without a fee.
    const bool allDuty = rec.body.messages_size() > 0 &&
                         std::all_of(rec.body.messages().begin(), rec.body.messages().end(),
                                     [](const auto& m) { return isDutyMessage(m.type_url()); });
    if (!allDuty) return record(13, "sdk", "no fees provided: insufficient fee");
  } else {
    math::Int paid(0);
    for (const auto& c : fee.amount()) {
      if (c.denom() != kDenom) {
        return record(13, "sdk",
                      fmt::format("fee denom {} not accepted: insufficient fee", c.denom()));
      }
      auto v = math::Int::fromString(c.amount());
      if (!v) return record(2, "sdk", "fee amount is not an integer: tx parse error");
      paid = paid + *v;
    }
    // Both factors become math::Int before multiplying, so the product is not bound to 64 bits. A
    // gas limit of 200000 at 10 per gas requires 2000000, and paying exactly that is enough. The
    // fee is only compared here; no balance is charged.
    const math::Int required = math::Int(fee.gas_limit()) * math::Int(state_->minFeePerGas);
    if (paid < required) {
      return record(13, "sdk",
                    fmt::format("insufficient fees; got: {}{} required: {}{}: insufficient fee",
                                paid.toString(), kDenom, required.toString(), kDenom));
    }
  }

  // Reports success after all the checks but applies nothing: messages, height and sequence stay
  // put, so the same transaction would pass the sequence check again.
  if (script && script->kind == BroadcastScript::Kind::AcceptOnly) return record(0, "", "");

  // Messages run on a copy, which makes the transaction all or nothing: if the second message is
  // refused, the effects of the first vanish with the copy. Later messages do see what earlier
  // ones did.
  State work = *state_;
  for (const auto& any : rec.body.messages()) {
    if (auto refused = apply(work, any, sender, rec.publicKey)) {
      return record(refused->code, refused->codespace, refused->log);
    }
  }
  FakeAccount& a = work.accounts[sender];
  a.pubKey = rec.publicKey;
  a.sequence += 1;
  work.height += 1;
  *state_ = std::move(work);
  // The result must be recorded after the new state is in place. Stored earlier, it would be lost
  // when work, copied before it, replaced the state.
  return record(0, "", "");
}

}  // namespace korvel::testing
