// A clock that a test drives: its time moves on when the test advances it (and, when made to
// run, with the steady clock as well). A wait whose deadline an advance reaches wakes at once,
// so a test of a time-out takes no more real time than the work around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dbi/clock.h"
#include "dbi/mutex.h"

namespace Zel::DBI {

class ManualClock final : public Clock {
 public:
  // kStill: time moves only by Advance. kRunning: it also runs with the steady clock, for
  // tests that need time to pass but want to skip a long wait now and then.
  enum class Flow { kStill, kRunning };

  explicit ManualClock(Flow flow = Flow::kStill);

  TimePoint Now() override;
  bool WaitUntil(CondVar& condition, MutexLock& lock, TimePoint deadline) override;

  // Moves the time on by `step`; every wait whose deadline that reaches ends. It takes the lock
  // of each wait it ends (to notify it with no gap a waiter could miss), so its caller holds
  // none of the locks that waits on this clock are made under. (On a running clock a wait that
  // the step brings nearer without reaching keeps its end in steady time.)
  void Advance(std::chrono::nanoseconds step);

  // The waits begun so far (a count that only grows).
  uint64_t waitsBegun();
  // Blocks until a thread waits for `deadline`, in a wait begun after the first `after` waits:
  // the point at which the code under test has done its work and sleeps until that time. False
  // when `patience` of real time passed first.
  bool AwaitWaiter(TimePoint deadline, uint64_t after, std::chrono::milliseconds patience);

 private:
  struct Waiter {
    CondVar* condition;
    std::mutex* lock;  // the caller's, held while it looks at the time and until it sleeps
    TimePoint deadline;
    uint64_t number;      // its place among the waits begun
    bool ending = false;  // an advance is about to notify it: it stays until then
  };

  TimePoint NowLocked() ZEL_REQUIRES(mutex_);
  Waiter* FindLocked(uint64_t number) ZEL_REQUIRES(mutex_);

  const Flow flow_;
  const std::chrono::steady_clock::time_point start_;
  Mutex mutex_;  // taken after a waiter's own lock, never before it
  CondVar waitsChanged_;
  std::chrono::nanoseconds advanced_ ZEL_GUARDED_BY(mutex_){0};
  std::vector<Waiter> waiters_ ZEL_GUARDED_BY(mutex_);
  uint64_t waitsBegun_ ZEL_GUARDED_BY(mutex_) = 0;
};

}  // namespace Zel::DBI
