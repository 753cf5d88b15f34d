/*
 * Implements the scripted EVM: code hashes and scripts are kept in separate maps by address, so an
 * address may have either without the other. A call is recorded, then answered by the contract's
 * script.
 */
#include "chain/evm.h"

#include "crypto/keccak.h"
#include "util/hex.h"

namespace korvel::chain {

Hash256 emptyCodeHash() { return keccak256({}); }

void FakeEvm::setCode(const EvmAddress& address, BytesView code) {
  code_[address] = keccak256(code);
}

void FakeEvm::script(const EvmAddress& contract, Script script) {
  scripts_[contract] = std::move(script);
}

Hash256 FakeEvm::GetCodeHash(const Context&, const EvmAddress& address) const {
  auto it = code_.find(address);
  // An address with no entry gives the same hash as one set to empty code.
  return it == code_.end() ? emptyCodeHash() : it->second;
}

Result<EvmCallResult> FakeEvm::CallEVMWithData(const Context& ctx, const EvmAddress& from,
                                               const EvmAddress& contract, BytesView data,
                                               bool commit, bool callFromPrecompile,
                                               uint64_t gasCap) {
  // Recorded before the script lookup, so a call that reverts for lack of a script still appears
  // in calls().
  calls_.push_back(
      Call{from, contract, Bytes(data.begin(), data.end()), commit, callFromPrecompile, gasCap});
  auto it = scripts_.find(contract);
  if (it == scripts_.end()) {
    return failf("execution reverted: no contract script at 0x{}", hexEncode(contract));
  }
  return it->second(ctx, calls_.back());
}

}  // namespace korvel::chain
