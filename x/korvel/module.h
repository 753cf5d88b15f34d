#pragma once
// The moderation module as the chain host sees it: name and version, codec registrations, the
// Msg and Query services, genesis, and the begin-block step (indexes once, due freezes, due
// report payloads). The miner daemon uses only the codec registrations
// (x/korvel/types/codec.h). The host imports the multisig genesis before this one.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/module.h"
#include "x/korvel/keeper/keeper.h"

namespace korvel::moderation {

class AppModule final : public chain::AppModule {
 public:
  explicit AppModule(Keeper keeper) : keeper_(std::move(keeper)) {}

  std::string_view name() const override;
  uint64_t consensusVersion() const override { return 1; }

  void registerInterfaces(chain::InterfaceRegistry& registry) const override;
  void registerLegacyAmino(chain::AminoCodec& amino) const override;
  void registerServices(chain::Configurator& cfg) override;

  std::string defaultGenesis(const chain::Codec& cdc) const override;
  // Decoding and the context-free parameter checks only.
  Result<void> validateGenesis(const chain::Codec& cdc, std::string_view json) const override;
  Result<void> initGenesis(chain::Context& ctx, const chain::Codec& cdc,
                           std::string_view json) override;
  Result<std::string> exportGenesis(chain::Context& ctx, const chain::Codec& cdc) const override;

  Result<void> beginBlock(chain::Context& ctx) override;

  const Keeper& keeper() const { return keeper_; }

 private:
  Keeper keeper_;
};

// The default genesis: the default parameters and four empty lists.
v1::GenesisState DefaultGenesis();

}  // namespace korvel::moderation
