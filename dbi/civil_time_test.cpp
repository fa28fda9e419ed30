// Calendar arithmetic of store time values against independently computed moments.
#include "dbi/civil_time.h"

#include <gtest/gtest.h>

namespace Zel::DBI {
namespace {

// Checks the time conversion against fixed pairs in both directions, then its refusals, then an
// unbroken run of days. The fixed pairs catch an error that both directions share, which a mere
// round trip would hide, while the run of days catches a wrong month length or leap rule. Only the
// last test depends on the system clock.
struct Moment {
  CivilTime civil;
  uint64_t milliseconds;
};

TEST(CivilTime, KnownMomentsBothWays) {
  const Moment moments[] = {
      {{1601, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 1, 0, 0, 0, 0}, 11644473600000ull},
      {{2000, 2, 29, 23, 59, 59, 999}, 12596342399999ull},
      {{2021, 3, 4, 5, 6, 7, 89}, 13259307967089ull},
      {{9999, 12, 31, 23, 59, 59, 999}, 265046774399999ull},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.milliseconds);
    // An empty result compares unequal to the number, so a refused moment fails here without
    // throwing.
    EXPECT_EQ(ToStoreTime(moment.civil), moment.milliseconds);
    const CivilTime back = FromStoreTime(moment.milliseconds);
    EXPECT_EQ(back.year, moment.civil.year);
    EXPECT_EQ(back.month, moment.civil.month);
    EXPECT_EQ(back.day, moment.civil.day);
    EXPECT_EQ(back.hour, moment.civil.hour);
    EXPECT_EQ(back.minute, moment.civil.minute);
    EXPECT_EQ(back.second, moment.civil.second);
    EXPECT_EQ(back.millisecond, moment.civil.millisecond);
  }
}

// Each entry breaks one field and keeps the others valid, so an accepted entry points at a single
// check.
TEST(CivilTime, RejectsFieldsOutOfRange) {
  const CivilTime invalid[] = {
      {1600, 12, 31, 23, 59, 59, 999},  // before 1601
      {2021, 0, 1, 0, 0, 0, 0},        {2021, 13, 1, 0, 0, 0, 0},
      {2021, 2, 29, 0, 0, 0, 0},  // 2021 is no leap year
      {1900, 2, 29, 0, 0, 0, 0},  // nor is 1900
      {2021, 4, 31, 0, 0, 0, 0},       {2021, 1, 0, 0, 0, 0, 0},
      {2021, 1, 1, 24, 0, 0, 0},       {2021, 1, 1, 0, 60, 0, 0},
      {2021, 1, 1, 0, 0, 60, 0},       {2021, 1, 1, 0, 0, 0, 1000},
  };
  for (const CivilTime& time : invalid) {
    SCOPED_TRACE(std::to_string(time.year) + "/" + std::to_string(time.month) + "/" +
                 std::to_string(time.day));
    EXPECT_FALSE(ToStoreTime(time).has_value());
  }
  // A rule that refused every century year would pass the loop above; 2000 is divisible by 400 and
  // so keeps its leap day.
  EXPECT_TRUE(ToStoreTime({2000, 2, 29, 0, 0, 0, 0}).has_value());
}

TEST(CivilTime, EveryDayOfFourCenturiesRoundTrips) {
  // Consecutive days must map to consecutive day numbers across every month and leap rule.
  uint64_t expected = ToStoreTime({1601, 1, 1, 0, 0, 0, 0}).value();
  // 1601 to 2000 is one full Gregorian cycle: 400 * 365 + 97 leap days = 146097 days.
  for (int year = 1601; year < 2001; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= DaysInMonth(year, month); ++day) {
        const std::optional<uint64_t> ms = ToStoreTime({year, month, day, 0, 0, 0, 0});
        // Stops at the first wrong day, since the running total would make every later day fail
        // too.
        ASSERT_EQ(ms, expected) << year << "/" << month << "/" << day;
        expected += 86400000;
      }
    }
  }
}

TEST(CivilTime, NowIsAfter2020) {
  EXPECT_GT(StoreTimeNow(), ToStoreTime({2020, 1, 1, 0, 0, 0, 0}).value());
}

}  // namespace
}  // namespace Zel::DBI
