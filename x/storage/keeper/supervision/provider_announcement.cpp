/*
 * Handles a miner's announcement: the signer's miner record is loaded and the message checked
 * against it, then a provider record is written and the miner record refreshed. Nothing is stored
 * until the check has passed. The provider record takes the message as announced, while the miner
 * record keeps its old endpoint and peer data where the message leaves them empty.
 */
#include "x/storage/keeper/supervision/provider_announcement.h"

#include <string>

#include "x/storage/types/announcement.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"

namespace korvel::storage {

Result<v1::MsgAnnounceProviderResponse> AnnounceProvider(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgAnnounceProvider& msg) {
  const int64_t now = ctx.blockTimeUnix();
  auto found = keeper.GetMiner(ctx, msg.signer());
  if (!found) return fail(Error::of(ErrMinerNotFound));
  v1::Miner miner = std::move(*found);
  // The check returns a Result, so the false case is the one that carries a problem.
  if (auto problem = AnnouncementProblem(msg, now, miner); !problem) {
    return fail(problem.error());
  }
  miner.set_last_announced_at_unix(now);
  const int64_t expires =
      msg.expires_at_unix() == 0 ? now + kDefaultAnnouncementSeconds : msg.expires_at_unix();

  v1::StorageProviderRecord provider;
  provider.set_miner_address(msg.signer());
  // The key comes from the miner record, since the announcement does not supply it.
  provider.set_public_key(miner.public_key());
  provider.set_endpoint(msg.endpoint());
  provider.set_capacity_bytes(msg.capacity_bytes());
  provider.set_stored_bytes(msg.stored_bytes());
  provider.set_shard_count(msg.shard_count());
  provider.set_last_seen_unix(now);
  provider.set_expires_at_unix(expires);
  if (auto w = keeper.SetProvider(ctx, provider); !w) return fail(w.error());

  if (!msg.endpoint().empty()) miner.set_endpoint(msg.endpoint());
  if (std::string_view peerId = trimSpace(msg.peer_id()); !peerId.empty()) {
    miner.set_peer_id(std::string(peerId));
    // A new peer id replaces the whole address list, so addresses of the former peer do not
    // linger; announcing no addresses leaves the list empty.
    miner.clear_peer_addrs();
    for (const std::string& addr : msg.peer_addrs()) {
      miner.add_peer_addrs(std::string(trimSpace(addr)));
    }
  }
  if (auto w = keeper.SetMiner(ctx, miner); !w) return fail(w.error());

  ctx.events().emit("korvel.storage.announce_provider",
                    {{"miner", msg.signer()},
                     {"endpoint", msg.endpoint()},
                     {"expires_at_unix", std::to_string(expires)},
                     {"last_announced_at_unix", std::to_string(now)}});
  v1::MsgAnnounceProviderResponse resp;
  resp.set_miner_address(msg.signer());
  resp.set_expires_at_unix(expires);
  return resp;
}

Result<v1::MsgAnnounceProviderResponse> AnnounceProviderAs(const Keeper& keeper,
                                                           const chain::Context& ctx,
                                                           const v1::MsgAnnounceProvider& msg) {
  return AnnounceProvider(keeper, ctx, msg);
}

}  // namespace korvel::storage
