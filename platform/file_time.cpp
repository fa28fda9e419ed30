// File time and calendar time conversions, the system clock and the performance counter.
#include <time.h>

#include "platform/calendar.h"
#include "platform/last_error.h"
#include "platform/time.h"

using namespace Zel::Platform::Internal;

namespace {

// Converts between 64-bit file times, counted in ticks of 100 nanoseconds since 1601-01-01, and
// calendar fields, and reads the system clocks. A file time is split into a day number and a time
// within the day, which the calendar helpers and plain division turn into fields; the reverse
// direction adds the same parts up. The wall clock functions shift Unix time to the 1601 epoch
// first.
constexpr std::uint64_t kTicksPerMillisecond = 10000;
constexpr std::uint64_t kTicksPerDay = 86400ull * 1000 * kTicksPerMillisecond;
// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t ToTicks(const FILETIME& fileTime) {
  return (static_cast<std::uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::uint64_t ticks = ToTicks(*fileTime);
  // The count must fit a signed 64-bit value, so the largest accepted one is 0x7FFFFFFFFFFFFFFF.
  if (ticks >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Day 0 is 1601-01-01; the Unix epoch, 116444736000000000 ticks, gives day 134774.
  const auto days = static_cast<std::int64_t>(ticks / kTicksPerDay);
  // Ticks below a whole millisecond are dropped here.
  const std::uint64_t msOfDay = (ticks % kTicksPerDay) / kTicksPerMillisecond;
  const CivilDate date = CivilFromDays(days);
  systemTime->wYear = static_cast<WORD>(date.year);
  systemTime->wMonth = static_cast<WORD>(date.month);
  systemTime->wDayOfWeek = static_cast<WORD>(DayOfWeek(days));
  systemTime->wDay = static_cast<WORD>(date.day);
  systemTime->wHour = static_cast<WORD>(msOfDay / 3600000);
  // For 08:05:09.042 msOfDay is 29109042; divided by 60000 that is 485 minutes, and 485 % 60
  // leaves 5.
  systemTime->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
  systemTime->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
  systemTime->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  // The null checks come first, so the validity checks can dereference the pointer.
  if (systemTime == nullptr || fileTime == nullptr || !IsValidDate(*systemTime) ||
      !IsValidTimeOfDay(*systemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::int64_t days = DaysFromCivil(systemTime->wYear, systemTime->wMonth, systemTime->wDay);
  const std::uint64_t ms =
      ((static_cast<std::uint64_t>(days) * 24 + systemTime->wHour) * 60 + systemTime->wMinute) *
          60000ull +
      systemTime->wSecond * 1000ull + systemTime->wMilliseconds;
  const std::uint64_t ticks = ms * kTicksPerMillisecond;
  fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* fileTime) {
  if (fileTime == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t ticks = kUnixEpochTicks +
                              static_cast<std::uint64_t>(now.tv_sec) * 10000000ull +
                              static_cast<std::uint64_t>(now.tv_nsec) / 100;
  fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

void GetSystemTime(SYSTEMTIME* systemTime) {
  if (systemTime == nullptr) return;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The result needs no check: both pointers are valid and present-day times are far below the
  // rejected range.
  FileTimeToSystemTime(&now, systemTime);
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Matches the counter below, which counts nanoseconds.
  frequency->QuadPart = 1000000000;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  if (counter == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  timespec now{};
  // The monotonic clock does not jump when the wall clock is set, so differences measure elapsed
  // time.
  clock_gettime(CLOCK_MONOTONIC, &now);
  counter->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return TRUE;
}
