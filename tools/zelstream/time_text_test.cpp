// Tests of the time and duration texts: ISO 8601 forms with and without offsets, calendar
// checks, relative times, durations, and the texts written back.
#include "tools/zelstream/time_text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace Zelstream {
namespace {

// 2024-05-01T12:00:00.000Z as a store time: days from 1601 to 2024-05-01 times a day, plus
// twelve hours.
constexpr StoreTime kNoonMay2024 = 154618ULL * 86400000ULL + 12ULL * 3600000ULL;

// Most cases write the same instant in different ways, so a single constant checks every offset
// form. At -04:30, 07:30 becomes 12:00 by adding four and a half hours. The leap day case goes
// back 31 + 30 + 1 = 62 days from 1 May to 29 February, and twelve hours more to midnight.
TEST(TimeTextTest, ReadsIsoTimesWithAndWithoutOffsets) {
  struct Case {
    const char* text;
    StoreTime expected;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", kNoonMay2024},
      {"2024-05-01T12:00:00", kNoonMay2024},  // no offset: UTC
      {"2024-05-01 12:00:00Z", kNoonMay2024},
      {"2024-05-01T12:00Z", kNoonMay2024},
      {"2024-05-01T14:00:00+02:00", kNoonMay2024},
      {"2024-05-01T14:00:00+0200", kNoonMay2024},
      {"2024-05-01T14:00:00+02", kNoonMay2024},
      {"2024-05-01T07:30:00-04:30", kNoonMay2024},
      {"2024-05-01T12:00:00.250Z", kNoonMay2024 + 250},
      {"2024-05-01T12:00:00,5Z", kNoonMay2024 + 500},
      {"2024-05-01T12:00:00.123456789Z", kNoonMay2024 + 123},  // kept to the millisecond
      {"2024-05-02T00:30:00+12:30", kNoonMay2024},             // the offset moves the date
      {"2024-05-01", kNoonMay2024 - 12 * 3600000ULL},
      {"1601-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", kNoonMay2024 - (31 + 30 + 1) * 86400000ULL - 12 * 3600000ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<StoreTime> time = ParseIsoTime(c.text);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(*time, c.expected);
  }
}

// The less obvious refusals: "2024-05-01T12" has an hour without minutes, "12:00:00.Z" a point
// without decimals, and in "12:00:00 +02:00" the blank is neither Z nor a sign. The case of 1601
// with +01:00 has valid fields, but its UTC time lies an hour before the first store time.
TEST(TimeTextTest, RefusesTextsThatAreNoTime) {
  for (const char* text :
       {"", "yesterday", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2023-02-29",
        "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01T12:00:60Z", "2024-5-1",
        "2024-05-01T12", "2024-05-01T12:00:00+25:00", "2024-05-01T12:00:00Zjunk",
        "2024-05-01T12:00:00.Z", "1600-12-31T23:59:59Z", "1601-01-01T00:00:00+01:00",
        "2024-05-01T12:00:00 +02:00"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseIsoTime(text).has_value());
  }
}

// Parsing and resolving are checked together. Offsets may leave the recording on both sides, as
// "start-1h" and "end+250ms" do; "start+1m30s" also lies past the end of this recording of 60 s.
// Only the range of store times bounds the result.
TEST(TimeTextTest, RelativeTimesCountFromTheRecording) {
  const StoreTime first = kNoonMay2024;
  const StoreTime last = kNoonMay2024 + 60000;
  struct Case {
    const char* text;
    StoreTime expected;
  };
  const Case cases[] = {
      {"start", first},
      {"end", last},
      {"start+10s", first + 10000},
      {"start+1m30s", first + 90000},
      {"end-2.5s", last - 2500},
      {"end+250ms", last + 250},
      {"start-1h", first - 3600000},
      {"2024-05-01T12:00:05Z", first + 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<TimePoint> point = ParseTimePoint(c.text);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(ResolveTime(*point, first, last), c.expected);
  }
  for (const char* text : {"start10s", "start+", "end-x", "begin", "start+-1s"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseTimePoint(text).has_value());
  }
  // A relative time never leaves the range of store times.
  EXPECT_EQ(ResolveTime(*ParseTimePoint("start-1000000h"), 1000, 2000), 0u);
}

// The refused texts each meet another check: "1m30" ends in a part without a unit, "1e3s" has an
// "e" where the unit belongs, "-5s" begins with no digit, and the run of nineteen digits exceeds
// the fifteen characters that a number may have.
TEST(TimeTextTest, ReadsDurations) {
  struct Case {
    const char* text;
    int64_t milliseconds;
  };
  const Case cases[] = {{"90", 90000},  {"90s", 90000},        {"1.5s", 1500},  {"250ms", 250},
                        {"2m", 120000}, {"1m30s", 90000},      {"1h", 3600000}, {"0", 0},
                        {"0.001s", 1},  {"1h2m3s4ms", 3723004}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<int64_t> duration = ParseDuration(c.text);
    ASSERT_TRUE(duration.has_value());
    EXPECT_EQ(*duration, c.milliseconds);
  }
  for (const char* text :
       {"", "s", "-5s", "5x", "1m30", "1..5s", ".s", "1e3s", "9999999999999999999s"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDuration(text).has_value());
  }
}

TEST(TimeTextTest, WritesIsoAndQueryTimes) {
  // The 89 ms check that milliseconds are padded to three digits; without the zeros ".89" would
  // read back as 890 ms.
  EXPECT_EQ(FormatIsoTime(kNoonMay2024 + 89), "2024-05-01T12:00:00.089Z");
  EXPECT_EQ(SqlTimeText(kNoonMay2024 + 89), "\"2024/05/01 12:00:00,089\"");
  EXPECT_EQ(FormatIsoTime(0), "1601-01-01T00:00:00.000Z");
  // With two decimals 12.345 is rounded by printf, not cut to 12.34.
  EXPECT_EQ(FormatSeconds(12345, 2), "12.35 s");
  // What is written reads back as the same time.
  for (const StoreTime time :
       {StoreTime{0}, kNoonMay2024, kNoonMay2024 + 86399999, NowStoreTime() / 1000 * 1000}) {
    SCOPED_TRACE(time);
    // The left side is an optional compared with a plain time, so a text that cannot be read back
    // fails here too.
    EXPECT_EQ(ParseIsoTime(FormatIsoTime(time)), time);
  }
}

TEST(TimeTextTest, NowIsAfter1970) {
  // The lower bound shows that the shift from 1970 to 1601 was added; without it the value would
  // be far smaller.
  EXPECT_GT(NowStoreTime(), kMillisecondsFrom1601To1970);
  EXPECT_LE(NowStoreTime(), kLatestStoreTime);
}

}  // namespace
}  // namespace Zelstream
