// The steady clock of the stores.
#include "dbi/clock.h"

#include "platform/no_destructor.h"

namespace Zel::DBI {
namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(CondVar& condition, MutexLock& lock, TimePoint deadline) override {
    return condition.WaitUntil(lock, deadline);
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  // Never destroyed: stores that outlive static destruction (a leaked handle) still use it.
  static Platform::NoDestructor<std::shared_ptr<Clock>> clock(std::make_shared<Steady>());
  return clock.get();
}

}  // namespace Zel::DBI
