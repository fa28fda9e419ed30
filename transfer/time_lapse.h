// The clock of a time-lapse transfer: which recording time the next key frame must reach.
#pragma once

#include <cstdint>

#include "foundation/orlib_date_time.h"

namespace Zel {

// A gap in the recording longer than this beyond the expected time restarts the count.
inline constexpr int64_t kTimeLapseGapMilliseconds = 5000;

// Where a time-lapse transfer stands: the streamer's transferTime, transferBaseTime and
// transferSteps.
struct TimeLapseClock {
  Orlib::TOrlibDateTime time;      // the time the next key frame must reach
  Orlib::TOrlibDateTime baseTime;  // the time the steps count from
  uint32_t steps = 0;              // steps taken since baseTime
};

// Moves the clock on after a key frame recorded at `recordTime` was taken: when that frame lies
// more than kTimeLapseGapMilliseconds beyond clock.time, the count restarts at it; then the
// next target is baseTime + steps x intervalSeconds seconds, with baseTime's upper 16 bits.
// Throws EOrlibDateTime (the overflow or underflow error of SetUTCMilliseconds) when a time
// leaves the date range; the clock is then unchanged.
void AdvanceTimeLapse(TimeLapseClock& clock, Orlib::TOrlibDateTime recordTime,
                      uint32_t intervalSeconds);

}  // namespace Zel
