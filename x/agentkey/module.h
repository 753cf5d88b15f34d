#pragma once
// The agent-key module as the chain host sees it: name and version, codec registrations, the Msg
// and Query services and genesis. It has no block work; the host runs MigrateUnlimitedLimits
// from its own upgrade step. The daemon uses only the codec registrations
// (x/agentkey/types/codec.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/module.h"
#include "x/agentkey/keeper/keeper.h"

namespace korvel::agentkey {

class AppModule final : public chain::AppModule {
 public:
  explicit AppModule(Keeper keeper) : keeper_(std::move(keeper)) {}

  std::string_view name() const override;
  uint64_t consensusVersion() const override { return 1; }

  void registerInterfaces(chain::InterfaceRegistry& registry) const override;
  void registerLegacyAmino(chain::AminoCodec& amino) const override;
  void registerServices(chain::Configurator& cfg) override;

  std::string defaultGenesis(const chain::Codec& cdc) const override;
  Result<void> validateGenesis(const chain::Codec& cdc, std::string_view json) const override;
  Result<void> initGenesis(chain::Context& ctx, const chain::Codec& cdc,
                           std::string_view json) override;
  Result<std::string> exportGenesis(chain::Context& ctx, const chain::Codec& cdc) const override;

  const Keeper& keeper() const { return keeper_; }

 private:
  Keeper keeper_;
};

}  // namespace korvel::agentkey
