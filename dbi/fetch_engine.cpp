// The fetch workers, the parking of fetches that wait for new rows, the read-ahead of the next
// batch, and the batch filler.
#include "dbi/fetch_engine.h"

#include <algorithm>
#include <array>
#include <optional>

#include "dbi/civil_time.h"

namespace Zel::DBI {
namespace {

// Read-aheads kept for fetches to come, of each player at most kChainDepth. At the limit no
// further one starts, unless one has waited untaken for kStaleReadAhead (its player went
// elsewhere or is paused; a real-time player takes a batch of 32 every 1.3 s): it is dropped
// for the new one. One that is running or waits for its player is never dropped, since its
// player would have it read again.
constexpr size_t kMaxReadAheads = 48;
constexpr int kChainDepth = 3;
constexpr std::chrono::seconds kStaleReadAhead{5};
constexpr size_t kMaxSpareBatches = 8;
// A worker beyond the first ones that found nothing to do for this long ends.
constexpr std::chrono::seconds kIdleWorkerLife{2};
// A player reading ahead keeps about three cores busy (its own thread and the workers that read
// its next batches side by side) and costs more a picture than one reading on its own thread,
// for the hand-overs and the samples crossing cores. Counted as four: measured on 15 cores, four
// players are faster each on its own thread, three about as fast either way, one or two faster
// reading ahead. A lone player always reads ahead.
constexpr size_t kCoresPerReadingPlayer = 4;
// A thread that submitted a fetch within this time counts as a player that fetches.
constexpr std::chrono::milliseconds kCallerActive{200};
// Fetches run by their caller are kept to batches this long (a player asks for 32), so that the
// call that starts the fetch, which then returns with its batch ready, stays short.
constexpr uint32_t kMostRecordsOnCaller = 64;

// Whether the rows of `batch` may be delivered later as the answer to a fetch of its plan: only
// when rows remained past it, since a batch that reached the end may be completed by new rows.
bool Reusable(const FetchPlan& plan, const Batch& batch) {
  if (batch.records.empty()) return false;
  if (batch.status == 0) return true;
  // Nothing can be recorded before a bookmark.
  return plan.kind == FetchKind::kBackward && plan.inputs.bookmark.has_value();
}

}  // namespace

// The read-aheads of one player, one after the other (guarded by the engine's mutex).
struct FetchEngine::Chain {
  int ahead = 0;                  // started, and neither taken by a fetch nor dropped
  std::weak_ptr<ReadAhead> tail;  // the newest (each read-ahead holds its chain)
};

// The read-ahead of one plan: running, or done and waiting for the fetch that asks for it.
class FetchEngine::ReadAhead final : public FetchTarget {
 public:
  ReadAhead(FetchEngine& engine, std::shared_ptr<Chain> owner, std::string planKey)
      : chain(std::move(owner)), key(std::move(planKey)), engine_(engine) {}
  void Complete(FetchJob& job, const Status& status) override {
    engine_.ReadAheadDone(*this, job, status);
  }
  void Abandon(const FetchJob*) override {}

  const std::shared_ptr<Chain> chain;
  const std::string key;
  // Guarded by the engine's mutex.
  bool done = false;
  Clock::TimePoint doneAt;  // when it was done, untaken
  Status outcome;
  std::unique_ptr<Batch> rows;
  std::shared_ptr<FetchJob> waiter;  // a fetch that arrived while the read-ahead ran
  std::optional<FetchPlan> next;     // the batch after this one, when one follows
  bool extended = false;             // `next` was started
  std::weak_ptr<FetchJob> reader;    // the job that reads it

 private:
  FetchEngine& engine_;
};

FetchEngine::FetchEngine(StoreBackend& backend, Clock& clock, size_t minWorkers, size_t maxWorkers)
    : backend_(backend),
      clock_(clock),
      minWorkers_(std::max<size_t>(minWorkers, 1)),
      maxWorkers_(std::max<size_t>(maxWorkers, minWorkers_)) {
  MutexLock lock(mutex_);
  for (size_t i = 0; i < minWorkers_; ++i) StartWorkerLocked();
}

void FetchEngine::StartWorkerLocked() {
  threads_.emplace_back([this] { Work(); });
  ++starting_;
  ++statistics_.workers;
}

bool FetchEngine::RetireLocked() {
  if (threads_.size() <= minWorkers_ || !queue_.empty() || !parked_.empty()) return false;
  const auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  if (self == threads_.end()) return false;
  // A retired worker is detached rather than left for a join: an engine that is never destroyed
  // (its handle leaked) then keeps no ended thread behind. The destructor waits for it instead.
  self->detach();
  threads_.erase(self);
  ++retiring_;
  return true;
}

void FetchEngine::WakeWorkersLocked() {
  // Jobs beyond the workers that wait for one, or are about to look for one, get a worker of
  // their own while the limit allows.
  while (!stopping_ && queue_.size() > waiting_ + starting_ && threads_.size() < maxWorkers_) {
    StartWorkerLocked();
  }
  if (queue_.size() >= waiting_) {
    wake_.NotifyAll();
  } else {
    for (size_t i = 0; i < queue_.size(); ++i) wake_.NotifyOne();
  }
}

void FetchEngine::EnqueueLocked(std::shared_ptr<FetchJob> job) {
  queue_.push_back(std::move(job));
  WakeWorkersLocked();
}

FetchEngine::~FetchEngine() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    wake_.NotifyAll();
  }
  // No thread is started once stopping_ is set.
  for (std::thread& thread : threads_) thread.join();
  {
    MutexLock lock(mutex_);
    while (retiring_ > 0) retired_.Wait(lock);
  }
  std::vector<std::shared_ptr<FetchJob>> pending;
  {
    MutexLock lock(mutex_);
    pending.insert(pending.end(), queue_.begin(), queue_.end());
    pending.insert(pending.end(), parked_.begin(), parked_.end());
    queue_.clear();
    parked_.clear();
    for (auto& [key, entry] : readAheads_) {
      if (entry->waiter) pending.push_back(std::move(entry->waiter));
      entry->chain->tail.reset();
    }
    readAheads_.clear();
  }
  const Status closed = Status::WrongState("the store was closed before the fetch ran");
  for (const std::shared_ptr<FetchJob>& job : pending) job->target().Complete(*job, closed);
}

bool FetchEngine::CallerRunsLocked(const FetchJob& job) {
  const Clock::TimePoint now = clock_.Now();
  callers_[std::this_thread::get_id()] = now;
  if (now - callersPruned_ >= kCallerActive) {
    std::erase_if(callers_,
                  [now](const auto& caller) { return now - caller.second >= kCallerActive; });
    callersPruned_ = now;
  }
  return !stopping_ && backend_.ReadsInProcess() && !job.readAhead() &&
         job.plan().wanted <= kMostRecordsOnCaller && callers_.size() >= 2 &&
         callers_.size() * kCoresPerReadingPlayer > maxWorkers_ && runningOnCallers_ < maxWorkers_;
}

void FetchEngine::Submit(std::shared_ptr<FetchJob> job) {
  std::unique_ptr<Batch> unused;  // freed after the lock
  HandOverResult result = HandOverResult::kQueued;
  bool callerRuns = false;
  uint64_t sequence = 0;
  {
    MutexLock lock(mutex_);
    const bool mayRunHere = CallerRunsLocked(*job);  // counts the caller in any case
    auto found = readAheads_.find(job->plan().key);
    if (found == readAheads_.end()) {
      if (!mayRunHere) {
        EnqueueLocked(std::move(job));
        return;
      }
      callerRuns = true;
      ++runningOnCallers_;
      ++statistics_.runOnCaller;
      sequence = dataSequence_;
    } else {
      const std::shared_ptr<ReadAhead> entry = std::move(found->second);
      readAheads_.erase(found);
      --entry->chain->ahead;
      if (!entry->done) {
        // The read-ahead answers this fetch when it finishes.
        attached_[job.get()] = entry->reader;
        entry->waiter = std::move(job);
        return;
      }
      result = HandOverLocked(job, std::move(entry->rows), entry->outcome, entry->chain, &unused);
    }
  }
  if (callerRuns) {
    RunOnCaller(job, sequence, /*readAhead=*/false);
    MutexLock lock(mutex_);
    --runningOnCallers_;
    return;
  }
  CompleteHandedOver(job, result);
}

FetchEngine::Statistics FetchEngine::statistics() {
  MutexLock lock(mutex_);
  return statistics_;
}

void FetchEngine::NotifyNewData() {
  MutexLock lock(mutex_);
  ++dataSequence_;
  if (parked_.empty()) return;
  for (std::shared_ptr<FetchJob>& job : parked_) queue_.push_back(std::move(job));
  parked_.clear();
  WakeWorkersLocked();
}

bool FetchEngine::MakeRoomForReadAheadLocked() {
  if (readAheads_.size() < kMaxReadAheads) return true;
  const auto now = clock_.Now();
  auto stalest = readAheads_.end();
  for (auto it = readAheads_.begin(); it != readAheads_.end(); ++it) {
    const ReadAhead& entry = *it->second;
    if (entry.done && now - entry.doneAt >= kStaleReadAhead &&
        (stalest == readAheads_.end() || entry.doneAt < stalest->second->doneAt)) {
      stalest = it;
    }
  }
  if (stalest == readAheads_.end()) return false;
  const std::shared_ptr<ReadAhead> dropped = std::move(stalest->second);
  readAheads_.erase(stalest);
  --dropped->chain->ahead;
  if (dropped->chain->tail.lock() == dropped) dropped->chain->tail.reset();
  ++statistics_.readAheadsDropped;
  return true;
}

bool FetchEngine::RoomForReadAhead() {
  MutexLock lock(mutex_);
  return readAheads_.size() < kMaxReadAheads || MakeRoomForReadAheadLocked();
}

bool FetchEngine::StartReadAheadLocked(FetchPlan& plan, const std::shared_ptr<Chain>& chain) {
  // Another player at the same place reads this batch already: nothing to start, nothing to
  // keep for later either.
  if (stopping_ || readAheads_.count(plan.key) > 0) return true;
  if (!MakeRoomForReadAheadLocked()) return false;
  auto entry = std::make_shared<ReadAhead>(*this, chain, plan.key);
  readAheads_.emplace(plan.key, entry);
  ++chain->ahead;
  chain->tail = entry;
  ++statistics_.readAheadsStarted;
  std::unique_ptr<Batch> batch;
  if (!spareBatches_.empty()) {
    batch = std::move(spareBatches_.back());
    spareBatches_.pop_back();
  } else {
    batch = std::make_unique<Batch>();
  }
  auto job =
      std::make_shared<FetchJob>(entry, std::move(plan), std::move(batch), /*readAhead=*/true);
  entry->reader = job;
  EnqueueLocked(std::move(job));
  return true;
}

void FetchEngine::ReadAheadDone(ReadAhead& entry, FetchJob& job, const Status& status) {
  std::shared_ptr<FetchJob> waiter;
  std::unique_ptr<Batch> unused;  // freed after the lock
  HandOverResult result = HandOverResult::kQueued;
  {
    MutexLock lock(mutex_);
    waiter = std::move(entry.waiter);
    if (waiter) attached_.erase(waiter.get());
    entry.done = true;
    if (!waiter) {
      entry.outcome = status;
      entry.rows = std::move(job.batch);
      entry.doneAt = clock_.Now();
      return;
    }
    result = HandOverLocked(waiter, std::move(job.batch), status, entry.chain, &unused);
  }
  CompleteHandedOver(waiter, result);
}

void FetchEngine::Extend(FetchJob& job, ReadSession& session) {
  const FetchPlan& plan = job.plan();
  ReadAhead* entry = job.readAhead() ? static_cast<ReadAhead*>(&job.target()) : nullptr;
  // A fresh chain at the limit would find no room: its look ahead is spared.
  if (entry == nullptr && !RoomForReadAhead()) return;
  const std::shared_ptr<Chain> chain = entry != nullptr ? entry->chain : std::make_shared<Chain>();
  // The position of this batch's last row and of the one after it: with that one, a batch
  // follows.
  std::array<RowPosition, 2> positions;
  size_t found = 0;
  const Status probed = session.Select(plan.probe, [&](const RowCursor& row) {
    positions[found++] = RowPosition{row.Integer(0), row.Integer(1), row.Integer(2)};
    return found < positions.size() && !job.cancelled();
  });
  if (!probed.ok() || found < positions.size() || job.cancelled()) return;
  FetchPlan next = NextPlan(plan, positions[0], backend_.Dialect());
  MutexLock lock(mutex_);
  const bool isTail = entry == nullptr || chain->tail.lock().get() == entry;
  const bool started = isTail && chain->ahead < kChainDepth && StartReadAheadLocked(next, chain);
  if (entry != nullptr) {
    entry->extended = started;
    // Kept, so that the chain can grow from here once its player has taken a batch.
    if (!started) entry->next = std::move(next);
  }
}

FetchEngine::HandOverResult FetchEngine::HandOverLocked(const std::shared_ptr<FetchJob>& waiter,
                                                        std::unique_ptr<Batch> batch,
                                                        const Status& status,
                                                        const std::shared_ptr<Chain>& chain,
                                                        std::unique_ptr<Batch>* unused) {
  const bool reusable = status.ok() && batch && Reusable(waiter->plan(), *batch);
  if (reusable) {
    ++statistics_.readAheadsUsed;
    std::swap(waiter->batch, batch);
  }
  // The storage left over becomes a spare, or is freed by the caller after the lock.
  if (batch && spareBatches_.size() < kMaxSpareBatches) {
    spareBatches_.push_back(std::move(batch));
  } else {
    *unused = std::move(batch);
  }
  if (reusable) {
    if (!waiter->cancelled()) GrowChainLocked(chain);
    return HandOverResult::kAnswered;
  }
  if (stopping_) return HandOverResult::kClosed;
  EnqueueLocked(waiter);
  return HandOverResult::kQueued;
}

void FetchEngine::GrowChainLocked(const std::shared_ptr<Chain>& chain) {
  const std::shared_ptr<ReadAhead> tail = chain->tail.lock();
  // The chain stopped at its depth: a batch was taken, so it may grow by one. With no room
  // now, the plan stays for the next batch taken.
  if (!tail || tail->extended || !tail->next || chain->ahead >= kChainDepth) return;
  if (StartReadAheadLocked(*tail->next, chain)) {
    tail->extended = true;
    tail->next.reset();
  }
}

void FetchEngine::CompleteHandedOver(const std::shared_ptr<FetchJob>& waiter,
                                     HandOverResult result) {
  if (result == HandOverResult::kAnswered) {
    Finish(waiter, Status::Ok());
  } else if (result == HandOverResult::kClosed) {
    Finish(waiter, Status::WrongState("the store was closed before the fetch ran"));
  }
}

void FetchEngine::Finish(const std::shared_ptr<FetchJob>& job, const Status& status) {
  job->target().Complete(*job, status);
}

void FetchEngine::MoveExpiredLocked(Clock::TimePoint now) {
  auto expired = std::stable_partition(parked_.begin(), parked_.end(),
                                       [now](const auto& job) { return job->deadline > now; });
  for (auto it = expired; it != parked_.end(); ++it) {
    (*it)->finalAttempt = true;
    queue_.push_back(std::move(*it));
  }
  parked_.erase(expired, parked_.end());
}

void FetchEngine::Work() {
  std::unique_ptr<ReadSession> session;
  bool started = false;
  while (true) {
    std::shared_ptr<FetchJob> job;
    uint64_t sequence = 0;
    {
      MutexLock lock(mutex_);
      if (!started) {
        started = true;
        --starting_;
      }
      while (true) {
        if (stopping_) return;
        MoveExpiredLocked(clock_.Now());
        if (!queue_.empty()) {
          job = std::move(queue_.front());
          queue_.pop_front();
          sequence = dataSequence_;
          break;
        }
        ++waiting_;
        if (parked_.empty()) {
          const bool woken = clock_.WaitUntil(wake_, lock, clock_.Now() + kIdleWorkerLife);
          if (!woken && RetireLocked()) {
            --waiting_;
            // Nothing of the engine is touched once retiring_ drops: the session goes first.
            session.reset();
            --retiring_;
            retired_.NotifyAll();
            return;
          }
        } else {
          auto earliest = std::min_element(
              parked_.begin(), parked_.end(),
              [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
          clock_.WaitUntil(wake_, lock, (*earliest)->deadline);
        }
        --waiting_;
      }
    }
    if (job->cancelled()) {
      job->target().Complete(*job, Status::Ok());  // hands its batch storage back
      continue;
    }
    if (!session) {
      const Status opened = backend_.OpenReadSession(&session);
      if (!opened.ok()) {
        session.reset();
        Finish(job, opened);
        continue;
      }
    }
    // A connection that failed is not trusted again: the next fetch opens a new one.
    if (!Run(job, *session, sequence)) session.reset();
  }
}

bool FetchEngine::Run(const std::shared_ptr<FetchJob>& job, ReadSession& session, uint64_t sequence,
                      bool readAhead) {
  const FetchPlan& plan = job->plan();
  Batch& batch = *job->batch;
  bool exhausted = true;
  Status filled;
  {
    // The look ahead and the batch read one state of the store, in one read transaction.
    std::optional<SharedRead> read;
    if (readAhead && !plan.probe.sql.empty() && !job->finalAttempt && !job->waiting) {
      read.emplace(session);
      Extend(*job, session);
    }
    filled = FillBatch(session, *job, &batch, &exhausted);
  }

  if (!filled.ok()) {
    Finish(job, filled);
    return filled.code() != StatusCode::kStoreFailure;
  }
  if (job->cancelled()) {
    job->target().Complete(*job, Status::Ok());
    return true;
  }
  if (batch.records.empty() && plan.minTransferTimeoutMs > 0 && !job->finalAttempt) {
    const Clock::TimePoint now = clock_.Now();
    if (!job->waiting) {
      job->waiting = true;
      job->deadline = now + std::chrono::milliseconds(plan.minTransferTimeoutMs);
    }
    int64_t newest = 0;
    if (now < job->deadline && session.NewestSampleId(&newest).ok() &&
        NewRowsCouldMatch(plan, newest, StoreTimeNow())) {
      Park(job, sequence);
      return true;
    }
  }
  batch.status = BatchStatus(plan.kind, batch.records.size(), exhausted);
  Finish(job, Status::Ok());
  return true;
}

void FetchEngine::Park(const std::shared_ptr<FetchJob>& job, uint64_t sequence) {
  MutexLock lock(mutex_);
  // Rows that arrived while the select ran would not wake a parked job: run it again now.
  if (sequence != dataSequence_) {
    EnqueueLocked(job);
  } else {
    parked_.push_back(job);
    // A waiting worker must learn of the new deadline.
    wake_.NotifyOne();
  }
}

bool FetchEngine::RunUnstartedOnCaller(const std::shared_ptr<FetchJob>& job) {
  std::shared_ptr<FetchJob> target;
  uint64_t sequence = 0;
  {
    MutexLock lock(mutex_);
    if (stopping_ || job->cancelled()) return false;
    target = job;
    if (auto attached = attached_.find(job.get()); attached != attached_.end()) {
      target = attached->second.lock();
      if (!target) return false;
    }
    auto found = std::find(queue_.begin(), queue_.end(), target);
    if (found == queue_.end()) return false;
    queue_.erase(found);
    sequence = dataSequence_;
  }
  RunOnCaller(target, sequence, /*readAhead=*/true);
  return true;
}

void FetchEngine::RunOnCaller(const std::shared_ptr<FetchJob>& job, uint64_t sequence,
                              bool readAhead) {
  std::unique_ptr<ReadSession> session;
  {
    MutexLock lock(helperMutex_);
    if (!helperSessions_.empty()) {
      session = std::move(helperSessions_.back());
      helperSessions_.pop_back();
    }
  }
  if (!session) {
    const Status opened = backend_.OpenReadSession(&session);
    if (!opened.ok()) {
      Finish(job, opened);
      return;
    }
  }
  const bool healthy = Run(job, *session, sequence, readAhead);
  if (healthy) {
    MutexLock lock(helperMutex_);
    helperSessions_.push_back(std::move(session));
  }
}

Status FillBatch(ReadSession& session, const FetchJob& job, Batch* batch, bool* exhausted) {
  const FetchPlan& plan = job.plan();
  batch->Reset(plan.columns);
  *exhausted = true;
  Status copied;
  const Status selected = session.Select(plan.query, [&](const RowCursor& row) {
    if (job.cancelled()) return false;
    if (batch->records.size() >= plan.wanted ||
        (!batch->records.empty() && batch->blobBytes >= kBatchByteBudget)) {
      *exhausted = false;
      return false;
    }
    Record& record = batch->records.emplace_back();
    for (size_t c = 0; c < kIntegerColumnCount; ++c) {
      record.values[c] = row.Integer(c);
      // A missing value reads as 0: only a 0 needs the second look.
      if (record.values[c] == 0 && row.IsNull(c)) record.missing |= static_cast<uint8_t>(1u << c);
    }
    if (plan.withBlob) {
      if (row.IsNull(static_cast<size_t>(Column::kSampleData))) {
        record.missing |= static_cast<uint8_t>(1u << static_cast<size_t>(Column::kSampleData));
      } else {
        record.blobLength = row.BlobLength();
        record.blob = PooledBytes::Allocate(record.blobLength);
        batch->blobBytes += record.blobLength;
        copied = row.CopyBlob(record.blob.get());
        if (!copied.ok()) return false;
      }
    }
    return true;
  });
  return selected.ok() ? copied : selected;
}

}  // namespace Zel::DBI
