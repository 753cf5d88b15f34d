#pragma once
// The multisig module as the chain host sees it: name and version, codec registrations, the Msg
// and Query services, genesis, and the begin-block step that builds the wallet indexes once.
// The miner daemon uses only the codec registrations (x/multisig/types/codec.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/module.h"
#include "x/multisig/keeper/keeper.h"

namespace korvel::multisig {

class AppModule final : public chain::AppModule {
 public:
  // The keeper's router and gates are wired before it is handed over.
  explicit AppModule(Keeper keeper) : keeper_(std::move(keeper)) {}

  std::string_view name() const override;
  uint64_t consensusVersion() const override { return 1; }

  void registerInterfaces(chain::InterfaceRegistry& registry) const override;
  void registerLegacyAmino(chain::AminoCodec& amino) const override;
  void registerServices(chain::Configurator& cfg) override;

  std::string defaultGenesis(const chain::Codec& cdc) const override;
  // Decoding and the parameters only; the full rules are multisig::Validate, for the host.
  Result<void> validateGenesis(const chain::Codec& cdc, std::string_view json) const override;
  Result<void> initGenesis(chain::Context& ctx, const chain::Codec& cdc,
                           std::string_view json) override;
  Result<std::string> exportGenesis(chain::Context& ctx, const chain::Codec& cdc) const override;

  Result<void> beginBlock(chain::Context& ctx) override;

  const Keeper& keeper() const { return keeper_; }

 private:
  Keeper keeper_;
};

}  // namespace korvel::multisig
