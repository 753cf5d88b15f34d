/*
 * Starts the daemon's central object, reads from the gateway for it and keeps its peer
 * information. create prepares the shard directory, takes the identities from the transaction
 * client and clears partial shards before anyone gets the object. getJSON builds on get, turning
 * transport errors, other statuses and bad JSON into one kind of failure. Peer id and addresses
 * share a lock, while the relay time is an atomic.
 */
#include "cmd/korvel-miner/core/miner.h"

#include <algorithm>
#include <chrono>

#include "cmd/korvel-miner/store/partial_files.h"
#include "config/network_preset.h"
#include "crypto/eth_address.h"
#include "util/files.h"
#include "util/hex.h"
#include "util/log.h"

namespace korvel::miner {

Result<std::unique_ptr<Miner>> Miner::create(std::string_view gateway, std::shared_ptr<TxClient> tx,
                                             std::string dataDir, const Clock& clock) {
  std::string shardDir = dataDir + "/shards";
  if (auto ok = createDirs(shardDir, 0700); !ok) return fail(ok.error());

  while (!gateway.empty() && gateway.back() == '/') gateway.remove_suffix(1);
  // The constructor is private, so std::make_unique could not call it. shardDir was built
  // beforehand because dataDir is moved away here.
  std::unique_ptr<Miner> m(
      new Miner(std::string(gateway), std::move(tx), std::move(dataDir), shardDir, clock));

  // The client is reached through m->tx_ because the tx parameter was moved from and is now null.
  const Secp256k1PublicKey& pub = m->tx_->publicKey();
  const EthAddress addr = ethAddress(pub);
  const auto compressed = pub.compressed();
  m->addressHex_ = "0x" + hexEncode(BytesView(addr.data(), addr.size()));
  m->pubKeyHex_ = "0x" + hexEncode(BytesView(compressed.data(), compressed.size()));
  m->address_ = m->tx_->address();
  // A starting value taken from the chain id; setEvmChainID can replace it during start-up.
  m->evmChainID_ = config::ForChainID(m->tx_->chainID()).evmChainID;

  // Runs before the miner is handed out, so none of its own uploads can be writing a partial file
  // yet. A failure here discards the whole object.
  auto removed = cleanupPartialShards(m->shardDir_);
  if (!removed) return fail(wrap(removed.error(), "clean partial shards"));
  if (*removed > 0) {
    logf("removed {} partial shard file(s) left by an interrupted upload", *removed);
  }
  return m;
}

Miner::Miner(std::string gateway, std::shared_ptr<TxClient> tx, std::string dataDir,
             std::string shardDir, const Clock& clock)
    : gateway_(std::move(gateway)),
      tx_(std::move(tx)),
      dataDir_(std::move(dataDir)),
      shardDir_(std::move(shardDir)),
      http_(std::chrono::seconds(30)),
      clock_(clock) {}

GatewayReply Miner::get(const Context& ctx, std::string_view path) const {
  GatewayReply out;
  auto resp = http_.get(ctx, gateway_ + std::string(path), kEightMiB);
  if (!resp) {
    out.error = resp.error();
    return out;
  }
  out.status = resp->status;
  out.body = std::move(resp->body);
  // A body that broke off leaves status, partial body and error all set, so callers must look at
  // the error before trusting a 200, as getJSON does.
  out.error = std::move(resp->bodyError);
  return out;
}

Result<nlohmann::json> Miner::getJSON(const Context& ctx, std::string_view path) const {
  GatewayReply r = get(ctx, path);
  if (r.error) return fail(*r.error);
  if (r.status != 200) return failf("GET {}: HTTP {}", path, r.status);
  try {
    return nlohmann::json::parse(r.body);
  } catch (const nlohmann::json::exception& e) {
    return fail(wrapf(Error(e.what()), "GET {}", path));
  }
}

void Miner::setPeerInfo(std::string peerID, std::vector<std::string> peerAddrs) {
  // Worked out before the lock, since peerAddrs is moved from below and could no longer be
  // searched.
  const bool relayed = std::any_of(peerAddrs.begin(), peerAddrs.end(), [](const std::string& a) {
    return a.find("/p2p-circuit/") != std::string::npos;
  });
  {
    // One lock covers both assignments, so peerInfo cannot pair a new id with old addresses. The
    // block ends before the clock is read.
    std::lock_guard lock(peerMu_);
    peerID_ = std::move(peerID);
    peerAddrs_ = std::move(peerAddrs);
  }
  if (relayed) {
    // Later addresses without a relay leave this time as it is, so it tells when a relay was last
    // seen, not whether one is in use now.
    relayOK_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
            .count());
  }
}

PeerInfo Miner::peerInfo() const {
  std::lock_guard lock(peerMu_);
  // Both copies are made before the lock is released, so the caller's result is unaffected by
  // later updates.
  return {peerID_, peerAddrs_};
}

}  // namespace korvel::miner
