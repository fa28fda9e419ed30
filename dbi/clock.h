// The clock that the store's time-outs keep to: the time now, and a wait on a condition
// variable that ends at a deadline of that time. Stores run on the steady clock; a test gives
// its stores a clock it drives (dbi/manual_clock.h), so that a time-out ends when the test says
// its time has passed instead of after that much real time.
#pragma once

#include <chrono>
#include <memory>

#include "dbi/mutex.h"

namespace Zel::DBI {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // Waits on `condition` (its caller holding `lock`, released while it sleeps) until it is
  // notified or this clock reaches `deadline`. False when the deadline has passed; like any
  // condition variable's wait it may return true without a notification, so callers look again.
  virtual bool WaitUntil(CondVar& condition, MutexLock& lock, TimePoint deadline) = 0;
};

// The steady clock, one object for the process.
std::shared_ptr<Clock> SteadyClock();

}  // namespace Zel::DBI
