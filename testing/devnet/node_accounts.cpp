/*
 * Stores one record per account, along with a counter that hands out account numbers, and answers
 * two node queries. Records are read and written whole: a caller fetches one with get or
 * getOrCreate, changes its copy, and passes it to set, without which the change is lost. The
 * public key sits inside the record as a packed message, and two static helpers convert it to and
 * from raw bytes.
 */
#include "testing/devnet/node_accounts.h"

#include <fmt/format.h>

#include "chain/address.h"
#include "chain/codec.h"
#include "cosmos/auth/v1beta1/query.pb.h"
#include "cosmos/evm/crypto/v1/ethsecp256k1/keys.pb.h"
#include "cosmos/evm/feemarket/v1/query.pb.h"
#include "util/endian.h"

namespace korvel::testing {

namespace {

namespace auth = cosmos::auth::v1beta1;

}  // namespace

// The prefix byte keeps account records apart from the counter, which lives under its own one-byte
// key in the same store.
Bytes NodeAccounts::accountKey(BytesView address) {
  Bytes k{kAccountPrefix};
  k.insert(k.end(), address.begin(), address.end());
  return k;
}

uint64_t NodeAccounts::nextNumber(const chain::Context& ctx) const {
  auto raw = ctx.store(key_).get(Bytes{kNextNumberKey});
  if (!raw) return 0;
  auto next = readBE64(*raw);
  return next ? *next : 0;
}

void NodeAccounts::setNextNumber(const chain::Context& ctx, uint64_t next) const {
  ctx.store(key_).set(Bytes{kNextNumberKey}, be64(next));
}

// Returns nothing both for an absent record and for bytes that do not decode.
std::optional<auth::BaseAccount> NodeAccounts::get(const chain::Context& ctx,
                                                   BytesView address) const {
  auto raw = ctx.store(key_).get(accountKey(address));
  if (!raw) return std::nullopt;
  auth::BaseAccount a;
  if (!chain::unmarshal(*raw, a)) return std::nullopt;
  return a;
}

// An existing account is returned unchanged and uses up no number. With the counter at 7, a new
// account gets number 7 and the counter becomes 8; the first account in an empty store gets 0. The
// new record starts with sequence 0 and no public key.
auth::BaseAccount NodeAccounts::getOrCreate(const chain::Context& ctx, BytesView address) const {
  if (auto a = get(ctx, address)) return *a;
  const uint64_t next = nextNumber(ctx);
  setNextNumber(ctx, next + 1);
  auth::BaseAccount a;
  // The record holds the address as bech32 text, while the store key uses the raw bytes.
  a.set_address(chain::accAddressToBech32(address));
  a.set_account_number(next);
  set(ctx, address, a);
  return a;
}

// Replaces the whole record. The key comes from the address argument, not from the account's own
// address field, so the two must agree.
void NodeAccounts::set(const chain::Context& ctx, BytesView address,
                       const auth::BaseAccount& account) const {
  ctx.store(key_).set(accountKey(address), chain::marshal(account));
}

Bytes NodeAccounts::publicKeyOf(const auth::BaseAccount& account) {
  if (!account.has_pub_key()) return {};
  cosmos::evm::crypto::v1::ethsecp256k1::PubKey pk;
  if (!pk.ParseFromString(account.pub_key().value())) return {};
  return toBytes(pk.key());
}

// Changes just the record passed in; call set afterwards to store it.
void NodeAccounts::setPublicKey(auth::BaseAccount& account, BytesView key) {
  cosmos::evm::crypto::v1::ethsecp256k1::PubKey pk;
  pk.set_key(toString(key));
  *account.mutable_pub_key() = chain::packAny(pk);
}

void NodeAccounts::registerQueries(chain::QueryRouter& router) const {
  const NodeAccounts& accounts = *this;
  chain::registerQueryHandler<auth::QueryAccountRequest, auth::QueryAccountResponse>(
      router, "/cosmos.auth.v1beta1.Query/Account",
      [&accounts](const chain::Context& ctx,
                  const auth::QueryAccountRequest& req) -> Result<auth::QueryAccountResponse> {
        auto address = chain::accAddressFromBech32(req.address());
        if (!address) {
          return fail(chain::wrapf(chain::kErrInvalidAddress, "decoding bech32 failed: {}",
                                   address.error().text()));
        }
        // Uses get rather than getOrCreate, so that asking about an unknown address creates no
        // account and returns an error.
        auto a = accounts.get(ctx, *address);
        if (!a) return fail(chain::wrapf(kErrKeyNotFound, "account {} not found", req.address()));
        auth::QueryAccountResponse resp;
        *resp.mutable_account() = chain::packAny(*a);
        return resp;
      });
  namespace fee = cosmos::evm::feemarket::v1;
  chain::registerQueryHandler<fee::QueryParamsRequest, fee::QueryParamsResponse>(
      router, "/cosmos.evm.feemarket.v1.Query/Params",
      [&accounts](const chain::Context&, const fee::QueryParamsRequest&)
          -> Result<fee::QueryParamsResponse> {
        // The zeros are appended as text because the product can overflow 64 bits: 19 times 10^18
        // already exceeds the uint64_t range. A price of 7 gives "7" followed by 18 zeros.
        fee::QueryParamsResponse resp;
        // A decimal's scaled integer text: the value times 10^18.
        resp.mutable_params()->set_min_gas_price(
            fmt::format("{}000000000000000000", accounts.minGasPriceWei()));
        return resp;
      });
}

}  // namespace korvel::testing
