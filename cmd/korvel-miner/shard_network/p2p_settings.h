#pragma once
// The shard network's settings, filled from the -p2p-* flags at start-up.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secp256k1.h"

namespace korvel::miner {

struct P2PSettings {
  std::string listen;
  std::string quicListen;
  bool enableQUIC = false;
  std::vector<std::string> peers;
  std::string publicHost;
  std::string keyPath;
  std::string minerAddr;
  std::vector<std::string> relays;
  // The relays came from the gateway's list, not from -p2p-relay.
  bool relaysFromGateway = false;
  // The account key as the identity, when -p2p-key is blank.
  std::optional<Secp256k1PrivateKey> priv;
  std::function<void(std::string peerID, std::vector<std::string> addrs)> onReady;
  bool disableUpload = false;
  // How often the announced addresses are rebuilt and the relay reservations renewed.
  std::chrono::milliseconds relayRefreshInterval{60'000};
};

}  // namespace korvel::miner
