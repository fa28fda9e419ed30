// The time-lapse clock: gap detection and the next target time.
#include "transfer/time_lapse.h"

#include <limits>

namespace Zel {

void AdvanceTimeLapse(TimeLapseClock& clock, Orlib::TOrlibDateTime recordTime,
                      uint32_t intervalSeconds) {
  TimeLapseClock next = clock;
  Orlib::TOrlibDateTime latestExpected = next.time;
  latestExpected.AddMilliseconds(kTimeLapseGapMilliseconds);
  if (recordTime.UTCMilliseconds() > latestExpected.UTCMilliseconds()) {
    next.baseTime = recordTime;
    next.steps = 0;
  }
  ++next.steps;

  next.time = next.baseTime;
  int64_t offset = 0;
  const bool tooFar = __builtin_mul_overflow(static_cast<int64_t>(next.steps),
                                             static_cast<int64_t>(intervalSeconds), &offset) ||
                      __builtin_mul_overflow(offset, int64_t{1000}, &offset);
  // An offset beyond 64 bits lies beyond the date range as well: report it as the overflow it
  // is.
  next.time.AddMilliseconds(tooFar ? std::numeric_limits<int64_t>::max() : offset);
  clock = next;
}

}  // namespace Zel
