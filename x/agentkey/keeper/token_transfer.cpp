/*
 * Performs an ERC-20 transfer: it checks that the token has code, encodes the call, runs it
 * through the EVM keeper and judges the returned bytes. An error from the call and an all-zero
 * answer both become a failed transfer.
 */
#include "x/agentkey/keeper/token_transfer.h"

#include <algorithm>
#include <string_view>

#include "chain/errors.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "x/agentkey/types/errors.h"

namespace korvel::agentkey {

namespace {

// The selector is the first four bytes of the signature's Keccak-256 hash, computed once on first
// use.
const std::array<uint8_t, 4>& transferSelector() {
  static const std::array<uint8_t, 4> selector = [] {
    constexpr std::string_view signature = "transfer(address,uint256)";
    const Hash256 h = keccak256(asBytes(signature));
    return std::array<uint8_t, 4>{h[0], h[1], h[2], h[3]};
  }();
  return selector;
}

}  // namespace

Result<Bytes> TransferCallData(const chain::EvmAddress& to, const math::Int& amount) {
  auto word = amount.toBigEndian32();
  if (!word) return fail(word.error());
  Bytes data(transferSelector().begin(), transferSelector().end());
  // Twelve zero bytes pad the 20-byte address to a 32-byte word.
  data.insert(data.end(), 12, 0);
  data.insert(data.end(), to.begin(), to.end());
  data.insert(data.end(), word->begin(), word->end());
  return data;
}

Result<void> ExecuteTokenTransfer(const Keeper& keeper, const chain::Context& ctx,
                                  const chain::EvmAddress& from, const chain::EvmAddress& token,
                                  const chain::EvmAddress& to, const math::Int& amount) {
  chain::EvmKeeper* evm = keeper.platform().evm;
  if (evm == nullptr) {
    return fail(chain::wrap(ErrTokenTransferFailed, "EVM keeper is not configured"));
  }
  // An EVM call to an address without code succeeds and returns nothing, which would pass below as
  // a completed transfer.
  if (evm->GetCodeHash(ctx, token) == chain::emptyCodeHash()) {
    return fail(chain::wrapf(ErrTokenTransferFailed, "{} is not a contract",
                             toChecksumAddress(token)));
  }
  if (amount.isNegative()) {
    return fail(chain::wrap(ErrInvalidRequest, "token amount must not be negative"));
  }
  auto data = TransferCallData(to, amount);
  if (!data) return fail(chain::wrap(ErrTokenTransferFailed, data.error().text()));
  auto result = evm->CallEVMWithData(ctx, from, token, *data, true, false, kTokenTransferGasCap);
  if (!result) return fail(chain::wrap(ErrTokenTransferFailed, result.error().text()));
  const Bytes& ret = result->ret;
  // all_of is true for an empty range, so the emptiness test keeps tokens that return nothing from
  // being treated as false.
  if (!ret.empty() && std::all_of(ret.begin(), ret.end(), [](uint8_t b) { return b == 0; })) {
    return fail(chain::wrap(ErrTokenTransferFailed, "token returned false"));
  }
  return {};
}

}  // namespace korvel::agentkey
