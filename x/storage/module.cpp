#include "x/storage/module.h"

#include <google/protobuf/descriptor.h>

#include "chain/address.h"
#include "korvel/storage/v1/genesis.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "legacysign/delivery_failure.h"
#include "x/storage/end_block.h"
#include "x/storage/servers.h"
#include "x/storage/types/codec.h"
#include "x/storage/types/genesis_address.h"
#include "x/storage/types/params.h"
#include "x/storage/types/params_validate.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {

namespace {

constexpr std::string_view kRecordPackage = "korvel.storage.v1.";

Bytes signerAccount(std::string_view text) {
  auto addr = chain::accAddressFromBech32(text);
  return addr ? *addr : Bytes{};
}

}  // namespace

std::string_view AppModule::name() const { return kModuleName; }

void AppModule::registerInterfaces(chain::InterfaceRegistry& registry) const {
  RegisterInterfaces(registry);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& serviceName : registry.msgServices()) {
    if (!serviceName.starts_with(kRecordPackage)) continue;
    const auto* service = pool->FindServiceByName(serviceName);
    if (service == nullptr) continue;
    for (int i = 0; i < service->method_count(); ++i) {
      registry.registerSignerDecoder(service->method(i)->input_type()->full_name(), signerAccount);
    }
  }
  registry.registerValidateBasic(
      v1::MsgReportDeliveryFailure::descriptor()->full_name(),
      [](const google::protobuf::Message& m) {
        return legacysign::ValidateBasic(static_cast<const v1::MsgReportDeliveryFailure&>(m));
      });
  registry.registerRecordEncoder(
      std::string(kRecordPackage),
      [](const google::protobuf::Message& m) { return encodeRecord(m); });
}

void AppModule::registerLegacyAmino(chain::AminoCodec& amino) const {
  RegisterLegacyAminoCodec(amino);
}

void AppModule::registerServices(chain::Configurator& cfg) {
  RegisterStorageServices(cfg, keeper_);
}

std::string AppModule::defaultGenesis(const chain::Codec& cdc) const {
  v1::GenesisState state;
  *state.mutable_params() = DefaultParams();
  auto json = cdc.toJson(state);
  if (!json) throw std::logic_error("storage default genesis: " + json.error().text());
  return *json;
}

Result<void> AppModule::validateGenesis(const chain::Codec& cdc, std::string_view json) const {
  v1::GenesisState state;
  if (auto r = cdc.fromJson(json, state); !r) {
    return fail(wrapf(r.error(), "failed to unmarshal {} genesis state", kModuleName));
  }
  if (auto r = Validate(state.params()); !r) return r;
  auto genesis = keeper_.genesis();
  if (!genesis) return fail(genesis.error());
  if (auto r = (*genesis)->validateGenesisState(state); !r) {
    return fail(wrap(r.error(), "storage genesis"));
  }
  const std::pair<std::string_view, const std::string*> addresses[] = {
      {"foundation_address", &state.foundation_address()},
      {"retrieval_address", &state.retrieval_address()},
      {"airdrop_address", &state.airdrop_address()},
  };
  for (const auto& [field, text] : addresses) {
    if (auto r = NormalizeGenesisAddress(*text); !r) {
      return fail(wrapf(r.error(), "storage genesis {}", field));
    }
  }
  return {};
}

Result<void> AppModule::initGenesis(chain::Context& ctx, const chain::Codec& cdc,
                                    std::string_view json) {
  v1::GenesisState state;
  if (auto r = cdc.fromJson(json, state); !r) {
    return fail(wrapf(r.error(), "failed to unmarshal {} genesis state", kModuleName));
  }
  auto genesis = keeper_.genesis();
  if (!genesis) return fail(genesis.error());
  return (*genesis)->InitGenesis(ctx, state);
}

Result<std::string> AppModule::exportGenesis(chain::Context& ctx, const chain::Codec& cdc) const {
  auto genesis = keeper_.genesis();
  if (!genesis) return fail(genesis.error());
  auto state = (*genesis)->ExportGenesis(ctx);
  if (!state) return fail(state.error());
  return cdc.toJson(*state);
}

Result<void> AppModule::endBlock(chain::Context& ctx) {
  if (auto r = EndBlock(keeper_, ctx); !r) return r;
  auto payments = keeper_.payments();
  if (!payments) return fail(payments.error());
  return (*payments)->CheckSolvencyIfDue(ctx);
}

}  // namespace korvel::storage
