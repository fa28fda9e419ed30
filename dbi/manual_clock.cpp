// The test clock's time, its waits and its advance.
//
// A waiter holds its own lock from its look at the time until its condition variable takes
// the lock from it, and an advance notifies under that same lock: so a waiter either sees the
// new time or is asleep when the notification comes. A still clock's waiters sleep without a
// time-out, a running clock's until the deadline in steady time, and neither loops inside a
// wait: a notification that a timed wait took as it timed out would be lost to a loop, while
// the caller, told the deadline passed or that it was woken, looks at its state again.
#include "dbi/manual_clock.h"

#include <algorithm>

namespace Zel::DBI {

ManualClock::ManualClock(Flow flow) : flow_(flow), start_(std::chrono::steady_clock::now()) {}

Clock::TimePoint ManualClock::NowLocked() {
  const TimePoint base = flow_ == Flow::kRunning ? std::chrono::steady_clock::now() : start_;
  return base + advanced_;
}

ManualClock::Waiter* ManualClock::FindLocked(uint64_t number) {
  auto found = std::find_if(waiters_.begin(), waiters_.end(),
                            [number](const Waiter& waiter) { return waiter.number == number; });
  return found == waiters_.end() ? nullptr : &*found;
}

Clock::TimePoint ManualClock::Now() {
  MutexLock own(mutex_);
  return NowLocked();
}

bool ManualClock::WaitUntil(CondVar& condition, MutexLock& lock, TimePoint deadline) {
  uint64_t number = 0;
  std::chrono::steady_clock::time_point steadyDeadline;
  {
    MutexLock own(mutex_);
    if (NowLocked() >= deadline) return false;
    number = ++waitsBegun_;
    waiters_.push_back(Waiter{&condition, lock.unique().mutex(), deadline, number});
    steadyDeadline = deadline - advanced_;
  }
  waitsChanged_.NotifyAll();
  if (flow_ == Flow::kRunning) {
    condition.WaitUntil(lock, steadyDeadline);
  } else {
    condition.Wait(lock);
  }
  while (true) {
    MutexLock own(mutex_);
    Waiter* self = FindLocked(number);
    if (!self->ending) {
      const bool reached = NowLocked() >= deadline;
      waiters_.erase(waiters_.begin() + (self - waiters_.data()));
      return !reached;
    }
    // An advance is on its way to this waiter's lock; let it in, and go once it has been.
    own.unique().unlock();
    condition.Wait(lock);
    own.unique().lock();
  }
}

void ManualClock::Advance(std::chrono::nanoseconds step) {
  struct Due {
    CondVar* condition;
    std::mutex* lock;
    uint64_t number;
  };
  std::vector<Due> due;
  {
    MutexLock own(mutex_);
    advanced_ += step;
    const TimePoint now = NowLocked();
    for (Waiter& waiter : waiters_) {
      if (waiter.deadline > now || waiter.ending) continue;
      waiter.ending = true;
      due.push_back(Due{waiter.condition, waiter.lock, waiter.number});
    }
  }
  // A waiter marked ending stays registered until this has notified it, so its lock and
  // condition variable are alive here.
  for (const Due& waiter : due) {
    std::lock_guard<std::mutex> held(*waiter.lock);
    {
      MutexLock own(mutex_);
      FindLocked(waiter.number)->ending = false;
    }
    waiter.condition->NotifyAll();
  }
}

uint64_t ManualClock::waitsBegun() {
  MutexLock own(mutex_);
  return waitsBegun_;
}

bool ManualClock::AwaitWaiter(TimePoint deadline, uint64_t after,
                              std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  MutexLock own(mutex_);
  while (true) {
    if (std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& waiter) {
          return waiter.deadline == deadline && waiter.number > after;
        })) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    waitsChanged_.WaitUntil(own, giveUp);
  }
}

}  // namespace Zel::DBI
