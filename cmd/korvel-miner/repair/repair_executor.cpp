/*
 * Turns pending repair tasks on the chain into stored shards and completion transactions. The loop
 * in run() repeats scan(), which pages through the candidates, judges each against this miner's
 * limits and chain record, takes a slot under mu_ and hands the task to a detached worker. The
 * worker claims, acquires, stores and completes in that order, then frees its slot and wakes the
 * loop. Two locks split the shared state: mu_ covers slots, task ids in flight and cool-downs,
 * wakeMu_ covers the wake notice and the loop's current wait.
 */
#include "cmd/korvel-miner/repair/repair_executor.h"

#include <set>

#include "cmd/korvel-miner/chain_access/kvl_format.h"
#include "cmd/korvel-miner/chain_access/tx_errors.h"
#include "cmd/korvel-miner/intake/upload_checks.h"
#include "cmd/korvel-miner/repair/repair_erasure.h"
#include "cmd/korvel-miner/repair/repair_proof.h"
#include "cmd/korvel-miner/repair/repair_store.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/duration_text.h"
#include "util/log.h"
#include "util/quote.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/eligibility.h"

namespace korvel::miner {

namespace pb = ::korvel::storage::v1;

namespace {

// A reason not listed here is refused, so a new one on the chain is not taken up until it is
// added.
bool acceptedReason(std::string_view r) {
  return r == storage::kReasonMinerDrain || r == storage::kRepairMissingShard ||
         r == storage::kRepairProofTimeout || r == storage::kRepairUnavailableMiner;
}

// Empty or unparsable text counts as zero, so a task with a broken reward fails the reward test in
// wantRepairTask instead of raising an error.
math::Int amountOf(const std::string& text) {
  if (text.empty()) return math::Int(0);
  return math::Int::fromString(text).value_or(math::Int(0));
}

int64_t unixNow(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

RepairSettings normalizedRepairSettings(RepairSettings s) {
  if (s.interval <= std::chrono::nanoseconds::zero()) s.interval = kRepairDefaultInterval;
  // With no slot at all, scan() would return before it started a single worker.
  if (s.concurrency < 1) s.concurrency = 1;
  if (s.minReward.isNegative()) s.minReward = math::Int(0);
  if (s.taskTimeout <= std::chrono::nanoseconds::zero()) s.taskTimeout = kRepairDefaultTaskTimeout;
  return s;
}

// The miner and the clock are held by reference and must outlive the executor and its workers.
RepairExecutor::RepairExecutor(Miner& miner, RepairSettings settings, RepairSeams seams)
    : miner_(miner),
      settings_(normalizedRepairSettings(std::move(settings))),
      clock_(seams.clock != nullptr ? *seams.clock : miner.clock()),
      coolDown_(seams.coolDown),
      freeSpace_(seams.freeSpace ? std::move(seams.freeSpace) : FreeSpaceReader(diskFreeBytes)),
      source_(miner, seams.reconstruct ? std::move(seams.reconstruct) : erasureReconstructor(),
              seams.guarded, seams.relay),
      runTask_(std::move(seams.runTask)) {}

RepairExecutor::~RepairExecutor() {
  std::unique_lock lock(mu_);
  // Workers are detached and use this object until they end, so the members must stay until alive_
  // is zero. Nothing here tells them to stop.
  idle_.wait(lock, [&] { return alive_ == 0; });
}

bool RepairExecutor::selfAddress(std::string_view address) const {
  return sameMinerAddress(address, miner_.address(), miner_.addressHex());
}

void RepairExecutor::run(const Context& ctx) {
  scan(ctx);
  auto next = clock_.steady() + settings_.interval;
  while (true) {
    const auto woke = waitForWakeOrTick(ctx, next);
    if (!woke) return;
    // A wake before the tick leaves next alone, so finishing workers do not push the periodic scan
    // back. If a scan overran several ticks, the missed ones are skipped: with an interval of 120
    // s, next at 120 s and the clock at 500 s, 240 s is already past and next becomes 620 s.
    if (clock_.steady() >= next) {
      next += settings_.interval;
      if (next <= clock_.steady()) next = clock_.steady() + settings_.interval;
    }
    scan(ctx);
  }
}

// Each pass publishes a fresh stop source as waiting_ and sleeps on it. A wake and the end of ctx
// both stop that source, so the cause is read afterwards from ctx and wakePending_.
bool RepairExecutor::waitForWakeOrTick(const Context& ctx,
                                       std::chrono::steady_clock::time_point deadline) {
  while (true) {
    std::stop_source wait;
    {
      std::lock_guard lock(wakeMu_);
      // A worker may finish while the loop is busy scanning; its notice was kept and is used up
      // here without a sleep.
      if (wakePending_) {
        wakePending_ = false;
        return !ctx.done();
      }
      waiting_ = &wait;
    }
    {
      // If ctx has already ended, the callback runs at once and the sleep ends early. Its
      // destructor waits for a callback still running, so wait is not touched by it after this
      // block.
      std::stop_callback onStop(ctx.stopToken(), [&] { wait.request_stop(); });
      clock_.sleepFor(deadline - clock_.steady(), wait.get_token());
    }
    {
      std::lock_guard lock(wakeMu_);
      // Withdrawn under wakeMu_, because notifyWake() uses the pointer under that lock and wait
      // dies at the end of this pass.
      waiting_ = nullptr;
      if (ctx.done()) return false;
      if (wakePending_) {
        wakePending_ = false;
        return true;
      }
    }
    // A sleep that ended early for no known cause goes round again with a new source.
    if (clock_.steady() >= deadline) return true;
  }
}

// Several workers finishing close together collapse into one pending notice, which is enough since
// one scan fills all free slots. Without a wait in progress the flag alone carries the notice.
void RepairExecutor::notifyWake() {
  std::lock_guard lock(wakeMu_);
  wakePending_ = true;
  if (waiting_ != nullptr) waiting_->request_stop();
}

void RepairExecutor::scan(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.steady();
    // Lapsed entries go at each scan, so the map does not grow with ids that never come back.
    std::erase_if(coolDownUntil_, [&](const auto& e) { return e.second <= now; });
  }
  auto candidates = fetchRepairCandidates(ctx);
  if (!candidates) {
    logf("repair: fetch candidates: {}", candidates.error().message());
    return;
  }
  for (auto& task : *candidates) {
    if (ctx.done()) return;
    {
      // Tasks running or cooling down are passed over before wantRepairTask() spends chain queries
      // on them.
      std::lock_guard lock(mu_);
      if (inFlight_.contains(task.task_id())) continue;
      if (auto it = coolDownUntil_.find(task.task_id());
          it != coolDownUntil_.end() && it->second > clock_.steady()) {
        continue;
      }
    }
    if (!wantRepairTask(ctx, task)) continue;
    {
      // The lock was dropped during the judging, so the in-flight test is repeated before the slot
      // is taken. A full executor ends the whole scan; the wake from the next finished worker
      // brings another.
      std::lock_guard lock(mu_);
      if (inFlight_.contains(task.task_id())) continue;
      if (running_ >= settings_.concurrency) return;
      ++running_;
      ++alive_;
      inFlight_.insert(task.task_id());
    }
    startWorker(ctx, std::move(task));
  }
}

// The thread keeps its own copies of the context and the task, as the caller's may be gone while
// it runs.
void RepairExecutor::startWorker(const Context& ctx, pb::RepairTask task) {
  std::thread([this, ctx, task = std::move(task)] { worker(ctx, task); }).detach();
}

void RepairExecutor::worker(const Context& ctx, const pb::RepairTask& task) {
  auto r = runTask_ ? runTask_(ctx, task) : runRepairTask(ctx, task);
  if (!r) {
    logf("repair {}: {}", task.task_id(), r.error().message());
    // A refusal is looked for inside the wrapped error; other failures leave the task open to the
    // next scan.
    if (const auto* rej = r.error().find<BroadcastRejection>()) {
      {
        std::lock_guard lock(mu_);
        // Recorded before the id leaves inFlight_, so no scan finds the task neither running nor
        // cooling down.
        coolDownUntil_[task.task_id()] = clock_.steady() + coolDown_;
      }
      logf("repair {}: chain refused the claim (code={}); cooling down for {}", task.task_id(),
           rej->code, durationText(coolDown_));
    }
  }
  {
    // The slot is freed before the wake, or the scan it starts could still find the executor full.
    std::lock_guard lock(mu_);
    --running_;
    inFlight_.erase(task.task_id());
  }
  notifyWake();
  // alive_ drops only after notifyWake() is done with the members. Notifying with mu_ held keeps
  // the destructor inside its wait until notify_all() has returned.
  std::lock_guard lock(mu_);
  --alive_;
  idle_.notify_all();
}

size_t RepairExecutor::inFlightCount() const {
  std::lock_guard lock(mu_);
  return inFlight_.size();
}

// A lapsed time is still returned until the next scan clears it.
std::optional<std::chrono::steady_clock::time_point> RepairExecutor::coolDownUntil(
    const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = coolDownUntil_.find(id);
  if (it == coolDownUntil_.end()) return std::nullopt;
  return it->second;
}

bool RepairExecutor::waitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return alive_ == 0; });
}

Result<std::vector<pb::RepairTask>> RepairExecutor::fetchRepairCandidates(
    const Context& ctx) const {
  std::vector<pb::RepairTask> out;
  std::set<std::string> seen;
  const auto& chain = miner_.chain();
  if (!chain) return fail("no chain query client");
  // Full pages of 200 put the last query at offset 4800.
  for (uint32_t offset = 0; offset < kRepairScanOffsetLimit;) {
    auto page = chain->queryRepairTasks(ctx, std::string(storage::kRepairPending), kRepairPageLimit,
                                        offset);
    // A failure at a later offset also gives up the tasks gathered so far.
    if (!page) return fail(wrapf(page.error(), "query repair tasks at offset {}", offset));
    int fresh = 0;
    for (const auto& t : page->tasks()) {
      // The list can shift between two queries, so an id may turn up on two pages; fresh counts
      // just the new ones.
      if (seen.insert(t.task_id()).second) {
        out.push_back(t);
        ++fresh;
      }
    }
    if (page->truncated()) {
      logf("repair: node truncated the task scan at offset {}; the rest wait for the next poll",
           offset);
      break;
    }
    const auto n = static_cast<uint32_t>(page->tasks_size());
    // A short page is the last one, and a page with nothing new means the offset no longer leads
    // on. With 450 tasks the pages hold 200, 200 and 50, and the 50 ends the walk.
    if (n < kRepairPageLimit || fresh == 0) break;
    offset += n;
  }
  return out;
}

// Tests run from cheap to costly: the task's own fields, then the disk, then two chain queries. A
// failed read counts as a refusal, which leaves the task to a later scan.
bool RepairExecutor::wantRepairTask(const Context& ctx, const pb::RepairTask& task) const {
  if (task.status() != storage::kRepairPending || !acceptedReason(task.reason())) return false;
  // Indexes start at zero, so only negative ones are refused, while the size must be positive. The
  // unsigned casts of shard_size below rely on that.
  if (task.task_id().empty() || task.intent_id().empty() || task.shard_hash().empty() ||
      task.shard_size() <= 0 || task.segment_index() < 0 || task.shard_index() < 0) {
    return false;
  }
  const int64_t now = unixNow(clock_);
  // Zero or less means no deadline, and a deadline equal to now is still open.
  if (task.deadline_unix() > 0 && task.deadline_unix() < now) return false;
  if (selfAddress(task.drain_miner_address()) || selfAddress(task.assignee())) return false;

  const math::Int reward = amountOf(task.reward());
  // A minimum is itself enough: 5 takes a reward of 5 and refuses 4. Without one, the reward must
  // still be above zero.
  if (settings_.minReward.isPositive() ? reward < settings_.minReward : !reward.isPositive()) {
    return false;
  }

  const std::string& dir = miner_.dataDir().empty() ? miner_.shardDir() : miner_.dataDir();
  if (!dir.empty()) {
    auto free = freeSpace_(dir);
    if (!free) return false;
    // The disk guard's reserve is not for repairs to spend.
    const uint64_t reserve = diskReserve(miner_.disk().get());
    // Both values are unsigned and a plain difference could wrap: 500 free under a reserve of 1000
    // gives 0 here.
    const uint64_t usable = *free > reserve ? *free - reserve : 0;
    // usable < 2 × size, without overflow.
    if (usable / 2 < static_cast<uint64_t>(task.shard_size())) return false;
  }

  const auto& chain = miner_.chain();
  if (!chain) return false;
  auto own = chain->queryMiner(ctx, miner_.address());
  if (!own) {
    logf("repair: read own miner record: {} (skipping task {})", own.error().message(),
         task.task_id());
    return false;
  }
  auto params = chain->queryParams(ctx);
  if (!params) {
    logf("repair: read chain params: {} (skipping task {})", params.error().message(),
         task.task_id());
    return false;
  }
  const pb::Miner& rec = own->miner();
  if (rec.drain().active()) return false;
  // Judged by this miner's clock, not the chain's, on the record and params just read.
  if (!storage::MinerAssignmentEligibleAt(now, params->params().miner_announce_ttl_seconds(),
                                          rec)) {
    return false;
  }
  return storage::AssignmentWeightBytes(rec, params->params()) >=
         static_cast<uint64_t>(task.shard_size());
}

// Each step runs only after the one before it succeeded. After the claim, a failure sends no
// release and leaves the claim to lapse. One timeout covers the whole sequence, re-reads included.
Result<void> RepairExecutor::runRepairTask(const Context& parent,
                                           const pb::RepairTask& task) const {
  const Context ctx = parent.withTimeout(settings_.taskTimeout);

  auto claim = std::make_shared<pb::MsgClaimRepair>();
  claim->set_signer(miner_.address());
  claim->set_task_id(task.task_id());
  auto claimHash = miner_.tx().submitMaybeFree(ctx, kClaimRepairGas, true, {claim});
  if (!claimHash) return fail(wrap(claimHash.error(), "claim"));

  const auto& chain = miner_.chain();
  // A transaction hash does not prove that the claim took effect, so work starts only when the
  // chain shows the task claimed by this miner.
  auto read = chain->queryRepairTaskWithRetry(ctx, task.task_id(), [&](const pb::RepairTask& t) {
    return t.status() == storage::kRepairClaimed && selfAddress(t.assignee());
  });
  if (read.error) {
    if (read.task) {
      logf(
          "repair {}: claim not confirmed after {} re-reads (tx={} last status={} assignee={}); "
          "abandoning",
          task.task_id(), 3, *claimHash, read.task->status(), read.task->assignee());
    }
    return fail(wrapWith(*read.error,
                         fmt::format("re-read task after claim (tx={}): {}; abandoning the claim",
                                     *claimHash, read.error->message())));
  }
  // The confirmed copy is used from here on; the scan's copy predates the claim.
  const pb::RepairTask claimed = *read.task;

  auto data = source_.fetchRepairShard(ctx, claimed);
  if (!data) return fail(wrap(data.error(), "acquire shard (claim left to lapse)"));
  const ShardStore store(miner_.shardDir());
  // Stored before the completion is built, so a failed write never leads to a completion.
  if (auto s = storeRepairShard(store, miner_.disk().get(), *data, claimed); !s) {
    return fail(wrap(s.error(), "store shard (claim left to lapse)"));
  }
  auto msg = msgCompleteRepair(claimed, *data, miner_.address());
  if (!msg) return fail(wrap(msg.error(), "build completion (claim left to lapse)"));
  auto complete = std::make_shared<pb::MsgCompleteRepair>(std::move(*msg));
  auto completeHash = miner_.tx().submitMaybeFree(ctx, kCompleteRepairGas, true, {complete});
  if (!completeHash) return fail(wrap(completeHash.error(), "complete"));
  return inspectRepairOutcome(ctx, *completeHash, claimed);
}

// The task's status decides, not the transaction's success. Once the task is completed the result
// is a success, even if a drain slot went to another miner or could not be checked, and only the
// log tells these apart.
Result<void> RepairExecutor::inspectRepairOutcome(const Context& ctx, const std::string& txHash,
                                                  const pb::RepairTask& task) const {
  auto read = miner_.chain()->queryRepairTaskWithRetry(
      ctx, task.task_id(),
      [](const pb::RepairTask& t) { return t.status() != storage::kRepairClaimed; });
  if (read.error) {
    return fail(
        wrapf(*read.error, "complete submitted (tx={}) but the outcome read failed", txHash));
  }
  const pb::RepairTask& now = *read.task;
  if (now.status() == storage::kRepairPending) {
    return failf(
        "complete returned success but the chain RELEASED the claim (tx={}): task back "
        "to pending, not paid",
        txHash);
  }
  if (now.status() == storage::kRepairCompleted) {
    // A drain task can close while another miner holds the slot, so its receipts are read before a
    // payout is reported.
    if (task.reason() == storage::kReasonMinerDrain) {
      auto slot = drainSlotHeldBySelf(ctx, task);
      if (!slot) {
        logf("repair {}: closed (tx={}) but the payout could not be verified: {}", task.task_id(),
             txHash, slot.error().message());
        return {};
      }
      if (!slot->held) {
        logf(
            "repair {}: closed OBSOLETE (tx={}): slot {}/{} of intent {} is held by {}, not this "
            "miner; no payout",
            task.task_id(), txHash, task.segment_index(), task.shard_index(), task.intent_id(),
            quote(slot->holder));
        return {};
      }
    }
    logf(
        "repair {}: completed (tx={}), receipt slot held; nominal reward {} (chain pays the "
        "escrow/pool-capped amount)",
        task.task_id(), txHash, formatKVL(amountOf(now.reward())));
    return {};
  }
  return failf("complete submitted (tx={}) but the task is {}; not a paid completion", txHash,
               quote(now.status()));
}

// The first receipt for the task's segment and shard decides. No such receipt is not an error:
// held stays false and holder empty.
Result<RepairExecutor::SlotHolder> RepairExecutor::drainSlotHeldBySelf(
    const Context& ctx, const pb::RepairTask& task) const {
  auto receipts = miner_.chain()->queryIntentReceipts(ctx, task.intent_id());
  if (!receipts) {
    return fail(wrapf(receipts.error(), "read receipts for intent {}", task.intent_id()));
  }
  for (const auto& r : receipts->receipts()) {
    if (r.segment_index() == task.segment_index() && r.shard_index() == task.shard_index()) {
      return SlotHolder{selfAddress(r.miner_address()), r.miner_address()};
    }
  }
  return SlotHolder{};
}

// Blocks until ctx ends. The executor lives in this frame, so returning also waits for its
// workers.
void repairLoop(const Context& ctx, Miner& miner, const RepairSettings& settings) {
  if (!miner.chain()) {
    logLine(
        "repair: -chain-rpc is required to read repair tasks from consensus; executor stays "
        "off");
    return;
  }
  RepairExecutor executor(miner, settings);
  // Read back from the executor, so the log shows the defaults that replaced unset values.
  const auto& s = executor.settings();
  logf("repair: enabled interval={} concurrency={} min_reward={} task_timeout={}",
       durationText(s.interval), s.concurrency, formatKVL(s.minReward),
       durationText(s.taskTimeout));
  executor.run(ctx);
}

}  // namespace korvel::miner
