// The two forms of TOrlibDateTime::SystemTimeToStr: by a format table and by the user's locale.
#include <algorithm>

#include "foundation/checked_string.h"
#include "foundation/orlib_date_time.h"
#include "foundation/orlib_exception.h"

namespace Orlib {
namespace {

constexpr char kInvalidModeMessage[] = "Invalid value of TOrlibDateTimeStrMode & dtsmModeMask";
constexpr char kDateFormatContext[] = "TOrlibDateTime::SystemTimeToStr::GetDateFormat";
constexpr char kTimeFormatContext[] = "TOrlibDateTime::SystemTimeToStr::GetTimeFormat";
constexpr char kSeparatorContext[] = "TOrlibDateTime::SystemTimeToStr";
// The largest value an int can hold; the locale functions take their buffer size as int.
constexpr std::size_t kMaxLocaleCapacity = 0x7FFFFFFF;

struct WantedParts {
  bool date;
  bool time;
};

// The parts a mode asks for; false for both when its mode part is not 0, 1 or 2.
WantedParts PartsOf(uint32_t mode) {
  switch (mode & dtsmModeMask) {
    case dtsmDateAndTime:
      return {true, true};
    case dtsmDateOnly:
      return {true, false};
    case dtsmTimeOnly:
      return {false, true};
    default:
      return {false, false};
  }
}

// The bits have a fixed precedence: no seconds first, then dropping zero parts, then no
// milliseconds.
const char16_t* TimeFormatFor(const SYSTEMTIME& time, uint32_t mode,
                              const DateTimeFormatTable& table) {
  if (mode & dtsmNoSeconds) return table.timeHoursMinutes;
  // Zero seconds are dropped only together with zero milliseconds. 12:30:00,000 gives 12:30 and
  // 12:30:15,000 gives 12:30:15, but 12:30:00,250 falls through and keeps its seconds.
  if ((mode & dtsmDropZeroParts) && time.wMilliseconds == 0) {
    return time.wSecond == 0 ? table.timeHoursMinutes : table.timeSeconds;
  }
  if (mode & dtsmNoMilliseconds) return table.timeSeconds;
  return table.timeMilliseconds;
}

// Limiting the size before the cast keeps a huge capacity from turning into a negative int.
int LocaleCapacity(std::size_t remaining) {
  return static_cast<int>(std::min(remaining, kMaxLocaleCapacity));
}

}  // namespace

// Writes the pieces in order: quote, date, separator, time, quote. Each checked call moves
// `position` on and lowers `remaining`, or throws when its piece does not fit.
std::size_t TOrlibDateTime::SystemTimeToStr(char16_t (&buffer)[kDateTimeTextCapacity],
                                            const SYSTEMTIME& time, uint32_t mode,
                                            const DateTimeFormatTable& table) {
  const WantedParts parts = PartsOf(mode);
  // Checked before the buffer is touched, so a bad mode leaves the caller's text as it was.
  if (!parts.date && !parts.time) throw EOrlibDateTime(kInvalidModeMessage);

  char16_t* position = buffer;
  std::size_t remaining = kDateTimeTextCapacity;
  buffer[0] = u'\0';
  const bool quoted = (mode & dtsmQuoted) != 0;
  if (quoted) CheckedStringCchCopyEx(position, remaining, table.quote);
  if (parts.date) {
    CheckedStringCchPrintfEx(position, remaining, table.date, time.wYear, time.wMonth, time.wDay);
  }
  // The separator belongs between two parts, so a single part gets none.
  if (parts.date && parts.time) CheckedStringCchCopyEx(position, remaining, table.separator);
  if (parts.time) {
    const char16_t* format = TimeFormatFor(time, mode, table);
    // A format with fewer conversions simply leaves the later numbers unused.
    CheckedStringCchPrintfEx(position, remaining, format, time.wHour, time.wMinute, time.wSecond,
                             time.wMilliseconds);
  }
  if (quoted) CheckedStringCchCopyEx(position, remaining, table.quote);
  // The used room is the text length; the terminator is not counted.
  return kDateTimeTextCapacity - remaining;
}

// Uses the user's locale instead of a table. A bad mode does not throw here: both parts are false,
// so the result is an empty text and 0.
std::size_t TOrlibDateTime::SystemTimeToStr(char* buffer, std::size_t capacity,
                                            const SYSTEMTIME& time, uint32_t mode) {
  if (capacity > 0) buffer[0] = '\0';
  const WantedParts parts = PartsOf(mode);
  std::size_t length = 0;
  if (parts.date) {
    // Given size 0, GetDateFormatA returns the size it needs instead of failing, which would look
    // like success below.
    if (capacity == 0) ThrowSystemError(ERROR_INSUFFICIENT_BUFFER, kDateFormatContext);
    const bool dayName = (mode & dtsmDayName) != 0;
    // The day name wins over the long date. With an explicit format string the date style flags
    // must not be set, hence 0.
    const DWORD flags = dayName ? 0 : ((mode & dtsmLongDate) ? DATE_LONGDATE : DATE_SHORTDATE);
    const int written = GetDateFormatA(LOCALE_USER_DEFAULT, flags, &time, dayName ? "ddd" : nullptr,
                                       buffer, LocaleCapacity(capacity));
    if (written == 0) ThrowLastError(kDateFormatContext);
    // The returned count includes the terminator, which the next piece overwrites.
    length = static_cast<std::size_t>(written) - 1;
    if (!parts.time) return length;

    char* position = buffer + length;
    std::size_t remaining = capacity - length;
    const HRESULT result = BoundedCopy(position, remaining, " ");
    // BoundedCopy reports through its result and not through the last error, so that code is
    // passed on.
    if (result != S_OK) ThrowSystemError(static_cast<uint32_t>(result), kSeparatorContext);
    length += 1;
  }
  if (parts.time) {
    const std::size_t remaining = capacity - length;
    // Reached only for a time without a date and capacity 0: after a date, the blank and its
    // terminator needed two places, so at least one is left. As with the date, size 0 would only
    // ask for the needed length.
    if (remaining == 0) ThrowSystemError(ERROR_INSUFFICIENT_BUFFER, kTimeFormatContext);
    const DWORD flags = (mode & dtsmNoSeconds) ? TIME_NOSECONDS : 0;
    const int written = GetTimeFormatA(LOCALE_USER_DEFAULT, flags, &time, nullptr, buffer + length,
                                       LocaleCapacity(remaining));
    if (written == 0) ThrowLastError(kTimeFormatContext);
    length += static_cast<std::size_t>(written) - 1;
  }
  return length;
}

}  // namespace Orlib
