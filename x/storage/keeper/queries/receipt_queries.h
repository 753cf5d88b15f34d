#pragma once
// Reads of receipts: an intent's, all of them (bounded), and those of one shard by hash or CID
// (bounded).

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// With an intent id: its receipts by (segment, shard), a receipt that does not decode being the
// error. Without: every receipt, refused with 1101 once more than the scan limit exist.
Result<v1::QueryReceiptsResponse> QueryReceipts(const Keeper& keeper, const chain::Context& ctx,
                                                const v1::QueryReceiptsRequest& req);
// The hash and CID are trimmed; the hash wins over the CID. Either lookup refuses with 1101 once
// it would hold more than the scan limit; a CID lookup also once it has to look further.
Result<v1::QueryReceiptsResponse> QueryReceiptsByShard(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::QueryReceiptsByShardRequest& req);

}  // namespace korvel::storage
