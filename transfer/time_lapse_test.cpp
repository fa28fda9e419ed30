// Tests of the time-lapse clock: steps, the gap rule, the carried upper bits and the date range.
#include "transfer/time_lapse.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/orlib_exception.h"

namespace Zel {
namespace {

// Milliseconds counted from the start of 1601. The value fits in the lower 48 bits, so times built
// from it alone have zero upper bits.
constexpr uint64_t kBase = 13'354'272'000'000ULL;  // 2024-03-07 08:00:00 UTC
constexpr uint64_t kLast = Orlib::TOrlibDateTime::kMillisecondsMask;

Orlib::TOrlibDateTime Time(uint64_t value) { return Orlib::TOrlibDateTime{value}; }

TEST(TimeLapseClockTest, StepsFromTheBaseAndRestartsOnlyAfterMoreThanFiveSeconds) {
  struct Case {
    const char* name;
    TimeLapseClock clock;
    uint64_t record;
    uint32_t interval;
    TimeLapseClock expected;
  };
  // The two late cases fix the edge of the gap rule. With a target of kBase + 6000 the latest
  // expected time is kBase + 11000; a record exactly there keeps the count, so step 3 gives kBase
  // + 9000. One millisecond more makes the record the new base, and step 1 gives kBase + 11001 +
  // 3000 = kBase + 14001.
  const Case cases[] = {
      {"first step, record before the start",
       {Time(kBase), Time(kBase), 0},
       kBase - 700,
       3,
       {Time(kBase + 3000), Time(kBase), 1}},
      {"record on time",
       {Time(kBase + 3000), Time(kBase), 1},
       kBase + 3000,
       3,
       {Time(kBase + 6000), Time(kBase), 2}},
      {"record late by exactly five seconds",
       {Time(kBase + 6000), Time(kBase), 2},
       kBase + 11000,
       3,
       {Time(kBase + 9000), Time(kBase), 3}},
      {"record late by more than five seconds",
       {Time(kBase + 6000), Time(kBase), 2},
       kBase + 11001,
       3,
       {Time(kBase + 14001), Time(kBase + 11001), 1}},
      {"interval 0 stays at the base",
       {Time(kBase), Time(kBase), 4},
       kBase,
       0,
       {Time(kBase), Time(kBase), 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // AdvanceTimeLapse changes its argument, so each case works on a copy of its table entry.
    TimeLapseClock clock = c.clock;
    AdvanceTimeLapse(clock, Time(c.record), c.interval);
    EXPECT_EQ(clock.time.value, c.expected.time.value);
    EXPECT_EQ(clock.baseTime.value, c.expected.baseTime.value);
    EXPECT_EQ(clock.steps, c.expected.steps);
  }
}

TEST(TimeLapseClockTest, TheTargetCarriesTheUpperBitsOfTheBase) {
  const uint64_t baseBits = 0xABCDULL << 48;
  // Only baseTime has upper bits here, so finding them in the new target shows that they came from
  // the base and not from the old time.
  TimeLapseClock clock{Time(kBase), Time(baseBits | kBase), 0};
  AdvanceTimeLapse(clock, Time(kBase), 2);
  EXPECT_EQ(clock.time.value, baseBits | (kBase + 2000));

  // A restart takes the record's whole value as the new base.
  const uint64_t recordBits = 0x1234ULL << 48;
  // The target stood at kBase + 2000, so a record at kBase + 60000 is far past the five seconds
  // allowed and restarts the count.
  AdvanceTimeLapse(clock, Time(recordBits | (kBase + 60000)), 2);
  EXPECT_EQ(clock.baseTime.value, recordBits | (kBase + 60000));
  EXPECT_EQ(clock.time.value, recordBits | (kBase + 62000));
}

TEST(TimeLapseClockTest, LeavingTheDateRangeThrowsTheOverflowErrorAndChangesNothing) {
  struct Case {
    const char* name;
    TimeLapseClock clock;
    uint64_t record;
    uint32_t interval;
  };
  // Each case overflows at a different point. The first does so when 5000 is added to kLast - 100
  // for the gap test. The second passes that test at kLast - 1000, then aims at kLast - 6000 +
  // 7000. In the third, 0xFFFFFFFF steps times 0xFFFFFFFF seconds exceeds a signed 64-bit number.
  const Case cases[] = {
      {"gap test beyond the range", {Time(kLast - 100), Time(kLast - 1000), 1}, kLast - 50, 1},
      {"target beyond the range", {Time(kLast - 6000), Time(kLast - 6000), 0}, kLast - 6000, 7},
      {"step count times interval beyond 64 bits",
       {Time(kBase), Time(kBase), 0xFFFFFFFE},
       kBase,
       0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeLapseClock clock = c.clock;
    try {
      AdvanceTimeLapse(clock, Time(c.record), c.interval);
      ADD_FAILURE() << "no exception";
    } catch (const Orlib::EOrlibDateTime& failure) {
      EXPECT_STREQ(failure.what(), "SetUTCMilliseconds(): Internal milliseconds overflow.");
    }
    // The clock must equal the table entry even when the failure came after the step count had
    // been raised in the working copy.
    EXPECT_EQ(clock.time.value, c.clock.time.value);
    EXPECT_EQ(clock.baseTime.value, c.clock.baseTime.value);
    EXPECT_EQ(clock.steps, c.clock.steps);
  }
}

}  // namespace
}  // namespace Zel
