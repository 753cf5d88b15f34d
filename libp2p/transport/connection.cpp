/*
 * Numbers connections from one atomic counter starting at 1, which leaves 0 as the unassigned
 * default.
 */
#include "libp2p/transport/connection.h"

namespace korvel::libp2p {

uint64_t nextConnectionId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

}  // namespace korvel::libp2p
