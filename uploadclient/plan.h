#pragma once
// The upload plan the gateway hands out for one intent: who owns it, the typed-data domain,
// the relays to warm up, and per assigned shard the miner and the ways to reach it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace korvel::uploadclient {

struct PlanAuth {
  std::string VerifyingContract;
  int64_t MaxValidity = 0;  // seconds; not used by the client
};

struct PlanShard {
  int32_t SegmentID = 0;
  std::string SegmentRoot;
  int32_t ShardIndex = 0;
  std::string ShardHash;  // 64 hex digits, optionally "0x"
  int64_t ShardSize = 0;  // 0 or less: not given
  std::string Miner;
  std::string MinerEVM;
  std::string PeerID;
  std::vector<std::string> DirectAddrs;
  std::vector<std::string> LocalAddrs;
  std::vector<std::string> PublicAddrs;
  std::vector<std::string> RelayAddrs;
  std::vector<std::string> Transports;
  std::vector<std::string> Paths;
  bool AuthReady = false;
};

struct Plan {
  std::string IntentID;
  std::string User;
  std::string FileRoot;
  uint64_t ChainID = 0;
  PlanAuth Auth;
  std::vector<std::string> Relays;
  std::vector<PlanShard> Shards;
};

// The plan JSON. Unknown keys are ignored and null counts as absent; a member of the wrong
// type or out of its range is an error.
Result<Plan> decodePlan(std::string_view json);

}  // namespace korvel::uploadclient
