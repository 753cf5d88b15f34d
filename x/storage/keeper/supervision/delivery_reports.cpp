/*
 * Admits a gateway's delivery-failure report and books it against the miner and the block's clock
 * hour. ReportDeliveryFailure runs CheckDeliveryReportAdmissible first, then writes the miner
 * record, then the hour counter, and prunes last. Both derive the counter key from hourOf(block
 * time), so the counter that was checked is the one that is raised.
 */
#include "x/storage/keeper/supervision/delivery_reports.h"

#include <string>
#include <vector>

#include "chain/address.h"
#include "chain/errors.h"
#include "legacysign/delivery_failure.h"
#include "legacysign/signature.h"
#include "util/endian.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

namespace {

// Integer division gives the clock hour: 7199 is hour 1 and 7200 is hour 2. Zero and negative
// times map to hour 0, because a negative number cast to unsigned would become a huge hour.
uint64_t hourOf(int64_t unix) { return unix > 0 ? static_cast<uint64_t>(unix) / 3600 : 0; }

// Drops every hour counter before the current one; keys are gathered before any is deleted.
void pruneDeliveryReportHours(const Keeper& keeper, const chain::Context& ctx, uint64_t current) {
  chain::KVStore& kv = keeper.store(ctx);
  const uint8_t prefix[] = {kDeliveryReportHourPrefix};
  std::vector<Bytes> stale;
  for (auto it = chain::prefixIterator(kv, prefix); it->valid(); it->next()) {
    // A key that parseNumberKey cannot read is left in place, as are later hours. The key bytes
    // are copied, since the iterator's view need not outlive next().
    auto hour = parseNumberKey(kDeliveryReportHourPrefix, it->key());
    if (hour && *hour < current) stale.emplace_back(it->key().begin(), it->key().end());
  }
  for (const Bytes& key : stale) kv.remove(key);
}

}  // namespace

uint32_t deliveryReportsInHour(const Keeper& keeper, const chain::Context& ctx, uint64_t hour) {
  auto raw = keeper.store(ctx).get(deliveryReportHourKey(hour));
  if (!raw || raw->size() != 4) return 0;
  return loadBE32(raw->data());
}

Result<void> CheckDeliveryReportAdmissible(const Keeper& keeper, const chain::Context& ctx,
                                           const v1::MsgReportDeliveryFailure& msg) {
  if (auto basic = legacysign::ValidateBasic(msg); !basic) return basic;
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const std::string& pubkey = params->delivery_report_gateway_pubkey();
  if (pubkey.empty()) return fail(Error::of(ErrDeliveryReportingDisabled));

  // The registered key is needed in two forms: as an account address to compare with the sender,
  // and as a hex address that the signature must recover to.
  auto gateway = legacysign::PublicKeyAddress(pubkey);
  if (!gateway) return fail(chain::wrap(ErrDeliveryReporterNotRegistered, "bad registered pubkey"));
  auto gatewayBytes = legacysign::decodeHex(*gateway);
  if (!gatewayBytes) {
    return fail(chain::wrap(ErrDeliveryReporterNotRegistered, "bad registered pubkey"));
  }
  if (chain::accAddressToBech32(*gatewayBytes) != msg.signer()) {
    return fail(Error::of(ErrDeliveryReporterNotRegistered));
  }
  // The gateway signs its own "0x" address into the report, not the bech32 sender.
  legacysign::DeliveryFailureReport report = legacysign::deliveryFailureReportOf(msg);
  report.signer = *gateway;
  const std::string payload = legacysign::deliveryFailureReportPayload(report);
  if (auto ok =
          legacysign::verifyInfraSignature(*gateway, msg.gateway_signature(), asBytes(payload));
      !ok) {
    return fail(chain::wrap(ErrDeliveryReporterNotRegistered, ok.error().text()));
  }

  const int64_t now = ctx.blockTimeUnix();
  const int64_t at = msg.occurred_at_unix();
  // Both bounds are inclusive: at block time 10000, occurred_at may run from 6400 to 10300.
  if (at < now - kDeliveryReportMaxAgeSeconds || at > now + kDeliveryReportFutureSkewSeconds) {
    return fail(chain::wrapf(ErrDeliveryReportOutsideWindow,
                             "occurred_at_unix {} vs block time {} (max age {}s, future skew {}s)",
                             at, now, kDeliveryReportMaxAgeSeconds,
                             kDeliveryReportFutureSkewSeconds));
  }
  // With a limit of 2 the third report in a block hour is refused, whatever hour its failure
  // happened in; a limit of 0 refuses each report that gets this far.
  if (deliveryReportsInHour(keeper, ctx, hourOf(now)) >= params->delivery_report_max_per_window()) {
    return fail(Error::of(ErrDeliveryReportRateLimited));
  }
  if (!keeper.GetMiner(ctx, msg.miner_address())) {
    return fail(chain::wrapf(ErrMinerNotFound, "report target {}", msg.miner_address()));
  }
  return {};
}

Result<v1::MsgReportDeliveryFailureResponse> ReportDeliveryFailure(
    const Keeper& keeper, const chain::Context& ctx, const v1::MsgReportDeliveryFailure& msg) {
  if (auto ok = CheckDeliveryReportAdmissible(keeper, ctx, msg); !ok) return fail(ok.error());
  // The check hands back only success or failure, so the params and the miner are loaded again
  // here.
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const int64_t now = ctx.blockTimeUnix();
  const uint64_t hour = hourOf(now);
  const uint32_t inHour = deliveryReportsInHour(keeper, ctx, hour);
  auto miner = keeper.GetMiner(ctx, msg.miner_address());
  if (!miner) return fail(chain::wrapf(ErrMinerNotFound, "report target {}", msg.miner_address()));

  const uint64_t failures = miner->delivery_failures() + 1;
  miner->set_delivery_failures(failures);
  miner->set_last_delivery_failure_at_unix(now);
  // Nothing here lowers the count, so past the threshold each further report sets the end afresh.
  // With threshold 3 and 1200 seconds, a third report at time t gives t + 1200 and a fourth at t +
  // 60 gives t + 1260.
  if (failures >= params->delivery_failure_threshold()) {
    miner->set_delivery_suspend_until_unix(now + params->delivery_failure_suspend_seconds());
  }
  if (auto w = keeper.SetMiner(ctx, *miner); !w) return fail(w.error());

  Bytes count;
  // Four big-endian bytes are what deliveryReportsInHour expects; another width would read back as
  // 0 and the limit would not hold.
  putBE32(count, inHour + 1);
  keeper.store(ctx).set(deliveryReportHourKey(hour), count);
  pruneDeliveryReportHours(keeper, ctx, hour);

  ctx.events().emit("korvel.storage.report_delivery_failure",
                    {{"miner_address", msg.miner_address()},
                     {"gateway", msg.signer()},
                     {"failure_class", msg.failure_class()},
                     {"delivery_failures", std::to_string(failures)}});
  v1::MsgReportDeliveryFailureResponse resp;
  resp.set_miner_address(msg.miner_address());
  resp.set_delivery_failures(failures);
  // Below the threshold this is whatever the record already held, not a new time.
  resp.set_suspend_until_unix(miner->delivery_suspend_until_unix());
  return resp;
}

}  // namespace korvel::storage
