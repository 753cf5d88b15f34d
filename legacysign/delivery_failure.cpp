/*
 * Turns a delivery failure message into the report the gateway signs, and checks the form of the
 * message. deliveryFailureReportOf fills the report and deliveryFailureReportPayload writes the
 * bytes to sign or verify. ValidateBasic asks only that a gateway signature is present; it does
 * not verify it.
 */
#include "legacysign/delivery_failure.h"

#include "chain/address.h"
#include "chain/errors.h"
#include "util/json_writer.h"
#include "x/storage/types/errors.h"

namespace korvel::legacysign {

namespace v1 = korvel::storage::v1;

DeliveryFailureReport deliveryFailureReportOf(const v1::MsgReportDeliveryFailure& msg) {
  // Values are matched to the struct's fields by position. Five of them are strings, so a swapped
  // pair would still compile but change the payload.
  return {kDeliveryFailureReportVersion,
          msg.signer(),
          msg.miner_address(),
          msg.intent_id(),
          msg.shard_hash(),
          msg.failure_class(),
          msg.occurred_at_unix()};
}

std::string deliveryFailureReportPayload(const DeliveryFailureReport& report) {
  JsonWriter w;
  // The order follows the struct, with version first, not the alphabet as in the receipt payload.
  // It is part of the signed bytes.
  w.beginObject();
  w.key("version").int64(report.version);
  w.key("signer").string(report.signer);
  w.key("miner_address").string(report.minerAddress);
  w.key("intent_id").string(report.intentId);
  w.key("shard_hash").string(report.shardHash);
  w.key("failure_class").string(report.failureClass);
  w.key("occurred_at_unix").int64(report.occurredAtUnix);
  w.endObject();
  return w.take();
}

Result<void> ValidateBasic(const v1::MsgReportDeliveryFailure& msg) {
  using namespace korvel::storage;
  // The first failed check decides the error, so the order of the checks is visible to callers.
  if (!chain::accAddressFromBech32(msg.signer())) {
    return fail(chain::wrap(ErrInvalidSigner, "signer must be a bech32 address"));
  }
  if (!chain::accAddressFromBech32(msg.miner_address())) {
    return fail(chain::wrap(ErrInvalidSigner, "miner_address must be a bech32 address"));
  }
  if (msg.intent_id().empty() || msg.shard_hash().empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "intent_id and shard_hash required"));
  }
  const std::string& failureClass = msg.failure_class();
  if (failureClass != kFailurePullTimeout && failureClass != kFailureTransportDead &&
      failureClass != kFailureReadTunnelDead) {
    return fail(ErrInvalidFailureClass);
  }
  if (msg.occurred_at_unix() <= 0) {
    return fail(chain::wrap(ErrInvalidRequest, "occurred_at_unix must be > 0"));
  }
  if (msg.gateway_signature().empty()) {
    return fail(chain::wrap(ErrInvalidRequest, "gateway_signature required"));
  }
  return {};
}

std::vector<Bytes> GetSigners(const v1::MsgReportDeliveryFailure& msg) {
  auto signer = chain::accAddressFromBech32(msg.signer());
  // A signer that does not decode still yields one entry, so the list is not empty; ValidateBasic
  // is what refuses such a message.
  return {signer ? std::move(*signer) : Bytes()};
}

}  // namespace korvel::legacysign
