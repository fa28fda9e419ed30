// Reading and writing of times and durations (ISO 8601, relative times, store time values).
#include "tools/zelstream/time_text.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace Zelstream {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr int64_t kMillisecondsPerDay = 86400000;

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, size_t& pos, size_t count, int* value) {
  // On a refusal neither `pos` nor `*value` changes, as both are set only after the last digit was
  // read.
  if (pos + count > text.size()) return false;
  int result = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  pos += count;
  *value = result;
  return true;
}

bool Take(std::string_view text, size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// Days from 1601-01-01 to the civil date, or nothing for a date that does not exist.
std::optional<int64_t> DaysSince1601(int y, int m, int d) {
  const year_month_day date{year{y}, std::chrono::month{static_cast<unsigned>(m)},
                            std::chrono::day{static_cast<unsigned>(d)}};
  // The calendar check happens here: 2024-02-30 and 2023-02-29 can be composed as dates but are
  // not ok(), and converting them to sys_days would give another day.
  if (!date.ok()) return std::nullopt;
  const year_month_day origin{year{1601}, std::chrono::January, std::chrono::day{1}};
  return (sys_days{date} - sys_days{origin}).count();
}

// The offset part: "Z", "+hh:mm", "+hhmm", "+hh" (or "-"), in minutes east of UTC.
bool ParseOffset(std::string_view text, size_t& pos, int* minutes) {
  *minutes = 0;
  // A text that ends before any offset counts as UTC, with the 0 set above.
  if (pos == text.size()) return true;
  // Nothing may follow the Z, so "12:00:00Zjunk" is refused.
  if (Take(text, pos, 'Z') || Take(text, pos, 'z')) return pos == text.size();
  const char sign = text[pos];
  if (sign != '+' && sign != '-') return false;
  ++pos;
  int hours = 0;
  int mins = 0;
  if (!Digits(text, pos, 2, &hours)) return false;
  if (pos < text.size()) {
    // The colon is optional, the digits after it are not: "+0200" and "+02:00" both give 120
    // minutes, while "+02:" fails in the next line.
    Take(text, pos, ':');
    if (!Digits(text, pos, 2, &mins)) return false;
  }
  if (pos != text.size() || hours > 23 || mins > 59) return false;
  *minutes = (sign == '+' ? 1 : -1) * (hours * 60 + mins);
  return true;
}

// A number with an optional fraction, "12", "1.5"; sets *value and advances pos.
bool Number(std::string_view text, size_t& pos, double* value) {
  // Kept to measure the run afterwards: an empty run and a lone "." are refused, while "5." passes
  // and reads as 5.
  const size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  // Only one point is taken. For "1..5s" the number ends after "1.", and the caller then finds the
  // second point where a unit should be.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  }
  // Long digit runs are refused rather than converted with a loss (or an overflow).
  if (pos == start || (pos == start + 1 && text[start] == '.') || pos - start > 15) return false;
  *value = std::stod(std::string(text.substr(start, pos - start)));
  return true;
}

struct Civil {
  int year, month, day, hour, minute, second, millisecond;
};

// Undoes the day arithmetic of ParseIsoTime. The callers pass at most 48 bits, so the day count
// and the rest fit their signed types. Example: a rest of 43200089 gives hour 12, minute 0, second
// 0 and millisecond 89.
Civil ToCivil(StoreTime time) {
  const auto dayCount = static_cast<int64_t>(time / kMillisecondsPerDay);
  int64_t rest = static_cast<int64_t>(time % kMillisecondsPerDay);
  const year_month_day origin{year{1601}, std::chrono::January, std::chrono::day{1}};
  const year_month_day date{sys_days{origin} + days{dayCount}};
  Civil civil{};
  civil.year = static_cast<int>(date.year());
  civil.month = static_cast<int>(static_cast<unsigned>(date.month()));
  civil.day = static_cast<int>(static_cast<unsigned>(date.day()));
  civil.hour = static_cast<int>(rest / 3600000);
  rest %= 3600000;
  civil.minute = static_cast<int>(rest / 60000);
  rest %= 60000;
  civil.second = static_cast<int>(rest / 1000);
  civil.millisecond = static_cast<int>(rest % 1000);
  return civil;
}

}  // namespace

StoreTime NowStoreTime() {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // system_clock counts from 1970, so the distance between the two origins is added to reach the
  // store's count from 1601.
  return kMillisecondsFrom1601To1970 + static_cast<uint64_t>(sinceEpoch.count());
}

std::optional<StoreTime> ParseIsoTime(std::string_view text) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The field widths are fixed, so "2024-5-1" fails at its month: the two characters read there
  // are "5-".
  if (!Digits(text, pos, 4, &y) || !Take(text, pos, '-') || !Digits(text, pos, 2, &mo) ||
      !Take(text, pos, '-') || !Digits(text, pos, 2, &d)) {
    return std::nullopt;
  }
  // Only the year and month are checked here; whether the day exists depends on both and is left
  // to DaysSince1601.
  if (y < 1601 || mo < 1 || mo > 12) return std::nullopt;
  int64_t fraction = 0;  // milliseconds
  // Without a time part the hour, minute and second stay 0, which makes a bare date midnight. An
  // offset may still follow the date directly.
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
    ++pos;
    if (!Digits(text, pos, 2, &h) || !Take(text, pos, ':') || !Digits(text, pos, 2, &mi)) {
      return std::nullopt;
    }
    // The seconds may be left out, as in "12:00Z"; a fraction is looked for only after seconds.
    if (Take(text, pos, ':')) {
      if (!Digits(text, pos, 2, &s)) return std::nullopt;
      if (Take(text, pos, '.') || Take(text, pos, ',')) {
        size_t digits = 0;
        int64_t scale = 100;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          // The first three decimals weigh 100, 10 and 1. So ",5" gives 500 and ".123456789" gives
          // 100 + 20 + 3 = 123, the later digits being checked and counted but dropped, not
          // rounded.
          if (digits < 3) fraction += (text[pos] - '0') * scale;
          scale /= 10;
          ++digits;
          ++pos;
        }
        if (digits == 0 || digits > 9) return std::nullopt;
      }
    }
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  }
  int offsetMinutes = 0;
  if (!ParseOffset(text, pos, &offsetMinutes)) return std::nullopt;
  const std::optional<int64_t> dayCount = DaysSince1601(y, mo, d);
  if (!dayCount) return std::nullopt;
  const int64_t local =
      *dayCount * kMillisecondsPerDay + h * 3600000LL + mi * 60000LL + s * 1000LL + fraction;
  // The offset counts minutes east of UTC, so it is subtracted: 14:00 at +02:00 is 12:00 UTC. This
  // can also move the date.
  const int64_t utc = local - offsetMinutes * 60000LL;
  // Checked after the offset, because the offset can push an allowed local time out of range:
  // 1601-01-01T00:00:00+01:00 comes to -3600000.
  if (utc < 0 || utc > static_cast<int64_t>(kLatestStoreTime)) return std::nullopt;
  return static_cast<StoreTime>(utc);
}

std::optional<TimePoint> ParseTimePoint(std::string_view text) {
  TimePoint point;
  std::string_view rest;
  if (text.starts_with("start")) {
    point.base = TimePoint::Base::kStart;
    rest = text.substr(5);
  } else if (text.starts_with("end")) {
    point.base = TimePoint::Base::kEnd;
    rest = text.substr(3);
  } else if (text == "now") {
    // "now" is fixed at the moment of parsing and is an absolute time from then on.
    point.milliseconds = static_cast<int64_t>(NowStoreTime());
    return point;
  } else {
    const std::optional<StoreTime> time = ParseIsoTime(text);
    if (!time) return std::nullopt;
    point.milliseconds = static_cast<int64_t>(*time);
    return point;
  }
  // "start" or "end" alone keeps the offset 0.
  if (rest.empty()) return point;
  const char sign = rest[0];
  // The sign is required, so "start10s" is refused, and so is a longer word that merely begins
  // with "start".
  if (sign != '+' && sign != '-') return std::nullopt;
  // ParseDuration takes neither a sign nor an empty text, which refuses "start+-1s" and "start+".
  const std::optional<int64_t> offset = ParseDuration(rest.substr(1));
  if (!offset) return std::nullopt;
  point.milliseconds = sign == '+' ? *offset : -*offset;
  return point;
}

StoreTime ResolveTime(const TimePoint& point, StoreTime first, StoreTime last) {
  // Computed signed, so that an offset reaching before 1601 shows as a negative value and becomes
  // 0 instead of wrapping round. The result is not confined to the recording: "end+250ms" lies
  // after `last`.
  int64_t value = point.milliseconds;
  if (point.base == TimePoint::Base::kStart) value += static_cast<int64_t>(first);
  if (point.base == TimePoint::Base::kEnd) value += static_cast<int64_t>(last);
  if (value < 0) return 0;
  if (value > static_cast<int64_t>(kLatestStoreTime)) return kLatestStoreTime;
  return static_cast<StoreTime>(value);
}

std::optional<int64_t> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t pos = 0;
  double total = 0;
  bool any = false;
  // Each round takes a number and its unit and adds them up: "1h2m3s4ms" gives 3600000 + 120000 +
  // 3000 + 4 = 3723004. Number consumes at least one digit or fails, so the loop ends.
  while (pos < text.size()) {
    double value = 0;
    if (!Number(text, pos, &value)) return std::nullopt;
    double unit = 1000;  // a bare number counts seconds
    // Tested before "m"; otherwise "250ms" would be read as 250 minutes followed by a stray "s".
    if (text.substr(pos).starts_with("ms")) {
      unit = 1;
      pos += 2;
    } else if (pos < text.size() && text[pos] == 's') {
      ++pos;
    } else if (pos < text.size() && text[pos] == 'm') {
      unit = 60000;
      ++pos;
    } else if (pos < text.size() && text[pos] == 'h') {
      unit = 3600000;
      ++pos;
    } else if (pos != text.size() || any) {
      // Only a lone number may go without a unit ("90"), not the last part of "1m30".
      return std::nullopt;
    }
    total += value * unit;
    any = true;
  }
  // The limit keeps the sum well inside int64_t, so neither the rounding below nor adding a store
  // time in ResolveTime can overflow.
  if (!std::isfinite(total) || total > 1e15) return std::nullopt;
  // Rounded rather than cut off, since a decimal fraction such as 0.001 has no exact binary form
  // and its product could fall just below the whole millisecond.
  return static_cast<int64_t>(std::llround(total));
}

std::string FormatIsoTime(StoreTime time) {
  // Only the low 48 bits count as time; higher bits are masked off before the split.
  const Civil c = ToCivil(time & kLatestStoreTime);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.millisecond);
  return text;
}

std::string SqlTimeText(StoreTime time) {
  const Civil c = ToCivil(time & kLatestStoreTime);
  char text[40];
  std::snprintf(text, sizeof text, "\"%04d/%02d/%02d %02d:%02d:%02d,%03d\"", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.millisecond);
  return text;
}

std::string FormatSeconds(int64_t milliseconds, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f s", decimals, static_cast<double>(milliseconds) / 1000.0);
  return text;
}

}  // namespace Zelstream
