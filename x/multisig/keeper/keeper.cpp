/*
 * Reads and writes the module's records and keeps the indexes beside them. SetWallet updates the
 * member index, the address index and the count along with the record, so wallets have to be
 * written through it for the lookups to stay right. The count may be absent: CountWallets then
 * scans the records, and SetWallet leaves it absent until RebuildWalletIndexes writes it.
 * EnsureWalletIndexes runs that rebuild once and sets a marker that turns later calls into a
 * single read.
 */
#include "x/multisig/keeper/keeper.h"

#include <algorithm>

#include "chain/store.h"
#include "util/endian.h"
#include "x/multisig/keeper/keys.h"
#include "x/multisig/types/params.h"

namespace korvel::multisig {

namespace {

// An absent record and one that does not decode both come back as nothing, so callers cannot tell
// the two apart.
template <class T>
std::optional<T> decode(const std::optional<Bytes>& raw) {
  if (!raw) return std::nullopt;
  T record;
  if (!chain::unmarshal(*raw, record)) return std::nullopt;
  return record;
}

}  // namespace

// Keeps the addresses of cdc and storeKey, not copies, so both must outlive this keeper and its
// copies.
Keeper::Keeper(const chain::Codec& cdc, const chain::StoreKey& storeKey, std::string authority,
               chain::BankKeeper* bank, std::string denom)
    : cdc_(&cdc),
      storeKey_(&storeKey),
      authority_(std::move(authority)),
      bank_(bank),
      denom_(std::move(denom)) {}

// The stored record is taken whole or not at all; defaults are not filled in field by field.
v1::Params Keeper::GetParams(const chain::Context& ctx) const {
  auto stored = decode<v1::Params>(store(ctx).get(singletonKey(kParamsKey)));
  return stored ? *stored : DefaultParams();
}

Result<void> Keeper::SetParams(const chain::Context& ctx, const v1::Params& params) const {
  store(ctx).set(singletonKey(kParamsKey), cdc_->marshal(params));
  return {};
}

std::optional<v1::Wallet> Keeper::GetWallet(const chain::Context& ctx,
                                            std::string_view walletId) const {
  return decode<v1::Wallet>(store(ctx).get(walletKey(walletId)));
}

Result<void> Keeper::SetWallet(const chain::Context& ctx, const v1::Wallet& wallet) const {
  const Bytes record = cdc_->marshal(wallet);
  auto& kv = store(ctx);
  // Read before the record is overwritten, since the old members and address are needed to find
  // index entries that no longer apply.
  const auto old = GetWallet(ctx, wallet.wallet_id());
  const auto& members = wallet.members();
  if (old) {
    // Going from members {A, B} to {B, C} removes A's entry here; the loop below then rewrites B's
    // and adds C's.
    for (const auto& member : old->members()) {
      if (std::find(members.begin(), members.end(), member) == members.end()) {
        kv.remove(memberIndexKey(member, wallet.wallet_id()));
      }
    }
  }
  for (const auto& member : members) {
    kv.set(memberIndexKey(member, wallet.wallet_id()), asBytes(wallet.wallet_id()));
  }
  kv.set(walletKey(wallet.wallet_id()), record);
  // When the address is unchanged, its entry is simply written again by the next line.
  if (old && old->address() != wallet.address()) kv.remove(addressIndexKey(old->address()));
  kv.set(addressIndexKey(wallet.address()), asBytes(wallet.wallet_id()));
  // Replacing a wallet under the same id leaves the count alone.
  if (!old) {
    // While the count is absent it stays absent; the next rebuild writes it.
    if (auto count = storedCount(ctx)) writeCount(ctx, *count + 1);
  }
  return {};
}

std::optional<v1::Proposal> Keeper::GetProposal(const chain::Context& ctx,
                                                std::string_view proposalId) const {
  return decode<v1::Proposal>(store(ctx).get(proposalKey(proposalId)));
}

Result<void> Keeper::SetProposal(const chain::Context& ctx, const v1::Proposal& proposal) const {
  store(ctx).set(proposalKey(proposal.proposal_id()), cdc_->marshal(proposal));
  return {};
}

void Keeper::IterateWallets(const chain::Context& ctx, const Visit<v1::Wallet>& fn) const {
  for (auto it = chain::prefixIterator(store(ctx), singletonKey(kWalletPrefix)); it->valid();
       it->next()) {
    v1::Wallet w;
    if (!chain::unmarshal(it->value(), w)) continue;
    if (fn(w)) return;
  }
}

std::optional<uint64_t> Keeper::storedCount(const chain::Context& ctx) const {
  auto raw = store(ctx).get(singletonKey(kWalletCountKey));
  if (!raw || raw->size() > 8) return std::nullopt;
  uint64_t v = 0;
  // Big-endian: the bytes 01 00 give 256. With at most 8 bytes no bits are shifted out, and a
  // present but empty value reads as 0, not as absent.
  for (uint8_t b : *raw) v = v << 8 | b;
  return v;
}

void Keeper::writeCount(const chain::Context& ctx, uint64_t count) const {
  store(ctx).set(singletonKey(kWalletCountKey), be64(count));
}

// The scan counts the records that decode, the same number RebuildWalletIndexes would store.
uint64_t Keeper::CountWallets(const chain::Context& ctx) const {
  if (auto count = storedCount(ctx)) return *count;
  uint64_t n = 0;
  IterateWallets(ctx, [&n](const v1::Wallet&) {
    ++n;
    return false;
  });
  return n;
}

// Counts index entries without loading the wallets they name.
uint64_t Keeper::CountWalletsByMember(const chain::Context& ctx, std::string_view member) const {
  if (member.empty()) return 0;
  uint64_t n = 0;
  for (auto it = chain::prefixIterator(store(ctx), memberIndexPrefix(member)); it->valid();
       it->next()) {
    ++n;
  }
  return n;
}

std::optional<v1::Wallet> Keeper::walletByAddress(const chain::Context& ctx,
                                                  std::string_view walletAddress) const {
  if (walletAddress.empty()) return std::nullopt;
  auto id = store(ctx).get(addressIndexKey(walletAddress));
  if (!id) return std::nullopt;
  auto wallet = GetWallet(ctx, asChars(*id));
  // Compares against the record, so a stale index entry is treated as not found and does not lead
  // to a wallet that has since changed its address.
  if (!wallet || wallet->address() != walletAddress) return std::nullopt;
  return wallet;
}

bool Keeper::WalletIndexesReady(const chain::Context& ctx) const {
  return store(ctx).has(singletonKey(kIndexReadyKey));
}

// Leaves the member index alone and does not delete old address entries; walletByAddress turns
// those away by its own comparison. If two records share an address, the later id in key order
// takes the entry.
Result<uint64_t> Keeper::RebuildWalletIndexes(const chain::Context& ctx) const {
  auto& kv = store(ctx);
  uint64_t n = 0;
  IterateWallets(ctx, [&](const v1::Wallet& w) {
    kv.set(addressIndexKey(w.address()), asBytes(w.wallet_id()));
    ++n;
    return false;
  });
  writeCount(ctx, n);
  return n;
}

Result<void> Keeper::EnsureWalletIndexes(const chain::Context& ctx) const {
  if (WalletIndexesReady(ctx)) return {};
  if (auto r = RebuildWalletIndexes(ctx); !r) return fail(r.error());
  const uint8_t ready[] = {0x01};
  // Set last, so a rebuild that fails leaves the marker unset and the next call tries again.
  store(ctx).set(singletonKey(kIndexReadyKey), ready);
  return {};
}

}  // namespace korvel::multisig
