// One asynchronous fetch: the plan, the packet it fills, and the worker's state while it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "dbi/batch.h"
#include "dbi/fetch_plan.h"

namespace Zel::DBI {

class PacketCore;

class FetchJob {
 public:
  FetchJob(std::shared_ptr<PacketCore> packet, uint64_t generation, FetchPlan plan,
           std::unique_ptr<Batch> storage)
      : batch(std::move(storage)),
        packet_(std::move(packet)),
        generation_(generation),
        plan_(std::move(plan)) {}

  const FetchPlan& plan() const { return plan_; }
  PacketCore& packet() const { return *packet_; }
  uint64_t generation() const { return generation_; }

  // Any thread: the fetch is given up; the worker stops at its next row and delivers nothing.
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Owned by the worker that runs the job (one at a time).
  std::unique_ptr<Batch> batch;
  bool waiting = false;                            // a deadline for new rows has been set
  bool finalAttempt = false;                       // the deadline has passed: answer now
  std::chrono::steady_clock::time_point deadline;  // end of the wait for new rows

 private:
  std::shared_ptr<PacketCore> packet_;
  const uint64_t generation_;
  const FetchPlan plan_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace Zel::DBI
