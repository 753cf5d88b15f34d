/*
 * Builds, signs and broadcasts Cosmos transactions through a gateway, reading account state and
 * gas price from the chain node when chain_ is set and from the gateway otherwise. A submission
 * runs from submitMaybeFree, which holds submitMu_ and decides on retries, to submitOnceWithGas,
 * which looks up the account, signs, posts and waits for the account's sequence to move on. Retry
 * decisions rest on error texts and on BroadcastRejection. The gas price is shared between
 * senders; with chain_ set, a price of 0 blocks paid transactions until the node supplies one.
 */
#include "cmd/korvel-miner/chain_access/tx_client.h"

#include <algorithm>
#include <charconv>
#include <regex>

#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "chain/codec.h"
#include "cosmos/auth/v1beta1/auth.pb.h"
#include "cosmos/auth/v1beta1/query.pb.h"
#include "cosmos/evm/crypto/v1/ethsecp256k1/keys.pb.h"
#include "cosmos/tx/signing/v1beta1/signing.pb.h"
#include "cosmos/tx/v1beta1/tx.pb.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "math/int.h"
#include "util/base64.h"
#include "util/duration_text.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/trim.h"

namespace korvel::miner {

namespace {

namespace txpb = cosmos::tx::v1beta1;
using nlohmann::json;

constexpr auto kRetryWait = std::chrono::seconds(5);
constexpr auto kCoolDown = std::chrono::seconds(240);
constexpr auto kInclusionPoll = std::chrono::seconds(2);
constexpr auto kZeroPriceRetryEvery = std::chrono::minutes(1);
constexpr int kMaxAttempts = 6;
// Two doublings at most, so an explicit limit ends at four times its start or at kMaxGasLimit.
constexpr int kMaxGasRaises = 2;
constexpr uint32_t kCodeInsufficientFee = 13;

constexpr std::string_view kRefusePaid =
    "refusing to sign: -chain-rpc fee market is unavailable and the gateway is not trusted";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}


// The whole text has to be digits: an empty text, a sign, a trailing character or a value above
// 2^64 - 1 gives none.
std::optional<uint64_t> parseUint64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::string bytesText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A plain integer, so that the next retry time can be swapped atomically.
int64_t steadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The digits of the first `"name"\s*:\s*"?\s*(\d+)` in the body, or none.
std::optional<std::string> numericMember(const std::string& body, std::string_view name) {
  // The name enters the pattern unescaped and so must hold no regex characters. Both "nonce": 7
  // and "nonce": "7" match, at any depth of the body.
  const std::regex re("\"" + std::string(name) + R"re("\s*:\s*"?\s*(\d+))re");
  std::smatch m;
  if (!std::regex_search(body, m, re)) return std::nullopt;
  return m[1].str();
}

}  // namespace

// Estimates the gas from message count and encoded size. Two messages of 1,000 bytes together give
// 250,000 + 300,000 + 36,000 = 586,000 before the cap.
uint64_t proofBatchGas(const TxMsgs& msgs) {
  // Saturating sums: the cap bounds the result anyway.
  auto add = [](uint64_t a, uint64_t b) {
    uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
  };
  auto mul = [](uint64_t a, uint64_t b) {
    uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
  };
  uint64_t bytes = 0;
  for (const auto& m : msgs) bytes = add(bytes, m->ByteSizeLong());
  const uint64_t total = add(add(250'000, mul(150'000, msgs.size())), mul(36, bytes));
  return std::min(total, kMaxGasLimit);
}

Result<std::unique_ptr<TxClient>> TxClient::create(std::string_view gateway,
                                                   std::string_view keyHex, std::string chainId,
                                                   std::string denom, uint64_t gas,
                                                   const Clock& clock) {
  // Only a lower-case "0x" is removed; what remains has to be exactly 64 hex digits.
  if (keyHex.starts_with("0x")) keyHex.remove_prefix(2);
  if (keyHex.size() != 64 || !std::all_of(keyHex.begin(), keyHex.end(), isHexDigit)) {
    return fail("miner key must be 32-byte hex");
  }
  auto priv = Secp256k1PrivateKey::fromHex(keyHex);
  if (!priv) return fail(wrap(priv.error(), "miner key"));
  // Request paths are appended with a leading slash, so the base URL must not end in one.
  return std::unique_ptr<TxClient>(new TxClient(std::string(trimTrailingSlashes(gateway)),
                                                std::move(chainId), std::move(denom),
                                                std::move(*priv), gas, clock));
}

// pub_ is derived from priv_ and address_ from pub_. Members are initialised in the order of their
// declaration, so the class has to declare them in this order too.
TxClient::TxClient(std::string gateway, std::string chainId, std::string denom,
                   Secp256k1PrivateKey priv, uint64_t gas, const Clock& clock)
    : gateway_(std::move(gateway)),
      chainID_(std::move(chainId)),
      denom_(std::move(denom)),
      priv_(std::move(priv)),
      pub_(priv_.publicKey()),
      address_([this] {
        const EthAddress a = ethAddress(pub_);
        return chain::accAddressToBech32(BytesView(a.data(), a.size()));
      }()),
      http_(std::chrono::seconds(30)),
      gas_(gas),
      clock_(clock) {}

// ---- gas price ----

void TxClient::setGasPrice(uint64_t price) {
  // A maxGasPrice_ of 0 means no limit.
  if (maxGasPrice_ != 0 && price > maxGasPrice_) {
    logf(
        "gas price {} wei/gas exceeds -max-gas-price {}; using {} (transactions priced below the "
        "chain minimum will be rejected)",
        price, maxGasPrice_, maxGasPrice_);
    price = maxGasPrice_;
  }
  gasPrice_.store(price);
}

// The two sources fail differently: a failed gateway read leaves the old price in place, while a
// failed node read, or a price of 0 from the node, resets it to 0, which makes submitMaybeFree
// refuse paid transactions.
void TxClient::refreshGasPrice(const Context& ctx) {
  if (!chain_) {
    refreshGasPriceFromGateway(ctx);
    return;
  }
  auto p = chain_->minGasPriceWei(ctx);
  if (p && *p > 0) {
    setGasPrice(*p);
    return;
  }
  warnChainFallback("fee market",
                    p ? Error("fee-market minimum gas price is below 1 wei/gas") : p.error());
  gasPrice_.store(0);
}

void TxClient::refreshGasPriceFromGateway(const Context& ctx) {
  auto resp = http_.get(ctx, gateway_ + "/fee-market", kOneMiB);
  if (!resp || resp->bodyError || resp->status != 200) return;
  std::string text;
  try {
    const json j = json::parse(resp->body);
    if (!j.is_object()) return;
    auto it = j.find("base_fee_wei");
    if (it == j.end() || it->is_null()) return;
    // get throws for a value that is not a JSON string, and the handler then leaves the price
    // unchanged.
    text = it->get<std::string>();
  } catch (const json::exception&) {
    return;
  }
  std::string_view whole(text);
  // Drops the fraction: "1000000000.75" becomes 1000000000. "0.5" becomes 0 and is not stored.
  whole = whole.substr(0, whole.find('.'));
  auto price = parseUint64(trimAsciiSpace(whole));
  if (price && *price > 0) setGasPrice(*price);
}

// Needs chain_, which the caller has checked. It runs before submitMu_ is taken, so several
// senders may arrive here at once.
void TxClient::retryZeroGasPrice(const Context& ctx) {
  const int64_t now = steadyNanos(clock_.steady());
  int64_t due = nextZeroPriceRetry_.load();
  if (now < due) return;
  const int64_t next =
      now + std::chrono::duration_cast<std::chrono::nanoseconds>(kZeroPriceRetryEvery).count();
  // The exchange claims the next slot before the query starts. One sender wins and the others go
  // on with the current price, so a failing node is asked once a minute and not once per
  // submission.
  if (!nextZeroPriceRetry_.compare_exchange_strong(due, next)) return;  // another sender reads
  auto p = chain_->minGasPriceWei(ctx);
  if (p && *p > 0) {
    setGasPrice(*p);
    logf("gas price {} wei/gas read from the chain node's fee market", gasPrice());
  }
}

// Unlike refreshGasPrice, a failed node read keeps the current price here, so one bad answer does
// not block later paid transactions.
void TxClient::refreshGasPriceAfterRejection(const Context& ctx) {
  if (!chain_) {
    refreshGasPriceFromGateway(ctx);
    return;
  }
  auto p = chain_->minGasPriceWei(ctx);
  if (p && *p > 0) setGasPrice(*p);
}

// ---- account state ----

void TxClient::warnChainFallback(std::string_view topic, const Error& err) const {
  bool first = false;
  {
    std::lock_guard lock(fallbackMu_);
    // emplace reports true only for a topic not yet in the set, so each topic is logged once per
    // client, however often the query fails.
    first = fallbackWarned_.emplace(topic).second;
  }
  if (first) {
    logf("WARN: {}: node query failed ({}); gateway fallback is disabled by -chain-rpc", topic,
         err.text());
  }
}

// With chain_ set, a node failure is returned to the caller and the gateway is not asked.
Result<AccountState> TxClient::accountState(const Context& ctx) const {
  if (!chain_) return accountStateFromGateway(ctx);
  auto st = accountStateFromChain(ctx);
  if (!st) warnChainFallback("account state", st.error());
  return st;
}

Result<AccountState> TxClient::accountStateFromChain(const Context& ctx) const {
  cosmos::auth::v1beta1::QueryAccountRequest req;
  req.set_address(address_);
  auto bytes = chain_->abciQuery(ctx, kAccountQueryPath, req);
  if (!bytes) return fail(bytes.error());
  cosmos::auth::v1beta1::QueryAccountResponse resp;
  if (auto ok = parseProto(*bytes, resp); !ok)
    return fail(wrap(ok.error(), "decode account query"));
  if (!resp.has_account()) return fail("account query returned no account");
  auto account = codec_.unpackAccount(resp.account());
  if (!account) return fail(wrap(account.error(), "unpack account"));
  // The account number and sequence are read from a BaseAccount; another account type ends in an
  // error that names it.
  const auto* base = dynamic_cast<const cosmos::auth::v1beta1::BaseAccount*>(account->get());
  if (base == nullptr) {
    return fail(wrap(errorf("account type {} carries no account number",
                            (*account)->GetDescriptor()->full_name()),
                     "unpack account"));
  }
  return AccountState{base->account_number(), base->sequence()};
}

// Reads the two numbers by pattern, without parsing the JSON. A member the body lacks is no error
// and leaves the AccountState default, whereas one too large for 64 bits fails.
Result<AccountState> TxClient::accountStateFromGateway(const Context& ctx) const {
  auto resp = http_.get(ctx, gateway_ + "/accounts/" + address_, kOneMiB);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return failf("account lookup: {}", resp->statusText);
  if (resp->bodyError) return fail(*resp->bodyError);
  AccountState st;
  if (auto d = numericMember(resp->body, "account_number")) {
    auto v = parseUint64(*d);
    if (!v) return fail(wrap(errorf("parse {}: value out of range", quote(*d)), "account_number"));
    st.accountNumber = *v;
  }
  if (auto d = numericMember(resp->body, "nonce")) {
    auto v = parseUint64(*d);
    if (!v) return fail(wrap(errorf("parse {}: value out of range", quote(*d)), "nonce"));
    st.sequence = *v;
  }
  return st;
}

// ---- building and signing ----

std::vector<cosmos::base::v1beta1::Coin> TxClient::feeFor(uint64_t gasLimit, bool feeFree) const {
  std::vector<cosmos::base::v1beta1::Coin> out;
  // A free transaction carries no coin at all, not a coin of amount 0.
  if (feeFree) return out;
  // 20,000,000 gas at the highest price passes 2^64: the amount is an arbitrary integer.
  const math::Int amount = math::Int(gasLimit) * math::Int(gasPrice());
  cosmos::base::v1beta1::Coin c;
  c.set_denom(denom_);
  c.set_amount(amount.toString());
  out.push_back(std::move(c));
  return out;
}

// Encodes body and auth info, then signs a SignDoc over those bytes. The signature is returned
// beside txBytes, whose own signature entry stays empty. Fee, gas limit and sequence are all
// covered by the signature, so changing any of them means building the transaction again.
Result<SignedTx> TxClient::buildSigned(const TxMsgs& msgs, uint64_t gasLimit,
                                       const std::vector<cosmos::base::v1beta1::Coin>& fee,
                                       const AccountState& account) const {
  if (msgs.empty()) return fail("set messages: no messages");
  txpb::TxBody body;
  for (const auto& m : msgs) {
    auto any = codec_.packMsg(*m);
    if (!any) return fail(wrap(any.error(), "set messages"));
    *body.add_messages() = std::move(*any);
  }
  body.set_memo(std::string(kTxMemo));

  SignedTx out;
  out.publicKey = pub_.compressed();
  cosmos::evm::crypto::v1::ethsecp256k1::PubKey pk;
  pk.set_key(std::string(out.publicKey.begin(), out.publicKey.end()));

  txpb::AuthInfo auth;
  txpb::SignerInfo* signer = auth.add_signer_infos();
  *signer->mutable_public_key() = chain::packAny(pk);
  signer->mutable_mode_info()->mutable_single()->set_mode(
      cosmos::tx::signing::v1beta1::SIGN_MODE_DIRECT);
  signer->set_sequence(account.sequence);
  txpb::Fee* f = auth.mutable_fee();
  for (const auto& c : fee) *f->add_amount() = c;
  f->set_gas_limit(gasLimit);

  txpb::TxRaw raw;
  raw.set_body_bytes(bytesText(chain::marshal(body)));
  raw.set_auth_info_bytes(bytesText(chain::marshal(auth)));
  raw.add_signatures("");  // the gateway places the signature
  out.txBytes = chain::marshal(raw);

  // Sign what the chain node will read back, not what we meant to write.
  txpb::TxRaw back;
  if (auto ok = parseProto(out.txBytes, back); !ok) return fail(wrap(ok.error(), "decode tx"));
  out.bodyBytes = toBytes(back.body_bytes());
  out.authInfoBytes = toBytes(back.auth_info_bytes());

  txpb::SignDoc doc;
  doc.set_body_bytes(back.body_bytes());
  doc.set_auth_info_bytes(back.auth_info_bytes());
  doc.set_chain_id(chainID_);
  // Chain ID and account number are signed but not carried in the transaction. The verifying node
  // fills in its own values, so a wrong one here shows up there as a bad signature.
  doc.set_account_number(account.accountNumber);
  out.signature = priv_.sign(keccak256(chain::marshal(doc)));
  return out;
}

// The raw bytes travel as base64 because JSON strings cannot hold arbitrary binary data.
std::string TxClient::broadcastDocument(const SignedTx& tx) {
  JsonWriter w;
  w.beginObject();
  w.key("tx_bytes").string(base64Encode(tx.txBytes));
  w.key("signature").string(base64Encode(BytesView(tx.signature.data(), tx.signature.size())));
  w.key("public_key").string(base64Encode(BytesView(tx.publicKey.data(), tx.publicKey.size())));
  w.endObject();
  return w.take();
}

// ---- submission ----

Result<std::string> TxClient::submit(const Context& ctx, const TxMsgs& msgs) {
  // Gas 0 leaves the choice of limit to submitMaybeFree.
  return submitMaybeFree(ctx, 0, false, msgs);
}

Result<std::string> TxClient::submitMaybeFree(const Context& ctx, uint64_t gas, bool feeFree,
                                              const TxMsgs& msgs) {
  // A price of 0 gets one chance to be read again; if it stays 0, the call fails before anything
  // is signed.
  if (!feeFree && chain_ && gasPrice() == 0) {
    retryZeroGasPrice(ctx);
    if (gasPrice() == 0) return fail(std::string(kRefusePaid));
  }
  // Held across all attempts, their waits and the wait for inclusion, so two submissions of this
  // client do not sign with the same sequence. It also guards coolUntil_.
  std::lock_guard lock(submitMu_);

  const auto now = clock_.steady();
  if (now < coolUntil_) {
    const auto left = std::chrono::round<std::chrono::seconds>(coolUntil_ - now);
    return failf("cooling down after a sequence mismatch: {} left", durationText(left));
  }

  uint64_t gasLimit = gas;
  // Without an explicit limit, a batch is estimated by its size and a single message gets the
  // configured gas_. Only an explicit limit is raised later.
  if (gasLimit == 0) gasLimit = msgs.size() > 1 ? proofBatchGas(msgs) : gas_;
  const bool explicitGas = gas != 0;
  int raises = 0;
  bool mismatchSeen = false;
  std::optional<Error> last;

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Each attempt reads the account and signs afresh, so a retry picks up a new sequence, and a
    // raised limit brings its matching fee.
    auto r = submitOnceWithGas(ctx, gasLimit, feeFor(gasLimit, feeFree), msgs);
    if (r) return r;
    const Error& err = r.error();
    last = err;
    logf("tx attempt {} failed: {}", attempt, err.text());
    // The node already holds this transaction, so the submission counts as done. Callers have to
    // accept an empty hash as success.
    if (err.text().find("tx already seen") != std::string::npos) return std::string();

    if (std::regex_search(err.text(), sequenceMismatchPattern())) {
      // The first mismatch is retried with a fresh sequence. A second one, even with other errors
      // in between, ends the call and makes later submissions fail at once for 240 seconds.
      if (mismatchSeen) {
        coolUntil_ = clock_.steady() + kCoolDown;
        logf("sequence mismatch twice; backing off for {} so the pool can drain",
             durationText(kCoolDown));
        return fail(err);
      }
      mismatchSeen = true;
    } else if (isOutOfGasReport(err) && explicitGas && raises < kMaxGasRaises &&
               gasLimit < kMaxGasLimit) {
      // A limit of 3,000,000 goes to 6,000,000 and then 12,000,000, capped at kMaxGasLimit.
      // Comparing with half the cap first keeps the doubling from passing it.
      const uint64_t raised = gasLimit > kMaxGasLimit / 2 ? kMaxGasLimit : gasLimit * 2;
      logf("batch ran out of gas at limit {}; retrying with {}", gasLimit, raised);
      gasLimit = raised;
      ++raises;
    } else if (!isTransientTxError(err)) {
      // The new price serves the next submission; this one still fails with the rejection.
      if (const auto* rej = err.find<BroadcastRejection>();
          rej != nullptr && rej->code == kCodeInsufficientFee && !feeFree) {
        refreshGasPriceAfterRejection(ctx);
      }
      return fail(err);
    }
    // Reached after a first mismatch, a gas raise or a transient error. If the context ends during
    // the wait, its error is returned in place of the last attempt's.
    if (auto w = ctx.sleep(clock_, kRetryWait); !w) return fail(w.error());
  }
  // last is set here, since each pass that gets this far has stored its error.
  return fail(*last);
}

// One attempt: account lookup, signing, broadcast, reading the answer, wait for inclusion. Each
// failure comes back as an error for the loop in submitMaybeFree to classify.
Result<std::string> TxClient::submitOnceWithGas(const Context& ctx, uint64_t gasLimit,
                                                const std::vector<cosmos::base::v1beta1::Coin>& fee,
                                                const TxMsgs& msgs) {
  auto account = accountState(ctx);
  if (!account) return fail(account.error());
  auto tx = buildSigned(msgs, gasLimit, fee, *account);
  if (!tx) return fail(tx.error());

  auto resp = http_.postJson(ctx, gateway_ + "/tx/broadcast", broadcastDocument(*tx), kOneMiB);
  if (!resp) return fail(resp.error());
  if (resp->bodyError) return fail(*resp->bodyError);
  if (resp->status != 200) {
    // The gateway's body becomes the error text, because the retry rules search it for phrases
    // such as "tx already seen".
    return failf("broadcast: {}", trimAsciiSpace(resp->body));
  }
  std::string hash;
  uint32_t code = 0;
  try {
    const json j = json::parse(resp->body);
    if (!j.is_object())
      throw json::type_error::create(302, "broadcast answer is not an object", &j);
    // A missing or null txhash leaves the hash empty, and a missing or null code counts as 0,
    // which means accepted.
    if (auto it = j.find("txhash"); it != j.end() && !it->is_null()) hash = it->get<std::string>();
    if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
      // Checked before narrowing: 4294967296 cast to 32 bits would be 0 and read as success.
      // Negative, fractional and quoted codes are refused too.
      if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
        throw json::type_error::create(302, "code is not an unsigned 32-bit number", &*it);
      }
      code = static_cast<uint32_t>(it->get<uint64_t>());
    }
  } catch (const json::exception& e) {
    return fail(Error(e.what()));
  }
  if (code != 0) return fail(broadcastRejection(hash, code, broadcastResultLog(ctx, hash)));
  // The outcome of the wait does not change the result: once the code is 0, the hash is returned
  // even if inclusion was not observed.
  waitForInclusion(ctx, account->sequence, clock_.steady() + kInclusionWait);
  return hash;
}

// Polls the account every two seconds until its sequence passes the one used: after signing with
// 7, it waits for 8 or more. A failed lookup just leads to the next poll, and a cancelled context
// ends the wait silently.
void TxClient::waitForInclusion(const Context& ctx, uint64_t sequenceUsed,
                                std::chrono::steady_clock::time_point deadline) const {
  while (clock_.steady() < deadline) {
    auto st = accountState(ctx);
    if (st && st->sequence > sequenceUsed) return;
    if (!ctx.sleep(clock_, kInclusionPoll)) return;
  }
  logLine("tx not included within the wait window; next submission may race it");
}

// Fetches the log that explains a rejection. Any failure gives an empty text, so the rejection
// itself is still reported, and the five-second limit keeps a slow gateway from delaying it for
// the client's full 30.
std::string TxClient::broadcastResultLog(const Context& ctx, const std::string& hash) const {
  if (hash.empty()) return "";
  auto resp = http_.get(ctx.withTimeout(std::chrono::seconds(5)),
                        gateway_ + "/txs/" + hash + "/result", kOneMiB);
  if (!resp || resp->bodyError || resp->status != 200) return "";
  try {
    const json j = json::parse(resp->body);
    if (!j.is_object()) return "";
    auto it = j.find("log");
    if (it == j.end() || it->is_null()) return "";
    return it->get<std::string>();
  } catch (const json::exception&) {
    return "";
  }
}

}  // namespace korvel::miner
