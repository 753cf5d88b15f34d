#pragma once
// The storage module as the chain host sees it: name and version, codec registrations, the
// four services, genesis create/validate/import/export, and the end-block call followed by the
// solvency check. The miner daemon uses only the codec registrations.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/module.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

class AppModule final : public chain::AppModule {
 public:
  explicit AppModule(Keeper keeper) : keeper_(std::move(keeper)) {}

  std::string_view name() const override;
  uint64_t consensusVersion() const override { return 1; }

  // The storage messages with their signer fields, stateless checks and signer decoders
  // (a malformed signer reaches the handler, which refuses it with its own text), and the
  // record encoder that writes every storage response and JSON rendering.
  void registerInterfaces(chain::InterfaceRegistry& registry) const override;
  void registerLegacyAmino(chain::AminoCodec& amino) const override;
  void registerServices(chain::Configurator& cfg) override;

  std::string defaultGenesis(const chain::Codec& cdc) const override;
  Result<void> validateGenesis(const chain::Codec& cdc, std::string_view json) const override;
  Result<void> initGenesis(chain::Context& ctx, const chain::Codec& cdc,
                           std::string_view json) override;
  Result<std::string> exportGenesis(chain::Context& ctx, const chain::Codec& cdc) const override;

  // The keeper's end-block work; when it succeeds, the solvency check.
  Result<void> endBlock(chain::Context& ctx) override;

  const Keeper& keeper() const { return keeper_; }

 private:
  Keeper keeper_;
};

}  // namespace korvel::storage
