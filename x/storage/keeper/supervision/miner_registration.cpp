/*
 * Registers miners, adds stake to existing ones and changes their announced capacity. Registration
 * is the entry for both new and known addresses: an existing record decides whether the call is
 * refused, becomes a top-up or starts a new record. Coins move from the account to the storage
 * module before the record is written, so the stake in a record is backed by escrow. Some errors
 * can follow a fee or a transfer, and the caller must then drop all writes of the call.
 */
#include "x/storage/keeper/supervision/miner_registration.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "crypto/secp256k1.h"
#include "util/hex.h"
#include "x/storage/keeper/core/signer.h"
#include "x/storage/keeper/supervision/add_int.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/miner_peer_id.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

// An absent stake counts as zero, and so does text that is no decimal amount: both are refused
// by the positivity checks.
math::Int messageStake(const v1::MsgRegisterMiner& msg) {
  auto stake = decodeAmount(msg.stake());
  return stake ? stake->value() : math::Int();
}

// Whatever reason the bank gives for a failed transfer, the error is reported as insufficient
// funds with the bank's text kept in it.
Result<void> escrowStake(const Keeper& keeper, const chain::Context& ctx, BytesView signer,
                         const math::Int& stake) {
  auto sent = keeper.Bank().SendCoinsFromAccountToModule(ctx, signer, kStorageModuleAccount,
                                                         keeper.escrowCoinsInt(stake));
  if (!sent) return fail(chain::wrap(ErrInsufficientFunds, sent.error().text()));
  return {};
}

// Empty text passes this test; the length check in the caller then refuses it.
bool allHexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

// Accepts 66 hex digits, with or without "0x", and proves that the key belongs to the signer by
// deriving the address from it. The text must already be trimmed, since a space is no hex digit.
// An empty key is refused here, so callers that treat the key as optional test for that first.
Result<void> validateMinerPublicKey(BytesView signer, std::string_view publicKey) {
  std::string_view digits = publicKey;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  // Only the one lower-case prefix: the hex decoder would also take a "0X" after it.
  std::optional<Bytes> raw;
  if (allHexDigits(digits)) {
    if (auto decoded = hexDecode(digits)) raw = std::move(*decoded);
  }
  // Text that isn't hex and hex of the wrong length get the same message. The uncompressed form,
  // at 65 bytes, is refused here as well.
  if (!raw || raw->size() != Secp256k1PublicKey::kCompressedSize) {
    return fail(
        chain::wrap(ErrInvalidRequest, "public key must be a 33-byte compressed secp256k1 key"));
  }
  // The right length is not enough: the 33 bytes must also parse as a key.
  auto key = Secp256k1PublicKey::parse(*raw);
  if (!key) return fail(chain::wrapf(ErrInvalidRequest, "public key: {}", key.error().text()));
  const EthAddress derived = ethAddress(*key);
  const std::string derivedBech =
      chain::accAddressToBech32(BytesView(derived.data(), derived.size()));
  const std::string signerBech = chain::accAddressToBech32(signer);
  // Both sides are compared as bech32 text, the same form the error message shows.
  if (derivedBech != signerBech) {
    return fail(chain::wrapf(ErrInvalidRequest, "public key belongs to {}, not {}", derivedBech,
                             signerBech));
  }
  // Only success matters here and the derived peer ID is dropped. It keeps out a key from which no
  // peer ID could be made later.
  if (auto peer = PeerIDForPublicKey(publicKey); !peer) {
    return fail(chain::wrap(ErrInvalidRequest, peer.error().text()));
  }
  return {};
}

// Order matters: lookup first, then the limits, then the optional key, and only then the fee and
// the escrow. A refused limit or key therefore costs nothing.
Result<v1::MsgRegisterMinerResponse> RegisterMiner(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgRegisterMiner& msg) {
  auto signer = parseSigner(msg.signer());
  if (!signer) return fail(signer.error());
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  if (auto existing = keeper.GetMiner(ctx, msg.signer())) {
    // Until redemption the old stake is still owed under this record, and a new registration would
    // overwrite the amount and the redeem time.
    if (existing->status() == kMinerExiting) {
      return fail(chain::wrapf(ErrInvalidMinerState, "miner is redeeming its stake until unix {}",
                               existing->redeem_at_unix()));
    }
    // Any other status leads to a top-up, "degraded" included, so adding stake is not limited to
    // active miners.
    if (existing->status() != kMinerExited) {
      return topUpMinerStake(keeper, ctx, *signer, msg, *params, std::move(*existing));
    }
    // An exited miner registers anew: the old record is replaced whole.
  }

  const math::Int stake = messageStake(msg);
  const math::Int minimum = amountOf(params->min_miner_stake()).value();
  // The test for a positive stake counts when the minimum is 0: a stake of 0 is not below it and
  // would otherwise pass.
  if (!stake.isPositive() || stake < minimum) {
    return fail(chain::wrapf(ErrInsufficientStake, "stake {} below minimum {}", stake, minimum));
  }
  if (msg.capacity_bytes() < params->min_miner_capacity_bytes()) {
    return fail(chain::wrapf(ErrInvalidRequest, "capacity {} bytes below minimum {}",
                             msg.capacity_bytes(), params->min_miner_capacity_bytes()));
  }
  // Whoever registers first under an address would otherwise pin any key to it, including
  // another account's; the key is checked here as a top-up checks it.
  if (std::string_view key = trimSpace(msg.public_key()); !key.empty()) {
    if (auto ok = validateMinerPublicKey(*signer, key); !ok) return fail(ok.error());
  }
  // The account must cover both amounts: with a fee of 10 and a stake of 5000 it needs 5010. The
  // stake itself is recorded in full, without the fee taken off.
  if (auto fee =
          keeper.chargeServiceFee(ctx, *signer, amountOf(params->service_fees().miner_register()));
      !fee) {
    return fail(fee.error());
  }
  if (auto escrowed = escrowStake(keeper, ctx, *signer, stake); !escrowed) {
    return fail(escrowed.error());
  }

  // Built from an empty record, so counters, drain and redeem time of an exited miner don't carry
  // over.
  v1::Miner miner;
  miner.set_miner_address(msg.signer());
  // Stored as checked: the batch commit compares receipt keys with this one.
  miner.set_public_key(std::string(trimSpace(msg.public_key())));
  miner.set_endpoint(msg.endpoint());
  miner.set_capacity_bytes(msg.capacity_bytes());
  miner.set_stake(amountText(Amount(stake)));
  miner.set_status(std::string(kMinerActive));
  miner.set_registered_at_unix(ctx.blockTimeUnix());
  miner.set_last_announced_at_unix(ctx.blockTimeUnix());
  if (auto w = keeper.SetMiner(ctx, miner); !w) return fail(w.error());

  ctx.events().emit("korvel.storage.register_miner",
                    {{"miner", msg.signer()}, {"stake_wei", stake.toString()}});
  v1::MsgRegisterMinerResponse resp;
  resp.set_miner_address(msg.signer());
  resp.set_status(std::string(kMinerActive));
  return resp;
}

Result<v1::MsgRegisterMinerResponse> RegisterMinerAs(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgRegisterMiner& msg) {
  return RegisterMiner(keeper, ctx, msg);
}

// Adds to the stake without a fee. The capacity in the message is ignored and the status stays as
// it was. The minimum stake is not enforced here but goes into the event next to the new total.
// The record comes in by value, so changes last only through the store call below.
Result<v1::MsgRegisterMinerResponse> topUpMinerStake(const Keeper& keeper,
                                                     const chain::Context& ctx, BytesView signer,
                                                     const v1::MsgRegisterMiner& msg,
                                                     const v1::Params& params, v1::Miner miner) {
  const math::Int added = messageStake(msg);
  // Missing or malformed stake text was turned into zero and ends here, so a repeated registration
  // without a stake can't be used to change just the endpoint.
  if (!added.isPositive()) {
    return fail(chain::wrap(ErrInsufficientStake, "top-up amount must be positive"));
  }
  if (auto escrowed = escrowStake(keeper, ctx, signer, added); !escrowed) {
    return fail(escrowed.error());
  }
  // The amount is added to the stored stake and doesn't replace it: 5000 on record and 1000 in the
  // message give 6000.
  const Amount total = addInt(amountOf(miner.stake()), Amount(added));
  miner.set_stake(amountText(total));
  // An empty endpoint means no change, so a plain top-up doesn't wipe the stored one.
  if (!msg.endpoint().empty()) miner.set_endpoint(msg.endpoint());
  // A stored key stays whatever the message says.
  if (miner.public_key().empty()) {
    if (std::string_view key = trimSpace(msg.public_key()); !key.empty()) {
      // This check runs after the escrow, so a bad key fails the call with the coins already moved
      // in this context; the transfer is undone only if the caller drops the writes.
      if (auto ok = validateMinerPublicKey(signer, key); !ok) return fail(ok.error());
      miner.set_public_key(std::string(key));
    }
  }
  if (auto w = keeper.SetMiner(ctx, miner); !w) return fail(w.error());

  ctx.events().emit("korvel.storage.miner_stake_topped_up",
                    {{"miner", msg.signer()},
                     {"added_wei", added.toString()},
                     {"stake_wei", total.value().toString()},
                     {"status", miner.status()},
                     {"min_stake_wei", amountOf(params.min_miner_stake()).value().toString()}});
  v1::MsgRegisterMinerResponse resp;
  resp.set_miner_address(msg.signer());
  resp.set_status(miner.status());
  return resp;
}

// Sets the capacity to the given value, up or down, with two lower bounds: what the miner already
// has in use or reserved, and the network minimum. Both are checked before the fee is charged.
Result<v1::MsgAdjustCapacityResponse> AdjustCapacity(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgAdjustCapacity& msg) {
  auto signer = parseSigner(msg.signer());
  if (!signer) return fail(signer.error());
  auto found = keeper.GetMiner(ctx, msg.signer());
  if (!found) return fail(Error::of(ErrMinerNotFound));
  v1::Miner miner = std::move(*found);
  // Stricter than a top-up or an exit: a degraded miner can do both of those but can't change its
  // capacity.
  if (miner.status() != kMinerActive) {
    return fail(chain::wrapf(ErrInvalidMinerState, "miner status {}", miner.status()));
  }
  const uint64_t used = miner.used_bytes();
  const uint64_t reserved = miner.reserved_bytes();
  // Compares before adding, because an unsigned sum would wrap to a small number. With used at 10
  // below 2^64 and 20 reserved, only 9 more would fit, so need becomes the largest value and not
  // 10. In the plain case 600 used and 500 reserved give 1100.
  const uint64_t need = reserved > std::numeric_limits<uint64_t>::max() - used
                            ? std::numeric_limits<uint64_t>::max()
                            : used + reserved;
  // Equality is allowed: a miner may shrink to exactly what it has promised, which leaves no room
  // for new data.
  if (msg.new_capacity_bytes() < need) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "new capacity below used + reserved bytes ({})", need));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // An idle miner needs 0 bytes and passes the check above with any value, so the minimum has to
  // be tested on its own.
  if (msg.new_capacity_bytes() < params->min_miner_capacity_bytes()) {
    return fail(chain::wrapf(ErrInvalidRequest, "capacity {} bytes below minimum {}",
                             msg.new_capacity_bytes(), params->min_miner_capacity_bytes()));
  }
  if (auto fee =
          keeper.chargeServiceFee(ctx, *signer, amountOf(params->service_fees().miner_adjust()));
      !fee) {
    return fail(fee.error());
  }
  // Only the capacity changes; stake, status and byte counters are written back as they were read.
  miner.set_capacity_bytes(msg.new_capacity_bytes());
  if (auto w = keeper.SetMiner(ctx, miner); !w) return fail(w.error());
  ctx.events().emit(
      "korvel.storage.adjust_capacity",
      {{"miner", msg.signer()}, {"capacity_bytes", std::to_string(msg.new_capacity_bytes())}});
  v1::MsgAdjustCapacityResponse resp;
  resp.set_miner_address(msg.signer());
  resp.set_capacity_bytes(msg.new_capacity_bytes());
  return resp;
}

Result<v1::MsgAdjustCapacityResponse> AdjustCapacityAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgAdjustCapacity& msg) {
  return AdjustCapacity(keeper, ctx, msg);
}

}  // namespace korvel::storage
