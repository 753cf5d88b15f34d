#pragma once
// What the modules use of the chain's EVM: the code hash of an address and a contract call. A
// scripted fake stands in for it in tests.

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "chain/context.h"
#include "crypto/hash.h"

namespace korvel::chain {

using EvmAddress = std::array<uint8_t, 20>;

struct EvmCallResult {
  Bytes ret;
  uint64_t gasUsed = 0;
};

class EvmKeeper {
 public:
  virtual ~EvmKeeper() = default;
  // Keccak-256 of the code at address; emptyCodeHash() where there is none.
  virtual Hash256 GetCodeHash(const Context& ctx, const EvmAddress& address) const = 0;
  virtual Result<EvmCallResult> CallEVMWithData(const Context& ctx, const EvmAddress& from,
                                                const EvmAddress& contract, BytesView data,
                                                bool commit, bool callFromPrecompile,
                                                uint64_t gasCap) = 0;
};

// Keccak-256 of empty input.
Hash256 emptyCodeHash();

// Contracts are code plus a script that answers calls. Every call is recorded, including calls
// of messages that later fail (the record is not chain state).
class FakeEvm final : public EvmKeeper {
 public:
  struct Call {
    EvmAddress from{};
    EvmAddress contract{};
    Bytes data;
    bool commit = false;
    bool callFromPrecompile = false;
    uint64_t gasCap = 0;
  };
  using Script = std::function<Result<EvmCallResult>(const Context&, const Call&)>;

  void setCode(const EvmAddress& address, BytesView code);
  void script(const EvmAddress& contract, Script script);
  const std::vector<Call>& calls() const { return calls_; }

  Hash256 GetCodeHash(const Context& ctx, const EvmAddress& address) const override;
  // A contract without a script fails the call with "execution reverted".
  Result<EvmCallResult> CallEVMWithData(const Context& ctx, const EvmAddress& from,
                                        const EvmAddress& contract, BytesView data, bool commit,
                                        bool callFromPrecompile, uint64_t gasCap) override;

 private:
  std::map<EvmAddress, Hash256> code_;
  std::map<EvmAddress, Script> scripts_;
  std::vector<Call> calls_;
};

}  // namespace korvel::chain
