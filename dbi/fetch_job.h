// One asynchronous fetch: the plan, whom it answers (a packet, or the read-ahead of the batch a
// packet will ask for next), and the worker's state while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "dbi/batch.h"
#include "dbi/fetch_plan.h"
#include "dbi/status.h"

namespace Zel::DBI {

class FetchJob;

// Receives the outcome of fetch jobs.
class FetchTarget {
 public:
  // The job has finished with `status` (its batch filled when ok). Called by a worker, or by
  // the engine when it hands a read-ahead batch over, never under the engine's lock.
  virtual void Complete(FetchJob& job, const Status& status) = 0;
  // The job's data set went away: the fetch is given up.
  virtual void Abandon(const FetchJob* job) = 0;

 protected:
  ~FetchTarget() = default;
};

class FetchJob {
 public:
  FetchJob(std::shared_ptr<FetchTarget> target, FetchPlan plan, std::unique_ptr<Batch> storage,
           bool readAhead = false)
      : batch(std::move(storage)),
        target_(std::move(target)),
        plan_(std::move(plan)),
        readAhead_(readAhead) {}

  const FetchPlan& plan() const { return plan_; }
  // A read-ahead of the batch a fetch will ask for, not a fetch that was asked for.
  bool readAhead() const { return readAhead_; }
  FetchTarget& target() const { return *target_; }

  // Any thread: the fetch is given up; the worker stops at its next row and delivers nothing.
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Owned by the worker that runs the job (one at a time), or by the engine while it hands a
  // read-ahead batch over.
  std::unique_ptr<Batch> batch;
  bool waiting = false;                            // a deadline for new rows has been set
  bool finalAttempt = false;                       // the deadline has passed: answer now
  std::chrono::steady_clock::time_point deadline;  // end of the wait for new rows

 private:
  std::shared_ptr<FetchTarget> target_;
  const FetchPlan plan_;
  const bool readAhead_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace Zel::DBI
