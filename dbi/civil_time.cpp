// Civil-date arithmetic for the store's millisecond time values (proleptic Gregorian, UTC).
#include "dbi/civil_time.h"

#include <chrono>
#include <cstdio>

namespace Zel::DBI {
namespace {

// Days from 1970-01-01 to y-m-d (the well-known era-based algorithm, exact for all years).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February are counted with the year before, so the year begins in March and a leap
  // day falls at its end.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are shifted first to round down: -1 becomes
  // -400 / 400, era -1, instead of era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: the fraction yields 0 for March, 31 for April and 61 for May, to which the
  // day of the month is added.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same eras and March-based years.
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing. On the last day of an era, 146096, this gives 145999
  // / 365 = 399, where the plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Months 10 and 11 of the March-based year are January and February, which is why the year goes
  // up by one for them below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

constexpr int64_t kMsPerDay = 86400000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysFrom1601To1970 = 134774;

}  // namespace

// So 1900 is not a leap year but 2000 is.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Returning 0 keeps a bad month from indexing outside the table, and no day can then be valid.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

std::optional<uint64_t> ToStoreTime(const CivilTime& t) {
  // The month is checked before DaysInMonth is asked about the day.
  if (t.year < 1601 || t.month < 1 || t.month > 12) return std::nullopt;
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return std::nullopt;
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) return std::nullopt;
  if (t.second < 0 || t.second > 59 || t.millisecond < 0 || t.millisecond > 999) {
    return std::nullopt;
  }
  const int64_t days =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) +
      kDaysFrom1601To1970;
  // For 1601-01-02 00:00:01.005 this is 1 * 86400000 + 1000 + 5 = 86401005.
  const int64_t ms =
      days * kMsPerDay + ((t.hour * 60 + t.minute) * 60 + t.second) * 1000LL + t.millisecond;
  if (ms < 0 || static_cast<uint64_t>(ms) > kMaxStoreTime) return std::nullopt;
  return static_cast<uint64_t>(ms);
}

CivilTime FromStoreTime(uint64_t milliseconds) {
  // Bits outside kMaxStoreTime are cleared, so any input yields a date, whereas ToStoreTime
  // refuses values above the limit.
  const int64_t ms = static_cast<int64_t>(milliseconds & kMaxStoreTime);
  const int64_t days = ms / kMsPerDay;
  // The rest is peeled off from the smallest unit up: 3723004 gives 4 ms, 3 s, 2 min and 1 h.
  int64_t rest = ms % kMsPerDay;
  CivilTime t{};
  CivilFromDays(days - kDaysFrom1601To1970, &t.year, &t.month, &t.day);
  t.millisecond = static_cast<int>(rest % 1000);
  rest /= 1000;
  t.second = static_cast<int>(rest % 60);
  rest /= 60;
  t.minute = static_cast<int>(rest % 60);
  t.hour = static_cast<int>(rest / 60);
  return t;
}

std::string FormatStoreTime(uint64_t milliseconds) {
  const CivilTime t = FromStoreTime(milliseconds);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.millisecond);
  return text;
}

uint64_t StoreTimeNow() {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The system clock counts from 1970, so 134774 days, or 11644473600000 ms, are added to count
  // from 1601. It is a wall clock, so a later call can return a smaller value after the clock is
  // set back.
  return static_cast<uint64_t>(sinceEpoch.count() + kDaysFrom1601To1970 * kMsPerDay);
}

}  // namespace Zel::DBI
