/*
 * An explicit QUIC address wins and is returned trimmed but not parsed; otherwise the TCP address
 * is converted, and a conversion error reaches the caller unchanged.
 */
#include "cmd/korvel-miner/shard_network/quic_listen.h"

#include "p2pnet/listen_addr.h"
#include "x/storage/types/limits.h"

namespace korvel::miner {

Result<std::string> resolveQUICListen(std::string_view listen, std::string_view quicListen) {
  if (auto q = storage::trimSpace(quicListen); !q.empty()) return std::string(q);
  if (!storage::trimSpace(listen).empty()) return p2pnet::QUICListenAddr(listen);
  return fail("p2p QUIC needs -p2p-listen or -p2p-quic-listen");
}

}  // namespace korvel::miner
