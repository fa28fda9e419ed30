// TOrlibDateTime, the UTC millisecond time of recorded samples, and its texts: the table-driven
// and the locale-driven formatter, the SQL time text, and the performance counter check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/time.h"

namespace Orlib {

// The mode word of SystemTimeToStr and DateTimeToText.
enum TOrlibDateTimeStrMode : uint32_t {
  dtsmDateAndTime = 0x0,       // date, separator and time
  dtsmDateOnly = 0x1,          // date only
  dtsmTimeOnly = 0x2,          // time only
  dtsmModeMask = 0xFF,         // the part that chooses date, time or both
  dtsmLongDate = 0x100,        // locale form: long date instead of the short one
  dtsmNoSeconds = 0x200,       // time as hours and minutes
  dtsmDayName = 0x400,         // locale form: the date as the abbreviated day name
  dtsmNoMilliseconds = 0x800,  // table form: time with seconds, without milliseconds
  dtsmDropZeroParts = 0x1000,  // table form: leave out zero milliseconds (and zero seconds)
  dtsmQuoted = 0x2000,         // table form: quote text before and after the result
  dtsmFromDateTime = 0x10000,  // set by DateTimeToText
};

// Capacity, in characters with the terminator, of a table-form result.
inline constexpr std::size_t kDateTimeTextCapacity = 64;

// The six texts that drive the table form of SystemTimeToStr.
struct DateTimeFormatTable {
  const char16_t* date;              // year, month, day
  const char16_t* timeMilliseconds;  // hour, minute, second, millisecond
  const char16_t* timeSeconds;       // hour, minute, second
  const char16_t* timeHoursMinutes;  // hour, minute
  const char16_t* separator;         // between date and time
  const char16_t* quote;             // before and after a quoted result
};

// The table of the component: "2024/03/07 08:05:09,042", quoted with '"'.
extern const DateTimeFormatTable WideSlashDateTimeFormat;

// One 64-bit word: bits 0 to 47 count milliseconds since 1601-01-01 00:00:00.000 UTC; bits 48
// to 63 are carried along unchanged and never interpreted. Copied as a whole word.
struct TOrlibDateTime {
  static constexpr uint64_t kMillisecondsMask = 0xFFFFFFFFFFFF;

  uint64_t value = 0;

  // Bits 0 to 47.
  uint64_t UTCMilliseconds() const { return value & kMillisecondsMask; }

  // Stores `ms` in bits 0 to 47, leaving bits 48 to 63. Throws EOrlibDateTime with
  // "SetUTCMilliseconds(): Internal milliseconds underflow. A year below 1601 is not
  // supported." for ms < 0 and "SetUTCMilliseconds(): Internal milliseconds overflow." for ms
  // above kMillisecondsMask; the value is unchanged then.
  void SetUTCMilliseconds(int64_t ms);

  // Moves the time by `ms` (either sign) through SetUTCMilliseconds, with its range errors
  // (a sum beyond the signed 64-bit range counts as out of range too).
  void AddMilliseconds(int64_t ms);
  void SubtractMilliseconds(int64_t ms);

  // The calendar date and time in UTC. Throws SystemException with the context
  // "Orlib::FileTimeToSystemTime" when the system cannot convert it.
  SYSTEMTIME ToSystemTime() const;

  // Table form: writes `time` into `buffer` as `mode` and `table` say (numbers unsigned and
  // zero-padded: year to four digits, milliseconds to three, the rest to two) and returns the
  // characters written without the terminator. A mode whose dtsmModeMask part is not 0, 1 or
  // 2 throws EOrlibDateTime with "Invalid value of TOrlibDateTimeStrMode & dtsmModeMask"
  // before anything is written.
  static std::size_t SystemTimeToStr(char16_t (&buffer)[kDateTimeTextCapacity],
                                     const SYSTEMTIME& time, uint32_t mode,
                                     const DateTimeFormatTable& table);

  // Locale form: writes the date and/or time of `time` in the user's default locale into the
  // narrow `buffer` of `capacity` characters and returns the characters written without the
  // terminator; 0 for a mode part above 2. Failures throw SystemException with the contexts
  // "TOrlibDateTime::SystemTimeToStr::GetDateFormat", "TOrlibDateTime::SystemTimeToStr" (the
  // blank) and "TOrlibDateTime::SystemTimeToStr::GetTimeFormat".
  static std::size_t SystemTimeToStr(char* buffer, std::size_t capacity, const SYSTEMTIME& time,
                                     uint32_t mode);
};
static_assert(sizeof(TOrlibDateTime) == 8);

// The value as text by the table form with WideSlashDateTimeFormat; `mode` loses bits 17 to 23
// and gains dtsmFromDateTime.
std::u16string DateTimeToText(TOrlibDateTime value, uint32_t mode);

// The quoted UTC text that SQL conditions use, 25 characters: "2024/03/07 08:05:09,042"
// with the double quotes.
std::u16string SqlTimeText(TOrlibDateTime value);

// Ticks per second of the high-resolution performance counter. Throws SystemException with
// the context "Orlib::GetOrlibTimerFrequency" when the system cannot tell; a frequency not
// above 0 is reported as "Result.QuadPart > 0" on the debugger output and returned.
int64_t GetOrlibTimerFrequency();

}  // namespace Orlib
