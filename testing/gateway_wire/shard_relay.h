#pragma once
// The gateway's relay copy of one shard ("/shards/<key>?intent=<id>"): fetched over plain HTTP
// from the endpoints of the receipts that hold it.

#include <string>
#include <utility>
#include <vector>

#include "testing/http_server/http_server.h"

namespace korvel::testing {

// One plain HTTP/1.0 request to base + target; 502 when nothing answered.
HttpAnswer plainHttpRequest(const std::string& method, const std::string& base,
                            const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body);
inline HttpAnswer plainHttpGet(const std::string& base, const std::string& target) {
  return plainHttpRequest("GET", base, target, {}, "");
}

// Hash texts equal without regard to case and one leading "0x".
bool sameShardHashText(std::string a, std::string b);

// holders: (endpoint, shard hash) of each receipt of the intent, in receipt order. The first
// copy whose bytes hash to key wins; wrong bytes are passed on only when no holder has better.
HttpAnswer relayShard(const std::string& key, const std::string& intentId,
                      const std::vector<std::pair<std::string, std::string>>& holders);

}  // namespace korvel::testing
