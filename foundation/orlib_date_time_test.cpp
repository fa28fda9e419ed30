// Tests of TOrlibDateTime: range checks, arithmetic, conversion to text and the SQL time text.
#include "foundation/orlib_date_time.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "foundation/orlib_exception.h"

namespace Orlib {
namespace {

// Both texts are compared with what(), the narrow copy that the exception makes of its wide
// message.
constexpr char kUnderflow[] =
    "SetUTCMilliseconds(): Internal milliseconds underflow. A year below 1601 is not supported.";
constexpr char kOverflow[] = "SetUTCMilliseconds(): Internal milliseconds overflow.";
// The largest time that fits in the low 48 bits, 2^48 - 1 = 281474976710655 ms after the start of
// 1601.
constexpr uint64_t kMax = 0xFFFFFFFFFFFF;

// Packs a value as the tests need it: time in bits 0 to 47, `upper` in bits 48 to 63. `ms` must
// not exceed kMax, or its high bits would mix with `upper`.
TOrlibDateTime At(uint64_t ms, uint64_t upper = 0) { return TOrlibDateTime{ms | (upper << 48)}; }

// Runs `step` and expects EOrlibDateTime with `message` (class 5, code 13).
template <typename Step>
void ExpectRangeError(Step step, const char* message) {
  // Only EOrlibDateTime is caught here; another exception type leaves the helper and fails the
  // test by itself.
  try {
    step();
    ADD_FAILURE() << "no exception";
  } catch (const EOrlibDateTime& failure) {
    EXPECT_STREQ(failure.what(), message);
    EXPECT_EQ(failure.ErrorClass, 5u);
    // Code 13 belongs to the wide-message constructor, so this also pins which constructor raises
    // the range errors.
    EXPECT_EQ(failure.ErrorCode, 13u);
  }
}

struct TextCase {
  const char* name;
  uint64_t ms;
  const char16_t* text;  // mode 0
};

TEST(OrlibDateTimeTest, FormatsCalendarTimesIncludingTheRangeEndsAndLeapDays) {
  // The times count milliseconds from 1601-01-01. For example, 1601 has 365 days, so its last
  // millisecond is 365 * 86400000 - 1 = 31535999999. The pairs around 1900 and 2100 are one
  // millisecond apart and must jump from 28 February to 1 March.
  const TextCase cases[] = {
      {"first representable value", 0, u"1601/01/01 00:00:00,000"},
      {"end of the first year", 31535999999, u"1601/12/31 23:59:59,999"},
      {"1900 is no leap year", 9440582399999, u"1900/02/28 23:59:59,999"},
      {"day after 1900-02-28", 9440582400000, u"1900/03/01 00:00:00,000"},
      {"2000 leap day", 12596256000000, u"2000/02/29 00:00:00,000"},
      {"2024 leap day", 13353683696789, u"2024/02/29 12:34:56,789"},
      {"2100 is no leap year", 15752015999999, u"2100/02/28 23:59:59,999"},
      {"day after 2100-02-28", 15752016000000, u"2100/03/01 00:00:00,000"},
      {"unix epoch", 11644473600000, u"1970/01/01 00:00:00,000"},
      {"end of 9999", 265046774399999, u"9999/12/31 23:59:59,999"},
      {"last representable value", kMax, u"10520/08/03 05:31:50,655"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DateTimeToText(At(c.ms), dtsmDateAndTime), c.text);
    // Bits 48 to 63 are never interpreted.
    EXPECT_EQ(DateTimeToText(At(c.ms, 0xBEEF), dtsmDateAndTime), c.text);
  }
}

TEST(OrlibDateTimeTest, SqlTimeTextIsTheQuotedUtcTime) {
  const std::u16string text = SqlTimeText(At(13354272309042));
  EXPECT_EQ(text, u"\"2024/03/07 08:05:09,042\"");
  // Ten characters of date, one blank and twelve of time make 23; the two quotes bring it to 25.
  EXPECT_EQ(text.size(), 25u);
  EXPECT_EQ(SqlTimeText(At(13259307967089)), u"\"2021/03/04 05:06:07,089\"");
  EXPECT_EQ(SqlTimeText(At(0)), u"\"1601/01/01 00:00:00,000\"");
  EXPECT_EQ(DateTimeToText(At(13354272309042), dtsmQuoted), text);
}

TEST(OrlibDateTimeTest, DateTimeToTextKeepsTheFormatterBits) {
  const TOrlibDateTime value = At(13354272309042);
  EXPECT_EQ(DateTimeToText(value, dtsmDateOnly), u"2024/03/07");
  EXPECT_EQ(DateTimeToText(value, dtsmTimeOnly | dtsmNoMilliseconds), u"08:05:09");
  // Bits 17 to 23 are cleared before the formatter sees them.
  EXPECT_EQ(DateTimeToText(value, 0x00FE0000 | dtsmQuoted), u"\"2024/03/07 08:05:09,042\"");
  try {
    // The mode part 3 is none of 0, 1 and 2, so the formatter refuses it.
    DateTimeToText(value, 3);
    FAIL() << "no exception";
  } catch (const EOrlibDateTime& failure) {
    EXPECT_STREQ(failure.what(), "Invalid value of TOrlibDateTimeStrMode & dtsmModeMask");
    // This message is narrow, hence code 2 and not the 13 of the range errors.
    EXPECT_EQ(failure.ErrorCode, 2u);
  }
}

TEST(OrlibDateTimeTest, SetUTCMillisecondsChecksTheRangeAndKeepsTheUpperBits) {
  // The upper 16 bits start non-zero so that a store that touched them would show.
  TOrlibDateTime value = At(5, 0xA5A5);
  value.SetUTCMilliseconds(static_cast<int64_t>(kMax));
  EXPECT_EQ(value.value, (uint64_t{0xA5A5} << 48) | kMax);
  // Zero is the lowest time accepted; only the upper bits remain set.
  value.SetUTCMilliseconds(0);
  EXPECT_EQ(value.value, uint64_t{0xA5A5} << 48);

  value = At(1234, 0x0102);
  ExpectRangeError([&] { value.SetUTCMilliseconds(-1); }, kUnderflow);
  ExpectRangeError([&] { value.SetUTCMilliseconds(LLONG_MIN); }, kUnderflow);
  // kMax + 1 is 2^48, which would land in bit 48 and change the upper part if it were stored.
  ExpectRangeError([&] { value.SetUTCMilliseconds(static_cast<int64_t>(kMax) + 1); }, kOverflow);
  ExpectRangeError([&] { value.SetUTCMilliseconds(LLONG_MAX); }, kOverflow);
  EXPECT_EQ(value.value, At(1234, 0x0102).value);  // unchanged by the refused stores
}

TEST(OrlibDateTimeTest, StepsMoveTheTimeWithinTheRange) {
  TOrlibDateTime value = At(9440582399999, 0x7777);  // 1900-02-28 23:59:59.999
  // One millisecond carries through every field into the next month, and must not carry into the
  // upper bits.
  value.AddMilliseconds(1);
  EXPECT_EQ(DateTimeToText(value, 0), u"1900/03/01 00:00:00,000");
  EXPECT_EQ(value.value >> 48, 0x7777u);
  // A whole day back from 1 March 1900 is 28 February, as that year has no 29th.
  value.SubtractMilliseconds(86400000);
  EXPECT_EQ(DateTimeToText(value, 0), u"1900/02/28 00:00:00,000");
  // A negative step reverses the direction of the call.
  value.AddMilliseconds(-1);
  EXPECT_EQ(DateTimeToText(value, 0), u"1900/02/27 23:59:59,999");

  // Landing exactly on either end of the range is allowed; only going past it throws.
  TOrlibDateTime first = At(10);
  first.SubtractMilliseconds(10);
  EXPECT_EQ(first.UTCMilliseconds(), 0u);
  TOrlibDateTime last = At(kMax - 5);
  last.AddMilliseconds(5);
  EXPECT_EQ(last.UTCMilliseconds(), kMax);
}

TEST(OrlibDateTimeTest, StepsBeyondTheRangeThrowAndLeaveTheValue) {
  struct StepCase {
    const char* name;
    uint64_t start;
    bool add;
    int64_t step;
    const char* message;
  };
  // Small steps miss the range by one: 1000 - 1001 = -1, and kMax - 1 - (-2) = kMax + 1. The LLONG
  // rows guard the 64-bit arithmetic: 1 + LLONG_MAX does not fit in int64_t, and neither does
  // -LLONG_MIN, yet each must still report the proper side of the range.
  const StepCase cases[] = {
      {"below 1601", 1000, false, 1001, kUnderflow},
      {"negative add below 1601", 0, true, -1, kUnderflow},
      {"past the last value", kMax, true, 1, kOverflow},
      {"negative subtract past the end", kMax - 1, false, -2, kOverflow},
      {"largest add", 1, true, LLONG_MAX, kOverflow},
      {"smallest add", 1, true, LLONG_MIN, kUnderflow},
      {"largest subtract", kMax, false, LLONG_MAX, kUnderflow},
      {"smallest subtract", 0, false, LLONG_MIN, kOverflow},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    TOrlibDateTime value = At(c.start, 0x00FF);
    ExpectRangeError(
        [&] {
          if (c.add) {
            value.AddMilliseconds(c.step);
          } else {
            value.SubtractMilliseconds(c.step);
          }
        },
        c.message);
    // Compares all 64 bits, so a refused step must leave both the time and the upper part alone.
    EXPECT_EQ(value.value, At(c.start, 0x00FF).value);
  }
}

TEST(OrlibDateTimeTest, ToSystemTimeGivesTheUtcCalendarFields) {
  const SYSTEMTIME time = At(13354272309042).ToSystemTime();
  EXPECT_EQ(time.wYear, 2024);
  EXPECT_EQ(time.wMonth, 3);
  EXPECT_EQ(time.wDay, 7);
  // SYSTEMTIME counts weekdays from Sunday = 0.
  EXPECT_EQ(time.wDayOfWeek, 4);  // Thursday
  EXPECT_EQ(time.wHour, 8);
  EXPECT_EQ(time.wMinute, 5);
  EXPECT_EQ(time.wSecond, 9);
  EXPECT_EQ(time.wMilliseconds, 42);
}

}  // namespace
}  // namespace Orlib
