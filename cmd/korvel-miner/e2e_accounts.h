/*
 * Turns a hex private key into the spellings of its account that the tests compare: checksummed,
 * bech32 and lower-case hex, the last two built from the first. It also supplies wei amounts, the
 * current time in seconds and a loopback port.
 */
#pragma once
// Keys, addresses, amounts and ports the end-to-end tests build their runs from.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>

#include "config/address.h"
#include "crypto/eth_address.h"
#include "crypto/secp256k1.h"
#include "math/int.h"

namespace korvel::miner::e2e {

// whole KVL in wei.
inline math::Int kvl(int64_t whole) { return math::Int(whole) * math::Int(10).pow(18); }

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key must be valid hex for a private key, as the result is dereferenced without a check.
inline Secp256k1PrivateKey key(const char* hex) { return *Secp256k1PrivateKey::fromHex(hex); }
inline std::string checksumOf(const char* hexKey) {
  return toChecksumAddress(ethAddress(key(hexKey).publicKey()));
}
inline std::string bech32Of(const char* hexKey) {
  return *config::LegacyAddressToBech32(checksumOf(hexKey));
}
inline std::string lowerHexOf(const char* hexKey) {
  std::string s = checksumOf(hexKey);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A loopback port nothing listens on at the moment.
inline uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // The zeroed sin_port asks the kernel to pick a port, and getsockname reads back which one it
  // was. If either call fails the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace korvel::miner::e2e
