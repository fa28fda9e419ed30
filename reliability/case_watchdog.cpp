// The case time limit.
#include "reliability/case_watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace Zel::Reliability {

CaseWatchdog::CaseWatchdog(std::string name, std::chrono::seconds limit) {
  thread_ = std::thread([this, name = std::move(name), limit] {
    std::unique_lock lock(mutex_);
    // The predicate covers a spurious wake-up and a done_ set before this wait began; false means
    // the limit ran out.
    if (finished_.wait_for(lock, limit, [this] { return done_; })) return;
    std::fprintf(stderr, "\nFAILED: %s did not finish within %lld s (a call or a wait hung)\n",
                 name.c_str(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  });
}

CaseWatchdog::~CaseWatchdog() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  finished_.notify_all();
  // The thread uses mutex_ and finished_, so it must have ended before the members are destroyed.
  thread_.join();
}

}  // namespace Zel::Reliability
