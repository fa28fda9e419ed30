// The workers that run fetches: each has its own read connection of the store; they take
// fetches from one queue, so that the players of one channel (whose fetches share a query) are
// read side by side. The workers grow with the fetches waiting for one, up to a limit (the core
// count): as many as the active players keep busy, and a lone player's read-ahead still finds
// workers of its own. A fetch that finds nothing and may wait for new rows is parked (it holds no
// worker) until new data arrives or its minTransferTimeout ends. A fetch onward or backward first
// looks up, from the indexes, where the batch after it starts, and starts the read-ahead of that
// batch, which does the same: a chain of up to three batches per player, read in parallel, which
// the player's next fetches take at once. That pays while cores are idle; once the players that
// fetch lately could keep every core busy with their read-aheads, a player's fetch on a store
// read in this process (SQLite) runs on its own thread instead, without a read-ahead: no
// hand-over between threads, and each sample is copied out of the store on the thread that then
// delivers it, while it is still in that core's cache. A server's store (PostgreSQL) keeps the
// read-aheads, which hide the waits for the server.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dbi/clock.h"
#include "dbi/fetch_job.h"
#include "dbi/mutex.h"
#include "dbi/sql_dialect.h"
#include "dbi/store_backend.h"

namespace Zel::DBI {

class FetchEngine {
 public:
  // Starts `minWorkers` threads over `backend` (which, like `clock`, outlives the engine); more
  // are started while fetches wait for a worker, up to `maxWorkers`. The waits for new rows and
  // the idle time after which an extra worker ends keep to `clock`.
  FetchEngine(StoreBackend& backend, Clock& clock, size_t minWorkers, size_t maxWorkers);
  // Stops the workers; fetches not yet answered are completed with a failure.
  ~FetchEngine();
  FetchEngine(const FetchEngine&) = delete;
  FetchEngine& operator=(const FetchEngine&) = delete;

  // Runs a fetch (any thread): answered from a read-ahead of its plan when there is one, else
  // queued for the workers or, while the players keep the cores busy, run before it returns.
  void Submit(std::shared_ptr<FetchJob> job);
  // Rows were appended to the store: parked fetches run again.
  void NotifyNewData();

  // A caller is about to wait for `job`: when no worker has started the job, or the read-ahead
  // it waits for, yet, the caller runs it itself on a connection of its own rather than wait
  // for a worker to be scheduled. True when it ran something.
  bool RunUnstartedOnCaller(const std::shared_ptr<FetchJob>& job);

  // Counts of read-aheads started and of fetches they answered, for diagnostics and tests.
  struct Statistics {
    uint64_t readAheadsStarted = 0;
    uint64_t readAheadsUsed = 0;
    uint64_t readAheadsDropped = 0;  // stale ones dropped for new ones
    uint64_t workers = 0;            // threads started so far
    uint64_t runOnCaller = 0;  // fetches their caller ran while the players kept the cores busy
  };
  Statistics statistics();

 private:
  class ReadAhead;
  struct Chain;

  void EnqueueLocked(std::shared_ptr<FetchJob> job) ZEL_REQUIRES(mutex_);
  // Wakes a waiting worker for each queued fetch, starting workers where none waits.
  void WakeWorkersLocked() ZEL_REQUIRES(mutex_);
  void StartWorkerLocked() ZEL_REQUIRES(mutex_);
  // A worker that has been idle: true when it may end (it is beyond the first workers and
  // nothing waits); it is then detached and counted in retiring_ until it has left.
  bool RetireLocked() ZEL_REQUIRES(mutex_);
  void Work();
  // Runs one attempt of `job`: answers it or parks it; `readAhead`: with the look ahead and the
  // read-ahead of the batch after it. False when the session failed.
  bool Run(const std::shared_ptr<FetchJob>& job, ReadSession& session, uint64_t sequence,
           bool readAhead = true);
  // Runs `job` (taken off the queue, or never queued) on the calling thread, on one of the
  // helpers' connections.
  void RunOnCaller(const std::shared_ptr<FetchJob>& job, uint64_t sequence, bool readAhead);
  // Counts the calling thread among the players that fetch lately; whether the fetch it submits
  // is to run on it: when those players, each reading ahead on several workers, would keep
  // every core busy.
  bool CallerRunsLocked(const FetchJob& job) ZEL_REQUIRES(mutex_);
  // Finds where the batch after `job`'s starts and reads it ahead, as deep as the chain allows.
  void Extend(FetchJob& job, ReadSession& session);
  void Park(const std::shared_ptr<FetchJob>& job, uint64_t sequence);
  void MoveExpiredLocked(Clock::TimePoint now) ZEL_REQUIRES(mutex_);
  // Answers `job`.
  void Finish(const std::shared_ptr<FetchJob>& job, const Status& status);
  // Starts reading `plan` ahead (taking it); false, `plan` left as it was, when the read-aheads
  // are at their limit.
  bool StartReadAheadLocked(FetchPlan& plan, const std::shared_ptr<Chain>& chain)
      ZEL_REQUIRES(mutex_);
  // Whether a read-ahead could start now, dropping a stale one for it.
  bool RoomForReadAhead();
  bool MakeRoomForReadAheadLocked() ZEL_REQUIRES(mutex_);
  void ReadAheadDone(ReadAhead& entry, FetchJob& job, const Status& status);
  // What HandOverLocked did with the fetch that waited for a read-ahead.
  enum class HandOverResult {
    kAnswered,  // it has the read-ahead's batch: to be completed
    kQueued,    // the batch was of no use: it runs itself
    kClosed,    // the engine is stopping: to be completed with a failure
  };
  // Gives `waiter` the read-ahead's `batch` when it is of use, in one hold of the lock with the
  // spare batch and the growth of the chain; storage to be freed goes to *unused. Whoever
  // called completes the waiter after the lock (CompleteHandedOver).
  HandOverResult HandOverLocked(const std::shared_ptr<FetchJob>& waiter,
                                std::unique_ptr<Batch> batch, const Status& status,
                                const std::shared_ptr<Chain>& chain, std::unique_ptr<Batch>* unused)
      ZEL_REQUIRES(mutex_);
  void CompleteHandedOver(const std::shared_ptr<FetchJob>& waiter, HandOverResult result);
  // Lets `chain` grow by one read-ahead when it stopped at its depth.
  void GrowChainLocked(const std::shared_ptr<Chain>& chain) ZEL_REQUIRES(mutex_);

  StoreBackend& backend_;
  Clock& clock_;
  const size_t minWorkers_;
  const size_t maxWorkers_;
  Mutex mutex_;
  CondVar wake_;                                             // workers wait here
  std::vector<std::thread> threads_ ZEL_GUARDED_BY(mutex_);  // running workers
  size_t retiring_ ZEL_GUARDED_BY(mutex_) = 0;               // detached workers on their way out
  CondVar retired_;                                          // a retiring worker has left
  std::deque<std::shared_ptr<FetchJob>> queue_ ZEL_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<FetchJob>> parked_ ZEL_GUARDED_BY(mutex_);
  size_t waiting_ ZEL_GUARDED_BY(mutex_) = 0;   // workers in wake_.Wait
  size_t starting_ ZEL_GUARDED_BY(mutex_) = 0;  // workers started, not yet at the queue
  std::unordered_map<std::string, std::shared_ptr<ReadAhead>> readAheads_ ZEL_GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<Batch>> spareBatches_ ZEL_GUARDED_BY(mutex_);
  // Fetches answered by a read-ahead still running: the fetch -> the read-ahead's job.
  std::unordered_map<const FetchJob*, std::weak_ptr<FetchJob>> attached_ ZEL_GUARDED_BY(mutex_);
  // Connections for callers that help; each used by one caller at a time.
  Mutex helperMutex_;
  std::vector<std::unique_ptr<ReadSession>> helperSessions_ ZEL_GUARDED_BY(helperMutex_);
  Statistics statistics_ ZEL_GUARDED_BY(mutex_);
  uint64_t dataSequence_ ZEL_GUARDED_BY(mutex_) = 0;
  // The threads that submitted fetches lately (a player's fetches come from its own thread),
  // with the time of the last one; pruned every so often.
  std::unordered_map<std::thread::id, Clock::TimePoint> callers_ ZEL_GUARDED_BY(mutex_);
  Clock::TimePoint callersPruned_ ZEL_GUARDED_BY(mutex_);
  size_t runningOnCallers_ ZEL_GUARDED_BY(mutex_) = 0;  // fetches being run by their callers
  bool stopping_ ZEL_GUARDED_BY(mutex_) = false;
};

// Runs the select of `job`'s plan into `batch`; *exhausted true when no match lies past the
// batch. Stops early, delivering nothing useful, when `job` is cancelled.
Status FillBatch(ReadSession& session, const FetchJob& job, Batch* batch, bool* exhausted);

}  // namespace Zel::DBI
