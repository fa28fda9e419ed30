// Conversion between calendar fields (UTC) and the store's time value: milliseconds since
// 1601-01-01 00:00:00 UTC, the low 48 bits of a picture's time stamp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Zel::DBI {

// The largest time value the store keeps (48 bits).
inline constexpr uint64_t kMaxStoreTime = 0xFFFFFFFFFFFFull;
// The last time the query language can name (its time texts have four-digit years):
// 9999-12-31 23:59:59.999 UTC. The recorder refuses later ones.
inline constexpr uint64_t kLastNameableTime = 265046774399999ull;

// Calendar fields of one UTC moment.
struct CivilTime {
  int year;         // 1601 and later
  int month;        // 1-12
  int day;          // 1 to the length of the month
  int hour;         // 0-23
  int minute;       // 0-59
  int second;       // 0-59
  int millisecond;  // 0-999
};

// True when y is a leap year of the Gregorian calendar.
bool IsLeapYear(int year);
// Days in a month of a year (month 1-12).
int DaysInMonth(int year, int month);

// Milliseconds since 1601 of valid fields; nothing when a field is out of its range or the
// moment lies before 1601 or beyond the 48-bit range.
std::optional<uint64_t> ToStoreTime(const CivilTime& time);

// The fields of a store time value (at most kMaxStoreTime).
CivilTime FromStoreTime(uint64_t milliseconds);

// "2021-03-04T05:06:07.089Z" for a store time value, as messages show times.
std::string FormatStoreTime(uint64_t milliseconds);

// The store time of the present moment, from the system clock.
uint64_t StoreTimeNow();

}  // namespace Zel::DBI
