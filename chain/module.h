#pragma once
// What a chain module gives its host: its name and version, its codec registrations, its
// services, its genesis hooks and its block hooks.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/codec.h"
#include "chain/context.h"
#include "chain/router.h"
#include "util/error.h"

namespace korvel::chain {

class AppModule {
 public:
  virtual ~AppModule() = default;

  virtual std::string_view name() const = 0;
  virtual uint64_t consensusVersion() const = 0;

  virtual void registerInterfaces(InterfaceRegistry&) const {}
  virtual void registerLegacyAmino(AminoCodec&) const {}
  virtual void registerServices(Configurator&) {}

  // Genesis state as proto-JSON (Codec::toJson). An error of initGenesis or exportGenesis
  // aborts the chain start or the export.
  virtual std::string defaultGenesis(const Codec& cdc) const = 0;
  virtual Result<void> validateGenesis(const Codec& cdc, std::string_view json) const = 0;
  virtual Result<void> initGenesis(Context& ctx, const Codec& cdc, std::string_view json) = 0;
  virtual Result<std::string> exportGenesis(Context& ctx, const Codec& cdc) const = 0;

  // An error fails the block.
  virtual Result<void> beginBlock(Context&) { return {}; }
  virtual Result<void> endBlock(Context&) { return {}; }
};

}  // namespace korvel::chain
