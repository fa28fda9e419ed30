// TOrlibDateTime: range-checked millisecond arithmetic and the conversion to calendar and text.
#include "foundation/orlib_date_time.h"

#include "foundation/orlib_exception.h"

namespace Orlib {
namespace {

constexpr char16_t kUnderflowMessage[] =
    u"SetUTCMilliseconds(): Internal milliseconds underflow. A year below 1601 is not supported.";
constexpr char16_t kOverflowMessage[] = u"SetUTCMilliseconds(): Internal milliseconds overflow.";

// FILETIME counts units of 100 nanoseconds, so one millisecond is 10000 of them.
constexpr uint64_t kFileTimeUnitsPerMillisecond = 10000;
constexpr uint32_t kTextModeBitsCleared = 0x00FE0000;  // bits 17 to 23

}  // namespace

// The texts are matched to the members of DateTimeFormatTable by position, so both orders must
// change together.
const DateTimeFormatTable WideSlashDateTimeFormat = {
    u"%04u/%02u/%02u", u"%02u:%02u:%02u,%03u", u"%02u:%02u:%02u", u"%02u:%02u", u" ", u"\"",
};

void TOrlibDateTime::SetUTCMilliseconds(int64_t ms) {
  // Negative values are caught before the cast below, which would turn them into huge numbers and
  // report an overflow instead.
  if (ms < 0) throw EOrlibDateTime(kUnderflowMessage);
  if (static_cast<uint64_t>(ms) > kMillisecondsMask) throw EOrlibDateTime(kOverflowMessage);
  value = (value & ~kMillisecondsMask) | static_cast<uint64_t>(ms);
}

void TOrlibDateTime::AddMilliseconds(int64_t ms) {
  int64_t sum = 0;
  // Bits 0 to 47 always fit a signed word; only the step can push the sum out of range.
  if (__builtin_add_overflow(static_cast<int64_t>(UTCMilliseconds()), ms, &sum)) {
    throw EOrlibDateTime(ms < 0 ? kUnderflowMessage : kOverflowMessage);
  }
  SetUTCMilliseconds(sum);
}

// Subtracts directly instead of adding `-ms`, because the smallest int64_t has no positive
// counterpart. Taking it from 0 leaves the signed range and throws the overflow message, with the
// value unchanged.
void TOrlibDateTime::SubtractMilliseconds(int64_t ms) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(static_cast<int64_t>(UTCMilliseconds()), ms, &difference)) {
    throw EOrlibDateTime(ms > 0 ? kUnderflowMessage : kOverflowMessage);
  }
  SetUTCMilliseconds(difference);
}

SYSTEMTIME TOrlibDateTime::ToSystemTime() const {
  // Both counts start in 1601, so scaling is enough. The largest value, 2^48 - 1 milliseconds,
  // gives about 2.8e18 units, below the signed limit of about 9.2e18.
  const uint64_t fileTime = UTCMilliseconds() * kFileTimeUnitsPerMillisecond;
  const FILETIME split{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
  SYSTEMTIME time{};
  if (!FileTimeToSystemTime(&split, &time)) ThrowLastError("Orlib::FileTimeToSystemTime");
  return time;
}

std::u16string DateTimeToText(TOrlibDateTime value, uint32_t mode) {
  const SYSTEMTIME time = value.ToSystemTime();
  char16_t buffer[kDateTimeTextCapacity];
  // Quoted mode 0x2000, for example, becomes 0x12000.
  const uint32_t textMode = (mode & ~kTextModeBitsCleared) | dtsmFromDateTime;
  const std::size_t length =
      TOrlibDateTime::SystemTimeToStr(buffer, time, textMode, WideSlashDateTimeFormat);
  return std::u16string(buffer, length);
}

// dtsmQuoted leaves the dtsmModeMask part at 0, which selects both date and time, and sets none of
// the flags that shorten the time.
std::u16string SqlTimeText(TOrlibDateTime value) { return DateTimeToText(value, dtsmQuoted); }

}  // namespace Orlib
