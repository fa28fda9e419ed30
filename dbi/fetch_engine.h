// The workers that run fetches: each has its own read connection of the store. A fetch that
// finds nothing and may wait for new rows is parked (it holds no worker) until new data arrives
// or its minTransferTimeout ends.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "dbi/fetch_job.h"
#include "dbi/mutex.h"
#include "dbi/store_backend.h"

namespace Zel::DBI {

class FetchEngine {
 public:
  // Starts `workers` threads over `backend`, which outlives the engine.
  FetchEngine(StoreBackend& backend, size_t workers);
  // Stops the workers; fetches not yet answered are completed with a failure.
  ~FetchEngine();
  FetchEngine(const FetchEngine&) = delete;
  FetchEngine& operator=(const FetchEngine&) = delete;

  // Queues a fetch (any thread).
  void Submit(std::shared_ptr<FetchJob> job);
  // Rows were appended to the store: parked fetches run again.
  void NotifyNewData();

 private:
  void Work();
  // Runs one attempt of `job`: answers it or parks it. False when the session failed.
  bool Run(const std::shared_ptr<FetchJob>& job, ReadSession& session, uint64_t sequence);
  void Park(const std::shared_ptr<FetchJob>& job, uint64_t sequence);
  void MoveExpiredLocked(std::chrono::steady_clock::time_point now) ZEL_REQUIRES(mutex_);

  StoreBackend& backend_;
  Mutex mutex_;
  CondVar wake_;
  std::deque<std::shared_ptr<FetchJob>> queue_ ZEL_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<FetchJob>> parked_ ZEL_GUARDED_BY(mutex_);
  uint64_t dataSequence_ ZEL_GUARDED_BY(mutex_) = 0;
  bool stopping_ ZEL_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;
};

// Runs the select of `plan` into `batch`; *exhausted true when no match lies past the batch.
// Stops early, delivering nothing useful, when `job` is cancelled.
Status FillBatch(ReadSession& session, const FetchJob& job, Batch* batch, bool* exhausted);

}  // namespace Zel::DBI
