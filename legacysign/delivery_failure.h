#pragma once
// The gateway's signed report that a miner failed to deliver a shard, and the basic checks of
// the message that carries it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/v1/tx.pb.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::legacysign {

// The report version the chain builds and the gateway signs.
inline constexpr int64_t kDeliveryFailureReportVersion = 1;

// The failure classes a report may name.
inline constexpr std::string_view kFailurePullTimeout = "pull_timeout";
inline constexpr std::string_view kFailureTransportDead = "transport_dead";
inline constexpr std::string_view kFailureReadTunnelDead = "read_tunnel_dead";

struct DeliveryFailureReport {
  int64_t version = 0;
  std::string signer;
  std::string minerAddress;
  std::string intentId;
  std::string shardHash;
  std::string failureClass;
  int64_t occurredAtUnix = 0;
  bool operator==(const DeliveryFailureReport&) const = default;
};

// The report the message's gateway signature covers: version 1 and the message's fields.
DeliveryFailureReport deliveryFailureReportOf(
    const korvel::storage::v1::MsgReportDeliveryFailure& msg);

// Compact JSON, keys: version, signer, miner_address, intent_id, shard_hash, failure_class,
// occurred_at_unix.
std::string deliveryFailureReportPayload(const DeliveryFailureReport& report);

// Registered storage errors: 1100 for a signer or miner address that is not a bech32 account,
// 1101 for a missing intent id or shard hash, a time not above 0 or a missing signature, 1128
// for a failure class other than the three (compared exactly).
Result<void> ValidateBasic(const korvel::storage::v1::MsgReportDeliveryFailure& msg);

// The decoded signer as the only signer; empty bytes when it does not decode.
std::vector<Bytes> GetSigners(const korvel::storage::v1::MsgReportDeliveryFailure& msg);

}  // namespace korvel::legacysign
