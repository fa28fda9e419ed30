// Times and durations as zelstream reads and writes them: ISO 8601 texts (UTC or with an
// offset), times relative to a recording's start or end, durations such as "90s", and the
// store's own time values (UTC milliseconds since 1601-01-01).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zelstream {

// A store time value: UTC milliseconds since 1601-01-01 (the low 48 bits of a sample time).
using StoreTime = uint64_t;

// Milliseconds from 1601-01-01 to 1970-01-01.
inline constexpr uint64_t kMillisecondsFrom1601To1970 = 11644473600000ULL;
// The largest store time value (48 bits).
inline constexpr StoreTime kLatestStoreTime = 0xFFFFFFFFFFFFULL;
// The last time the store can name in its queries (four-digit years): 9999-12-31 23:59:59.999.
inline constexpr StoreTime kLastNameableStoreTime = 265046774399999ULL;

StoreTime NowStoreTime();

// An ISO 8601 time: "2024-05-01T12:00:00Z", "2024-05-01T14:00:00.250+02:00",
// "2024-05-01 12:00:00" (no offset: UTC), "2024-05-01" (midnight UTC); offsets as Z, +hh:mm,
// +hhmm or +hh; seconds may carry up to nine decimals (kept to the millisecond). Calendar
// fields are checked (month 1-12, the day within its month, hh < 24, mm and ss < 60). Years
// 1601 to 9999.
std::optional<StoreTime> ParseIsoTime(std::string_view text);

// A time as a command line gives it: absolute (ISO 8601, or "now"), or relative to the
// channel's recording: "start", "end", "start+10s", "end-2.5s".
struct TimePoint {
  enum class Base { kAbsolute, kStart, kEnd };
  Base base = Base::kAbsolute;
  int64_t milliseconds = 0;  // kAbsolute: the store time; otherwise the signed offset
};
std::optional<TimePoint> ParseTimePoint(std::string_view text);
// The store time of `point` for a recording from `first` to `last`, kept within 0..48 bits.
StoreTime ResolveTime(const TimePoint& point, StoreTime first, StoreTime last);

// A duration: "90", "90s", "1.5s", "250ms", "2m", "1h", "1m30s"; at least 0. In milliseconds.
std::optional<int64_t> ParseDuration(std::string_view text);

// "2024-05-01T12:00:00.000Z".
std::string FormatIsoTime(StoreTime time);
// The quoted time text of the store's query language: "\"2024/05/01 12:00:00,000\"".
std::string SqlTimeText(StoreTime time);
// "12.345 s" for 12345 ms, with `decimals` decimals.
std::string FormatSeconds(int64_t milliseconds, int decimals = 3);

// The help text that explains the forms above, for --help.
inline constexpr const char* kTimeFormsHelp =
    "ISO 8601 (2024-05-01T12:00:00Z, 2024-05-01T14:00:00.250+02:00; no offset means UTC), "
    "now, or relative to the channel's recording: start, end, start+10s, end-2.5s";

}  // namespace Zelstream
