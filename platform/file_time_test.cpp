// Tests of file time and calendar conversions, the clock and the performance counter.
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/time.h"

namespace {

// These tests drive the conversions from one table of tick counts and their calendar fields, used
// forwards and then backwards. The two helpers here pack a 64-bit count into a FILETIME and unpack
// it again, so that cases can be written as plain numbers. Further tests cover leap years,
// rejected input and the clocks, whose values are only compared with bounds because they change
// from run to run.
FILETIME MakeFileTime(std::uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::uint64_t Ticks(const FILETIME& fileTime) {
  return (static_cast<std::uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

struct CalendarCase {
  const char* name;
  std::uint64_t ticks;
  SYSTEMTIME expected;  // year, month, day of week (0 Sunday), day, hour, minute, second, ms
};

// Expected values computed independently with the proleptic Gregorian calendar.
const CalendarCase kCalendarCases[] = {
    {"first representable value", 0, {1601, 1, 1, 1, 0, 0, 0, 0}},
    {"leap day 1604", 997919999990000ull, {1604, 2, 0, 29, 23, 59, 59, 999}},
    {"1700 is no leap year", 31292352000000000ull, {1700, 3, 1, 1, 0, 0, 0, 0}},
    {"1900 is no leap year", 94405824000000000ull, {1900, 3, 4, 1, 0, 0, 0, 0}},
    {"Unix epoch", 116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
    {"leap day 2000", 125962560000000000ull, {2000, 2, 2, 29, 0, 0, 0, 0}},
    {"last millisecond of 2000", 126227807999990000ull, {2000, 12, 0, 31, 23, 59, 59, 999}},
    {"leap day 2024", 133536816000000000ull, {2024, 2, 4, 29, 12, 0, 0, 0}},
    {"2024-03-07 08:05:09.042", 133542723090420000ull, {2024, 3, 4, 7, 8, 5, 9, 42}},
    {"last millisecond of 9999", 2650467743999990000ull, {9999, 12, 5, 31, 23, 59, 59, 999}},
    {"largest 48-bit millisecond count",
     0xFFFFFFFFFFFFull * 10000,
     {10520, 8, 6, 3, 5, 31, 50, 655}},
    {"largest file time", 0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}},
};

// Compares field by field, so a failure names the field that differs.
void ExpectSameTime(const SYSTEMTIME& actual, const SYSTEMTIME& expected) {
  EXPECT_EQ(actual.wYear, expected.wYear);
  EXPECT_EQ(actual.wMonth, expected.wMonth);
  EXPECT_EQ(actual.wDayOfWeek, expected.wDayOfWeek);
  EXPECT_EQ(actual.wDay, expected.wDay);
  EXPECT_EQ(actual.wHour, expected.wHour);
  EXPECT_EQ(actual.wMinute, expected.wMinute);
  EXPECT_EQ(actual.wSecond, expected.wSecond);
  EXPECT_EQ(actual.wMilliseconds, expected.wMilliseconds);
}

// The row for 1604 shows the arithmetic: three years of 365 days, 31 days of January and 28 of
// February make day 1154, which is 29 February.
TEST(FileTimeToSystemTimeTest, ConvertsTheCalendarTable) {
  for (const CalendarCase& c : kCalendarCases) {
    SCOPED_TRACE(c.name);
    const FILETIME fileTime = MakeFileTime(c.ticks);
    SYSTEMTIME time{};
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &time));
    ExpectSameTime(time, c.expected);
  }
}

// Steps back one day from 1 March: 1700 and 1900 are divisible by 100 but not by 400 and end
// February on the 28th, while 2000 ends it on the 29th.
TEST(FileTimeToSystemTimeTest, DayBeforeMarchFirstFollowsTheLeapRule) {
  // One day in ticks: 86400 seconds of 10000000 ticks each.
  constexpr std::uint64_t kDay = 86400ull * 10000000;
  struct Case {
    std::uint64_t marchFirst;
    WORD expectedDay;
  } cases[] = {
      {31292352000000000ull, 28}, {94405824000000000ull, 28}, {125962560000000000ull + kDay, 29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marchFirst);
    const FILETIME fileTime = MakeFileTime(c.marchFirst - kDay);
    SYSTEMTIME time{};
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &time));
    EXPECT_EQ(time.wMonth, 2);
    EXPECT_EQ(time.wDay, c.expectedDay);
  }
}

TEST(FileTimeToSystemTimeTest, ValuesWithTheTopBitSetFail) {
  // The lowest and the highest value with the top bit set; the table's last row is the value just
  // below the lowest and must succeed.
  for (std::uint64_t ticks : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
    SCOPED_TRACE(ticks);
    const FILETIME fileTime = MakeFileTime(ticks);
    SYSTEMTIME time{};
    // Cleared first, so that a code left by an earlier failure cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&fileTime, &time));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  SYSTEMTIME time{};
  EXPECT_FALSE(FileTimeToSystemTime(nullptr, &time));
}

TEST(SystemTimeToFileTimeTest, InvertsTheConversionAtMillisecondPrecision) {
  for (const CalendarCase& c : kCalendarCases) {
    // This skips the table's last row, whose year is 30828.
    if (c.expected.wYear > 30827) continue;  // beyond the calendar fields' range
    SCOPED_TRACE(c.name);
    FILETIME fileTime{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.expected, &fileTime));
    // The calendar fields hold nothing finer than a millisecond, which is 10000 ticks. The rows
    // that get here are whole milliseconds already, so the rounding leaves them unchanged.
    EXPECT_EQ(Ticks(fileTime), c.ticks / 10000 * 10000);
  }
}

TEST(SystemTimeToFileTimeTest, InvalidDatesFail) {
  // In order: a year before 1601, 29 February in two common years, month 13, 31 April, hour 24,
  // minute 60 and millisecond 1000. Apart from the first, each row breaks one limit of an
  // otherwise good date and time.
  const SYSTEMTIME invalid[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0},   {1700, 2, 0, 29, 0, 0, 0, 0},
      {2024, 13, 0, 1, 0, 0, 0, 0},  {2024, 4, 0, 31, 0, 0, 0, 0},   {2024, 1, 0, 1, 24, 0, 0, 0},
      {2024, 1, 0, 1, 0, 60, 0, 0},  {2024, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const SYSTEMTIME& time : invalid) {
    SCOPED_TRACE(testing::Message() << time.wYear << "-" << time.wMonth << "-" << time.wDay);
    FILETIME fileTime{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&time, &fileTime));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(ClockTest, SystemTimeIsAfter2020AndCounterIsMonotonic) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // A wrong epoch offset, such as counting from 1970, would give a value far below this bound.
  EXPECT_GT(Ticks(now), 132223104000000000ull);  // 2020-01-01
  SYSTEMTIME time{};
  GetSystemTime(&time);
  EXPECT_GE(time.wYear, 2020);

  LARGE_INTEGER frequency{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // The frequency is fixed, as the counter is in nanoseconds.
  EXPECT_EQ(frequency.QuadPart, 1000000000);
  LARGE_INTEGER first{};
  LARGE_INTEGER second{};
  ASSERT_TRUE(QueryPerformanceCounter(&first));
  ASSERT_TRUE(QueryPerformanceCounter(&second));
  // Equality is allowed, because two quick reads may return the same value.
  EXPECT_GE(second.QuadPart, first.QuadPart);
  SetLastError(0);
  EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
