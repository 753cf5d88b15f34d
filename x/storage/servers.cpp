/*
 * Connects the storage module's rpcs to the keeper functions that carry them out, under four
 * service names: messages and queries for storage, and the same pair for collections. Registration
 * only stores closures; a handler runs later, when its request is dispatched. Each closure owns a
 * copy of the keeper and passes it on with the request and the context of that call, then returns
 * the handler's result unchanged. Message handlers get a mutable context and query handlers a
 * const one, which is the main difference between the two kinds of service.
 */
#include "x/storage/servers.h"

#include "chain/errors.h"
#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/storage/keeper/collections/collection_messages.h"
#include "x/storage/keeper/collections/collection_queries.h"
#include "x/storage/keeper/deals/batch_commit.h"
#include "x/storage/keeper/deals/data_loss.h"
#include "x/storage/keeper/deals/deal_renewal.h"
#include "x/storage/keeper/deals/deal_termination.h"
#include "x/storage/keeper/deals/delete_task_handlers.h"
#include "x/storage/keeper/deals/finalize.h"
#include "x/storage/keeper/deals/intent_creation.h"
#include "x/storage/keeper/deals/intent_settlement.h"
#include "x/storage/keeper/deals/ownership_transfer.h"
#include "x/storage/keeper/deals/shard_reassignment.h"
#include "x/storage/keeper/economy/update_params.h"
#include "x/storage/keeper/economy/vesting.h"
#include "x/storage/keeper/envelopes/key_envelopes_query.h"
#include "x/storage/keeper/envelopes/put_key_envelope.h"
#include "x/storage/keeper/envelopes/share_revocation.h"
#include "x/storage/keeper/payments/delegation.h"
#include "x/storage/keeper/payments/msg_funds.h"
#include "x/storage/keeper/payments/solvency_query.h"
#include "x/storage/keeper/queries/challenge_queries.h"
#include "x/storage/keeper/queries/intent_queries.h"
#include "x/storage/keeper/queries/miner_queries.h"
#include "x/storage/keeper/queries/params_queries.h"
#include "x/storage/keeper/queries/receipt_queries.h"
#include "x/storage/keeper/queries/repair_task_queries.h"
#include "x/storage/keeper/repair/drain.h"
#include "x/storage/keeper/repair/drain_query.h"
#include "x/storage/keeper/repair/repair_claim.h"
#include "x/storage/keeper/repair/repair_completion.h"
#include "x/storage/keeper/repair/repair_requests.h"
#include "x/storage/keeper/sessions/session_close.h"
#include "x/storage/keeper/sessions/session_create.h"
#include "x/storage/keeper/sessions/session_queries.h"
#include "x/storage/keeper/supervision/challenge_expiry.h"
#include "x/storage/keeper/supervision/delivery_reports.h"
#include "x/storage/keeper/supervision/miner_exit.h"
#include "x/storage/keeper/supervision/miner_registration.h"
#include "x/storage/keeper/supervision/proof_submission.h"
#include "x/storage/keeper/supervision/provider_announcement.h"

namespace korvel::storage {

namespace {

// An rpc whose handler is not in this build answers so, never with a silent success.
template <class Req, class Resp>
auto notImplemented(std::string method) {
  return [method = std::move(method)](const chain::Context&, const Req&) -> Result<Resp> {
    return fail(chain::wrapf(chain::kErrNotImplemented, "{}", method));
  };
}

}  // namespace

// The keeper arrives by reference but is captured by value, so the closures stay valid after the
// caller's object is gone. Capturing by reference would tie every later request to that object's
// lifetime. To add an rpc, declare its request and response in the proto package, include the
// handler's header, and chain an entry to the service that declares it in the proto.
void RegisterStorageServices(chain::Configurator& cfg, const Keeper& keeper) {
  // The template arguments fix the request and response types at compile time, but service and
  // method names are plain strings. A mistyped name still compiles, so these must be kept equal to
  // the names in the proto definition by hand.
  cfg.msgService("korvel.storage.v1.Msg")
      .method<v1::MsgCreateIntent, v1::MsgCreateIntentResponse>(
          "CreateIntent",
          [keeper](chain::Context& ctx, const v1::MsgCreateIntent& m) {
            // Validation is left to the handler, and its error goes back as it is: a signer of
            // "storage-user" comes out as code 1101 in codespace "storage". On success the intent
            // is "pending"; 1000 bytes for one day at 1 per byte per day plus a fixed 100 lock a
            // fee of 1100.
            return CreateIntentAs(keeper, ctx, m);
          })
      .method<v1::MsgBatchCommit, v1::MsgBatchCommitResponse>(
          "BatchCommit",
          [keeper](chain::Context& ctx, const v1::MsgBatchCommit& m) {
            return BatchCommitAs(keeper, ctx, m);
          })
      .method<v1::MsgReassignShards, v1::MsgReassignShardsResponse>(
          "ReassignShards",
          [keeper](chain::Context& ctx, const v1::MsgReassignShards& m) {
            return ReassignShardsAs(keeper, ctx, m);
          })
      .method<v1::MsgFinalizeDeal, v1::MsgFinalizeDealResponse>(
          "FinalizeDeal",
          [keeper](chain::Context& ctx, const v1::MsgFinalizeDeal& m) {
            return FinalizeDealAs(keeper, ctx, m);
          })
      .method<v1::MsgRegisterMiner, v1::MsgRegisterMinerResponse>(
          "RegisterMiner",
          [keeper](chain::Context& ctx, const v1::MsgRegisterMiner& m) {
            // Registration moves the stake into the storage module account, where it lies together
            // with the locked fees of intents. Three miners at 5000 each and one intent of 1100
            // make 16100, so that balance alone does not tell how much is stake.
            return RegisterMinerAs(keeper, ctx, m);
          })
      .method<v1::MsgDeregisterMiner, v1::MsgDeregisterMinerResponse>(
          "DeregisterMiner",
          [keeper](chain::Context& ctx, const v1::MsgDeregisterMiner& m) {
            // The response status depends on the cooldown parameter. With 0 the miner is "exited"
            // and repaid within this call; with 3600 it is "exiting", keeps its stake on record,
            // and is queued for redemption 3600 seconds after the block time. Callers must not
            // take a successful result to mean that the stake is back.
            return DeregisterMinerAs(keeper, ctx, m);
          })
      .method<v1::MsgAdjustCapacity, v1::MsgAdjustCapacityResponse>(
          "AdjustCapacity",
          [keeper](chain::Context& ctx, const v1::MsgAdjustCapacity& m) {
            return AdjustCapacityAs(keeper, ctx, m);
          })
      .method<v1::MsgRenewDeal, v1::MsgRenewDealResponse>(
          "RenewDeal", [keeper](chain::Context& ctx,
                                const v1::MsgRenewDeal& m) { return RenewDealAs(keeper, ctx, m); })
      .method<v1::MsgTerminateDeal, v1::MsgTerminateDealResponse>(
          "TerminateDeal",
          [keeper](chain::Context& ctx, const v1::MsgTerminateDeal& m) {
            return TerminateDealAs(keeper, ctx, m);
          })
      .method<v1::MsgSettleIntent, v1::MsgSettleIntentResponse>(
          "SettleIntent",
          [keeper](chain::Context& ctx, const v1::MsgSettleIntent& m) {
            return SettleIntentAs(keeper, ctx, m);
          })
      .method<v1::MsgPermanentFundTopUp, v1::MsgPermanentFundTopUpResponse>(
          "PermanentFundTopUp",
          [keeper](chain::Context& ctx, const v1::MsgPermanentFundTopUp& m) {
            return PermanentFundTopUpAs(keeper, ctx, m);
          })
      .method<v1::MsgTransferIntent, v1::MsgTransferIntentResponse>(
          "TransferIntent",
          [keeper](chain::Context& ctx, const v1::MsgTransferIntent& m) {
            return TransferIntentAs(keeper, ctx, m);
          })
      .method<v1::MsgSubmitProof, v1::MsgSubmitProofResponse>(
          "SubmitProof",
          [keeper](chain::Context& ctx, const v1::MsgSubmitProof& m) {
            return SubmitProofAs(keeper, ctx, m);
          })
      .method<v1::MsgAnnounceProvider, v1::MsgAnnounceProviderResponse>(
          "AnnounceProvider",
          [keeper](chain::Context& ctx, const v1::MsgAnnounceProvider& m) {
            return AnnounceProviderAs(keeper, ctx, m);
          })
      .method<v1::MsgExpireChallenge, v1::MsgExpireChallengeResponse>(
          "ExpireChallenge",
          [keeper](chain::Context& ctx, const v1::MsgExpireChallenge& m) {
            return ExpireChallengeAs(keeper, ctx, m);
          })
      .method<v1::MsgReimburseRelayer, v1::MsgReimburseRelayerResponse>(
          "ReimburseRelayer",
          [keeper](chain::Context& ctx, const v1::MsgReimburseRelayer& m) {
            return ReimburseRelayerAs(keeper, ctx, m);
          })
      .method<v1::MsgCompensateDataLoss, v1::MsgCompensateDataLossResponse>(
          "CompensateDataLoss",
          [keeper](chain::Context& ctx, const v1::MsgCompensateDataLoss& m) {
            // The handler has no As suffix here, unlike its neighbours. The suffix follows no rule
            // that can be read from the rpc name, so check the handler's header before adding or
            // renaming an entry.
            return CompensateDataLoss(keeper, ctx, m);
          })
      .method<v1::MsgLegacyDelegateStake, v1::MsgLegacyDelegateStakeResponse>(
          "LegacyDelegateStake",
          [keeper](chain::Context& ctx, const v1::MsgLegacyDelegateStake& m) {
            // The Legacy prefix is part of the rpc name as well as of the message types. Dropping
            // it from the string alone would register the rpc under a name that callers of the
            // proto service do not use.
            return LegacyDelegateStakeAs(keeper, ctx, m);
          })
      .method<v1::MsgLegacyUndelegateStake, v1::MsgLegacyUndelegateStakeResponse>(
          "LegacyUndelegateStake",
          [keeper](chain::Context& ctx, const v1::MsgLegacyUndelegateStake& m) {
            return LegacyUndelegateStakeAs(keeper, ctx, m);
          })
      .method<v1::MsgPutKeyEnvelope, v1::MsgPutKeyEnvelopeResponse>(
          "PutKeyEnvelope",
          [keeper](chain::Context& ctx, const v1::MsgPutKeyEnvelope& m) {
            return PutKeyEnvelope(keeper, ctx, m);
          })
      .method<v1::MsgRevokeShare, v1::MsgRevokeShareResponse>(
          "RevokeShare",
          [keeper](chain::Context& ctx, const v1::MsgRevokeShare& m) {
            return RevokeShare(keeper, ctx, m);
          })
      .method<v1::MsgRequestRepair, v1::MsgRequestRepairResponse>(
          "RequestRepair",
          [keeper](chain::Context& ctx, const v1::MsgRequestRepair& m) {
            // The request, claim and completion of a repair are separate transactions. The
            // closures keep nothing between calls except their keeper copy, so whatever one step
            // leaves for the next has to be written to state through the context.
            return RequestRepairAs(keeper, ctx, m);
          })
      .method<v1::MsgClaimRepair, v1::MsgClaimRepairResponse>(
          "ClaimRepair",
          [keeper](chain::Context& ctx, const v1::MsgClaimRepair& m) {
            return ClaimRepairAs(keeper, ctx, m);
          })
      .method<v1::MsgCompleteRepair, v1::MsgCompleteRepairResponse>(
          "CompleteRepair",
          [keeper](chain::Context& ctx, const v1::MsgCompleteRepair& m) {
            return CompleteRepairAs(keeper, ctx, m);
          })
      .method<v1::MsgCompleteDelete, v1::MsgCompleteDeleteResponse>(
          "CompleteDelete",
          [keeper](chain::Context& ctx, const v1::MsgCompleteDelete& m) {
            // The block time decides the outcome. A task with deadline T can be confirmed in a
            // block at T, because expiry runs at the end of that block; in a block at T + 1 the
            // answer is "delete task is expired: invalid request". A confirmed task records the
            // block time as its completion time.
            return CompleteDeleteAs(keeper, ctx, m);
          })
      .method<v1::MsgClaimMiningRewards, v1::MsgClaimMiningRewardsResponse>(
          "ClaimMiningRewards",
          [keeper](chain::Context& ctx, const v1::MsgClaimMiningRewards& m) {
            return ClaimMiningRewardsAs(keeper, ctx, m);
          })
      .method<v1::MsgUpdateParams, v1::MsgUpdateParamsResponse>(
          "UpdateParams",
          [keeper](chain::Context& ctx, const v1::MsgUpdateParams& m) {
            // The closure does not look at the signer, so any rule about who may change parameters
            // has to be enforced outside it. Changed values reach other rpcs as well: the minimum
            // stake, the cooldown and the fee rates are all parameters.
            return UpdateParamsAs(keeper, ctx, m);
          })
      .method<v1::MsgCreateUploadSession, v1::MsgCreateUploadSessionResponse>(
          "CreateUploadSession",
          [keeper](chain::Context& ctx, const v1::MsgCreateUploadSession& m) {
            // The session is created in one transaction and closed in another, and the query
            // service below reads sessions through two rpcs, by separate request types. A change
            // to the stored session therefore touches all four entries.
            return CreateUploadSession(keeper, ctx, m);
          })
      .method<v1::MsgCloseUploadSession, v1::MsgCloseUploadSessionResponse>(
          "CloseUploadSession",
          [keeper](chain::Context& ctx, const v1::MsgCloseUploadSession& m) {
            return CloseUploadSession(keeper, ctx, m);
          })
      .method<v1::MsgStartMinerDrain, v1::MsgStartMinerDrainResponse>(
          "StartMinerDrain",
          [keeper](chain::Context& ctx, const v1::MsgStartMinerDrain& m) {
            return StartMinerDrain(keeper, ctx, m);
          })
      .method<v1::MsgCancelMinerDrain, v1::MsgCancelMinerDrainResponse>(
          "CancelMinerDrain",
          [keeper](chain::Context& ctx, const v1::MsgCancelMinerDrain& m) {
            return CancelMinerDrain(keeper, ctx, m);
          })
      .method<v1::MsgFundMinerDrain, v1::MsgFundMinerDrainResponse>(
          "FundMinerDrain",
          [keeper](chain::Context& ctx, const v1::MsgFundMinerDrain& m) {
            return FundMinerDrain(keeper, ctx, m);
          })
      .method<v1::MsgReportDeliveryFailure, v1::MsgReportDeliveryFailureResponse>(
          "ReportDeliveryFailure",
          [keeper](chain::Context& ctx, const v1::MsgReportDeliveryFailure& m) {
            // The semicolon ends the chain for the Msg service. A new transaction rpc for it must
            // be chained before this point; what follows belongs to other services.
            return ReportDeliveryFailure(keeper, ctx, m);
          });
  // Rpc names here drop the Query prefix that the handlers and message types carry: "Intent" takes
  // a QueryIntentRequest and is answered by QueryIntent. The const context means that a handler
  // asking for a mutable one would not compile in this chain.
  cfg.queryService("korvel.storage.v1.Query")
      .method<v1::QueryParamsRequest, v1::QueryParamsResponse>(
          "Params",
          [keeper](const chain::Context& ctx, const v1::QueryParamsRequest& m) {
            return QueryParams(keeper, ctx, m);
          })
      .method<v1::QueryIntentRequest, v1::QueryIntentResponse>(
          "Intent",
          [keeper](const chain::Context& ctx, const v1::QueryIntentRequest& m) {
            return QueryIntent(keeper, ctx, m);
          })
      .method<v1::QueryUserIntentsRequest, v1::QueryUserIntentsResponse>(
          "UserIntents",
          [keeper](const chain::Context& ctx, const v1::QueryUserIntentsRequest& m) {
            return QueryUserIntents(keeper, ctx, m);
          })
      .method<v1::QueryIntentsByRootRequest, v1::QueryIntentsByRootResponse>(
          "IntentsByRoot",
          [keeper](const chain::Context& ctx, const v1::QueryIntentsByRootRequest& m) {
            return QueryIntentsByRoot(keeper, ctx, m);
          })
      .method<v1::QueryReceiptsRequest, v1::QueryReceiptsResponse>(
          "Receipts",
          [keeper](const chain::Context& ctx, const v1::QueryReceiptsRequest& m) {
            return QueryReceipts(keeper, ctx, m);
          })
      .method<v1::QueryReceiptsByShardRequest, v1::QueryReceiptsResponse>(
          "ReceiptsByShard",
          [keeper](const chain::Context& ctx, const v1::QueryReceiptsByShardRequest& m) {
            // Shares QueryReceiptsResponse with the Receipts rpc, while the request type is its
            // own. A field added to that response for one of them shows up in the other too.
            return QueryReceiptsByShard(keeper, ctx, m);
          })
      .method<v1::QueryMinerRequest, v1::QueryMinerResponse>(
          "Miner", [keeper](const chain::Context& ctx,
                            const v1::QueryMinerRequest& m) { return QueryMiner(keeper, ctx, m); })
      .method<v1::QueryMinersRequest, v1::QueryMinersResponse>(
          "Miners",
          [keeper](const chain::Context& ctx, const v1::QueryMinersRequest& m) {
            // Differs from the Miner rpc by one letter in the name, the types and the handler. The
            // types guard against a mix-up in the call, but nothing checks the name string against
            // them.
            return QueryMiners(keeper, ctx, m);
          })
      .method<v1::QueryRewardPoolsRequest, v1::QueryRewardPoolsResponse>(
          "RewardPools",
          [keeper](const chain::Context& ctx, const v1::QueryRewardPoolsRequest& m) {
            return QueryRewardPools(keeper, ctx, m);
          })
      .method<v1::QueryChallengesRequest, v1::QueryChallengesResponse>(
          "Challenges",
          [keeper](const chain::Context& ctx, const v1::QueryChallengesRequest& m) {
            return QueryChallenges(keeper, ctx, m);
          })
      .method<v1::QueryEpochRequest, v1::QueryEpochResponse>(
          "Epoch", [keeper](const chain::Context& ctx,
                            const v1::QueryEpochRequest& m) { return QueryEpoch(keeper, ctx, m); })
      .method<v1::QuerySolvencyRequest, v1::QuerySolvencyResponse>(
          "Solvency",
          [keeper](const chain::Context& ctx, const v1::QuerySolvencyRequest& m) {
            return QuerySolvency(keeper, ctx, m);
          })
      .method<v1::QueryChainStatsRequest, v1::QueryChainStatsResponse>(
          "ChainStats",
          [keeper](const chain::Context& ctx, const v1::QueryChainStatsRequest& m) {
            return QueryChainStats(keeper, ctx, m);
          })
      .method<v1::QueryUploadSessionRequest, v1::QueryUploadSessionResponse>(
          "UploadSession",
          [keeper](const chain::Context& ctx, const v1::QueryUploadSessionRequest& m) {
            return QueryUploadSession(keeper, ctx, m);
          })
      .method<v1::QueryUserUploadSessionsRequest, v1::QueryUserUploadSessionsResponse>(
          "UserUploadSessions",
          [keeper](const chain::Context& ctx, const v1::QueryUserUploadSessionsRequest& m) {
            // Takes a request and response type of its own instead of reusing those of
            // UploadSession, so the two can change independently.
            return QueryUserUploadSessions(keeper, ctx, m);
          })
      .method<v1::QueryKeyEnvelopesRequest, v1::QueryKeyEnvelopesResponse>(
          "KeyEnvelopes",
          [keeper](const chain::Context& ctx, const v1::QueryKeyEnvelopesRequest& m) {
            return QueryKeyEnvelopes(keeper, ctx, m);
          })
      .method<v1::QueryRepairTasksRequest, v1::QueryRepairTasksResponse>(
          "RepairTasks",
          [keeper](const chain::Context& ctx, const v1::QueryRepairTasksRequest& m) {
            return QueryRepairTasks(keeper, ctx, m);
          })
      .method<v1::QueryRepairTaskRequest, v1::QueryRepairTaskResponse>(
          "RepairTask",
          [keeper](const chain::Context& ctx, const v1::QueryRepairTaskRequest& m) {
            return QueryRepairTask(keeper, ctx, m);
          })
      .method<v1::QueryMinerExitStatusRequest, v1::QueryMinerExitStatusResponse>(
          "MinerExitStatus",
          [keeper](const chain::Context& ctx, const v1::QueryMinerExitStatusRequest& m) {
            return QueryMinerExitStatus(keeper, ctx, m);
          })
      .method<v1::QueryDeleteTasksRequest, v1::QueryDeleteTasksResponse>(
          "DeleteTasks",
          [keeper](const chain::Context& ctx, const v1::QueryDeleteTasksRequest& m) {
            // Finished tasks are not removed at once: a confirmed one stays stored as "completed"
            // and a late one as "expired". The presence of a task therefore does not show that it
            // is still open; its status does.
            return QueryDeleteTasks(keeper, ctx, m);
          })
      .method<v1::QueryMiningRewardsRequest, v1::QueryMiningRewardsResponse>(
          "MiningRewards",
          [keeper](const chain::Context& ctx, const v1::QueryMiningRewardsRequest& m) {
            // Reads what belongs to mining rewards without being able to claim it. Claiming
            // changes state, so it is the separate ClaimMiningRewards message in the Msg service.
            return QueryMiningRewards(keeper, ctx, m);
          });
  // A service of its own, not a continuation of Msg. The full name of an rpc includes its service,
  // so moving an entry from one chain to the other would change the name under which clients reach
  // it.
  cfg.msgService("korvel.storage.v1.Collections")
      .method<v1::MsgCreateCollection, v1::MsgCreateCollectionResponse>(
          "CreateCollection",
          [keeper](chain::Context& ctx, const v1::MsgCreateCollection& m) {
            return CreateCollection(keeper, ctx, m);
          })
      .method<v1::MsgAppendRecord, v1::MsgAppendRecordResponse>(
          "AppendRecord",
          [keeper](chain::Context& ctx, const v1::MsgAppendRecord& m) {
            return AppendRecord(keeper, ctx, m);
          })
      .method<v1::MsgRemoveRecord, v1::MsgRemoveRecordResponse>(
          "RemoveRecord", [keeper](chain::Context& ctx, const v1::MsgRemoveRecord& m) {
            return RemoveRecord(keeper, ctx, m);
          });
  // The read side of collections, again with const contexts. Its name must differ from that of the
  // message service, since both live in the same proto package.
  cfg.queryService("korvel.storage.v1.CollectionsQuery")
      .method<v1::QueryCollectionRequest, v1::QueryCollectionResponse>(
          "Collection",
          [keeper](const chain::Context& ctx, const v1::QueryCollectionRequest& m) {
            return QueryCollection(keeper, ctx, m);
          })
      .method<v1::QueryUserCollectionsRequest, v1::QueryUserCollectionsResponse>(
          "UserCollections",
          [keeper](const chain::Context& ctx, const v1::QueryUserCollectionsRequest& m) {
            return QueryUserCollections(keeper, ctx, m);
          })
      .method<v1::QueryCollectionRecordsRequest, v1::QueryCollectionRecordsResponse>(
          "CollectionRecords",
          [keeper](const chain::Context& ctx, const v1::QueryCollectionRecordsRequest& m) {
            return QueryCollectionRecords(keeper, ctx, m);
          })
      .method<v1::QueryRecordRequest, v1::QueryRecordResponse>(
          "Record", [keeper](const chain::Context& ctx, const v1::QueryRecordRequest& m) {
            // Record and CollectionRecords are separate rpcs with separate types, the latter
            // answered by QueryCollectionRecords. Keep the singular and plural forms apart when
            // editing, as only the types are checked by the compiler.
            return QueryRecord(keeper, ctx, m);
          });
}

}  // namespace korvel::storage
