// When to try a lost connection again: at once the first time, then after 50 ms, doubling up to
// 2 s between attempts, so that a server that is down is not hammered and one that comes back
// is found again within two seconds.
#pragma once

#include <algorithm>
#include <chrono>

namespace Zel::DBI::Postgres {

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{50};
  static constexpr std::chrono::milliseconds kLongestDelay{2000};

  // Whether an attempt may be made at `now`.
  bool Due(Clock::time_point now) const { return now >= next_; }
  // An attempt at `now` failed: the next one waits longer.
  void Failed(Clock::time_point now) {
    next_ = now + delay_;
    delay_ = std::min(delay_ * 2, kLongestDelay);
  }
  // An attempt succeeded: after the next loss, try at once again.
  void Succeeded() {
    next_ = Clock::time_point{};
    delay_ = kFirstDelay;
  }

 private:
  Clock::time_point next_{};
  std::chrono::milliseconds delay_ = kFirstDelay;
};

}  // namespace Zel::DBI::Postgres
