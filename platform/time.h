// File times, calendar times and their locale texts, the performance counter and the clock.
#pragma once

#include "platform/export.h"
#include "platform/win_types.h"

// 100-nanosecond intervals since 1601-01-01 00:00:00 UTC, split in two 32-bit halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

// A calendar date and time (Gregorian calendar).
struct SYSTEMTIME {
  WORD wYear;          // 1601 to 30827
  WORD wMonth;         // 1 January to 12 December
  WORD wDayOfWeek;     // 0 Sunday to 6 Saturday
  WORD wDay;           // 1 to 31
  WORD wHour;          // 0 to 23
  WORD wMinute;        // 0 to 59
  WORD wSecond;        // 0 to 59
  WORD wMilliseconds;  // 0 to 999
};
static_assert(sizeof(SYSTEMTIME) == 16);

// Locales: every identifier means the process's locale (its LC_TIME category).
inline constexpr DWORD LOCALE_SYSTEM_DEFAULT = 0x800;
inline constexpr DWORD LOCALE_USER_DEFAULT = 0x400;
inline constexpr DWORD LOCALE_INVARIANT = 0x7F;

// Flags of GetDateFormatA.
inline constexpr DWORD DATE_SHORTDATE = 0x1;
inline constexpr DWORD DATE_LONGDATE = 0x2;
// Flags of GetTimeFormatA.
inline constexpr DWORD TIME_NOMINUTESORSECONDS = 0x1;
inline constexpr DWORD TIME_NOSECONDS = 0x2;
inline constexpr DWORD TIME_NOTIMEMARKER = 0x4;
inline constexpr DWORD TIME_FORCE24HOURFORMAT = 0x8;

extern "C" {
// Converts a file time to its calendar date and time (no time zone). Fails with
// ERROR_INVALID_PARAMETER for values of 0x8000000000000000 and above.
ZEL_EXPORT BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// The reverse; wDayOfWeek is ignored. Fails with ERROR_INVALID_PARAMETER for an invalid date.
ZEL_EXPORT BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// The date of *date (null: today, local time) as text of the process locale: the short or the
// long date form by flags, or the picture (d dd ddd dddd M MM MMM MMMM y yy yyyy, 'quoted text').
// A picture goes with flags 0. Returns the characters written including the terminator; size 0
// returns the size needed; 0 with the last error on failure (ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_PARAMETER for an invalid date, ERROR_INVALID_FLAGS).
ZEL_EXPORT int GetDateFormatA(DWORD locale, DWORD flags, const SYSTEMTIME* date, LPCSTR picture,
                              LPSTR buffer, int size);
// The time of *time (null: now, local time) as text of the process locale, by flags or by the
// picture (h hh H HH m mm s ss t tt, 'quoted text'); the same result rules.
ZEL_EXPORT int GetTimeFormatA(DWORD locale, DWORD flags, const SYSTEMTIME* time, LPCSTR format,
                              LPSTR buffer, int size);

// The performance counter: the monotonic clock in nanoseconds (frequency 1e9). Fail only for a
// null pointer (ERROR_INVALID_PARAMETER).
ZEL_EXPORT BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
ZEL_EXPORT BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);

// The current UTC time as a file time, and as a calendar time.
ZEL_EXPORT void GetSystemTimeAsFileTime(FILETIME* fileTime);
ZEL_EXPORT void GetSystemTime(SYSTEMTIME* systemTime);
}
