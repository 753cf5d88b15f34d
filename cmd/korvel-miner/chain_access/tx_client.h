#pragma once
// The only way the daemon sends a chain transaction: built in the framework's standard form,
// signed in direct sign mode with the account's secp256k1 key (Keccak-256 of the sign
// document), broadcast through the gateway, retried where that can help, and awaited until the
// account sequence moves on. One lock is held through all of it, so one account sequence is in
// flight at a time.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "cmd/korvel-miner/chain_access/chain_query_client.h"
#include "cmd/korvel-miner/chain_access/http_client.h"
#include "cmd/korvel-miner/chain_access/tx_codec.h"
#include "cmd/korvel-miner/chain_access/tx_errors.h"
#include "cosmos/base/v1beta1/coin.pb.h"
#include "crypto/secp256k1.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::miner {

using TxMsg = std::shared_ptr<const google::protobuf::Message>;
using TxMsgs = std::vector<TxMsg>;

struct AccountState {
  uint64_t accountNumber = 0;
  uint64_t sequence = 0;
};

// A transaction ready for the broadcast document.
struct SignedTx {
  Bytes txBytes;        // TxRaw with one empty signature entry; the gateway places the signature
  Bytes bodyBytes;      // as read back from txBytes
  Bytes authInfoBytes;  // as read back from txBytes
  RecoverableSignature signature{};
  std::array<uint8_t, Secp256k1PublicKey::kCompressedSize> publicKey{};
};

inline constexpr std::string_view kTxMemo = "korvel-miner";
inline constexpr uint64_t kInitialGasPrice = 47'619'047'620;
inline constexpr uint64_t kDefaultMaxGasPrice = 1'000'000'000'000;
inline constexpr uint64_t kMaxGasLimit = 20'000'000;
inline constexpr auto kInclusionWait = std::chrono::seconds(20);

// min(20,000,000, 250,000 + 150,000 × messages + 36 × their encoded bytes).
uint64_t proofBatchGas(const TxMsgs& msgs);

class TxClient {
 public:
  // keyHex: 64 hex digits, optionally after a lower-case "0x".
  static Result<std::unique_ptr<TxClient>> create(std::string_view gateway, std::string_view keyHex,
                                                  std::string chainId, std::string denom,
                                                  uint64_t gas, const Clock& clock = systemClock());

  // Start-up settings, made before any sending task exists.
  void setChain(std::shared_ptr<const ChainQueryClient> chain) { chain_ = std::move(chain); }
  void setMaxGasPrice(uint64_t ceiling) { maxGasPrice_ = ceiling; }

  // The gas price from the chain node's fee market, or else from the gateway's.
  void refreshGasPrice(const Context& ctx);
  void refreshGasPriceFromGateway(const Context& ctx);
  // Stores price, lowered to the ceiling (with a log line) when it is above it.
  void setGasPrice(uint64_t price);

  Result<AccountState> accountState(const Context& ctx) const;
  // Logs a chain read failure once per topic.
  void warnChainFallback(std::string_view topic, const Error& err) const;

  // Paid, with the default gas.
  Result<std::string> submit(const Context& ctx, const TxMsgs& msgs);
  // The single entry of every transaction: gas 0 means the default (or the proof-batch gas for
  // several messages). An empty hash without error: the gateway had already seen it.
  Result<std::string> submitMaybeFree(const Context& ctx, uint64_t gas, bool feeFree,
                                      const TxMsgs& msgs);
  // One attempt: account state, build, sign, broadcast, inclusion wait.
  Result<std::string> submitOnceWithGas(const Context& ctx, uint64_t gasLimit,
                                        const std::vector<cosmos::base::v1beta1::Coin>& fee,
                                        const TxMsgs& msgs);
  void waitForInclusion(const Context& ctx, uint64_t sequenceUsed,
                        std::chrono::steady_clock::time_point deadline) const;
  // The chain's log of a rejected transaction, or empty.
  std::string broadcastResultLog(const Context& ctx, const std::string& hash) const;

  // Builds and signs; no network.
  Result<SignedTx> buildSigned(const TxMsgs& msgs, uint64_t gasLimit,
                               const std::vector<cosmos::base::v1beta1::Coin>& fee,
                               const AccountState& account) const;
  // The broadcast document of a signed transaction.
  static std::string broadcastDocument(const SignedTx& tx);

  const std::string& gateway() const { return gateway_; }
  const std::string& chainID() const { return chainID_; }
  const std::string& denom() const { return denom_; }
  const std::string& address() const { return address_; }
  uint64_t gas() const { return gas_; }
  uint64_t gasPrice() const { return gasPrice_.load(); }
  uint64_t maxGasPrice() const { return maxGasPrice_; }
  const std::shared_ptr<const ChainQueryClient>& chain() const { return chain_; }
  const Secp256k1PrivateKey& privateKey() const { return priv_; }
  const Secp256k1PublicKey& publicKey() const { return pub_; }
  const TxCodec& codec() const { return codec_; }

 private:
  TxClient(std::string gateway, std::string chainId, std::string denom, Secp256k1PrivateKey priv,
           uint64_t gas, const Clock& clock);

  Result<AccountState> accountStateFromChain(const Context& ctx) const;
  Result<AccountState> accountStateFromGateway(const Context& ctx) const;
  std::vector<cosmos::base::v1beta1::Coin> feeFor(uint64_t gasLimit, bool feeFree) const;
  // A zero price left by a failed fee-market read is read again, at most once a minute.
  void retryZeroGasPrice(const Context& ctx);
  // After an insufficient-fee rejection the price is read again; a failed read keeps it.
  void refreshGasPriceAfterRejection(const Context& ctx);

  const std::string gateway_;
  const std::string chainID_;
  const std::string denom_;
  const TxCodec codec_;
  const Secp256k1PrivateKey priv_;
  const Secp256k1PublicKey pub_;
  const std::string address_;
  const HttpClient http_;
  const uint64_t gas_;
  std::atomic<uint64_t> gasPrice_{kInitialGasPrice};
  std::shared_ptr<const ChainQueryClient> chain_;
  uint64_t maxGasPrice_ = kDefaultMaxGasPrice;
  const Clock& clock_;

  std::mutex submitMu_;
  std::chrono::steady_clock::time_point coolUntil_{};  // guarded by submitMu_

  mutable std::mutex fallbackMu_;
  mutable std::set<std::string, std::less<>> fallbackWarned_;  // guarded by fallbackMu_

  std::atomic<int64_t> nextZeroPriceRetry_{0};  // steady nanoseconds
};

}  // namespace korvel::miner
