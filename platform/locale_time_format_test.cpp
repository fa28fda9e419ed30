// Tests of GetDateFormatA and GetTimeFormatA in the C locale and, where installed, others.
#include <clocale>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/time.h"

namespace {

// 2024-03-07 08:05:09.042, a Thursday; the day of the week is left wrong on purpose, the
// functions compute it from the date.
constexpr SYSTEMTIME kMorning = {2024, 3, 0, 7, 8, 5, 9, 42};
// Hour 13 makes the two clocks differ: "hh" must give 01 with a PM marker, while "HH" must give
// 13.
constexpr SYSTEMTIME kAfternoon = {2024, 3, 4, 7, 13, 5, 9, 0};

// Formats in two calls: the first, with no buffer and size 0, asks for the size, and the second
// fills a string of exactly that size and must return the same count. For "ddd" the count is 4,
// three letters and the terminator, and the returned text is "Thu".
std::string DateText(DWORD flags, const char* picture, const SYSTEMTIME& time = kMorning) {
  const int needed = GetDateFormatA(LOCALE_USER_DEFAULT, flags, &time, picture, nullptr, 0);
  EXPECT_GT(needed, 0);
  std::string text(static_cast<std::size_t>(needed), '\0');
  EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, flags, &time, picture, text.data(), needed),
            needed);
  // The count includes the terminator, so the last character must be zero. It is removed because
  // std::string counts an embedded zero as content, which would make the comparison with the
  // expected text fail.
  EXPECT_EQ(text.back(), '\0');
  text.pop_back();
  return text;
}

// Works like DateText: measure, fill, drop the terminator. "08:05:09" is measured as 9 and
// returned with 8 characters.
std::string TimeText(DWORD flags, const char* picture, const SYSTEMTIME& time = kMorning) {
  const int needed = GetTimeFormatA(LOCALE_USER_DEFAULT, flags, &time, picture, nullptr, 0);
  EXPECT_GT(needed, 0);
  std::string text(static_cast<std::size_t>(needed), '\0');
  EXPECT_EQ(GetTimeFormatA(LOCALE_USER_DEFAULT, flags, &time, picture, text.data(), needed),
            needed);
  text.pop_back();
  return text;
}

// Runs the body with LC_TIME set to the locale, or skips when it is not installed.
class LocaleScope {
 public:
  // With a null name setlocale only reports the current locale. The name is copied into a string
  // because a later setlocale call may overwrite the storage it points to.
  explicit LocaleScope(const char* name) : old_(std::setlocale(LC_TIME, nullptr)) {
    // When the locale can't be set, setlocale returns null and leaves the current one in place.
    // The scope does not skip anything itself, so a test that needs an optional locale must check
    // active() first.
    active_ = std::setlocale(LC_TIME, name) != nullptr;
  }
  // The locale belongs to the whole process, so without this the tests that run later would
  // inherit it. It also runs when a test leaves early through GTEST_SKIP.
  ~LocaleScope() { std::setlocale(LC_TIME, old_.c_str()); }
  // A copy would restore the saved locale a second time, possibly in the middle of another scope.
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;
  bool active() const { return active_; }

 private:
  std::string old_;
  bool active_ = false;
};

TEST(GetDateFormatTest, FormsAndPicturesInTheCLocale) {
  // The C locale is part of every C implementation, so active() needs no check here.
  LocaleScope scope("C");
  struct Case {
    DWORD flags;
    const char* picture;
    std::string expected;
  } cases[] = {
      {DATE_SHORTDATE, nullptr, "03/07/24"},
      {0, nullptr, "03/07/24"},
      {DATE_LONGDATE, nullptr, "Thursday, 07 March 2024"},
      {0, "ddd", "Thu"},
      {0, "dddd, MMMM d, yyyy", "Thursday, March 7, 2024"},
      {0, "dd.MM.yy", "07.03.24"},
      {0, "MMM y", "Mar 24"},
      {0, "'day' d, ''x'', 'it''s'", "day 7, 'x', it's"},
      {0, "hh:mm", "hh:mm"},  // time letters are plain text in a date picture
  };
  for (const Case& c : cases) {
    // Rows with a null picture are chosen by their flags alone and share the label "(form)" in
    // failure messages.
    SCOPED_TRACE(c.picture != nullptr ? c.picture : "(form)");
    EXPECT_EQ(DateText(c.flags, c.picture), c.expected);
  }
}

// The rows cover padding and the marker: at 13:05 "hh:mm tt" gives 01:05 PM, at 08:05 "h:mm t"
// gives 8:05 A, and quoted letters such as 'h' are copied as text.
TEST(GetTimeFormatTest, FormsAndPicturesInTheCLocale) {
  LocaleScope scope("C");
  struct Case {
    DWORD flags;
    const char* picture;
    const SYSTEMTIME& time;
    std::string expected;
  } cases[] = {
      {0, nullptr, kMorning, "08:05:09"},
      {TIME_NOSECONDS, nullptr, kMorning, "08:05"},
      {TIME_NOMINUTESORSECONDS, nullptr, kMorning, "08"},
      {TIME_FORCE24HOURFORMAT, nullptr, kAfternoon, "13:05:09"},
      {0, "hh:mm tt", kAfternoon, "01:05 PM"},
      {0, "h:mm t", kMorning, "8:05 A"},
      {0, "H:m:s", kMorning, "8:5:9"},
      {0, "HH'h'mm", kAfternoon, "13h05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture != nullptr ? c.picture : "(form)");
    EXPECT_EQ(TimeText(c.flags, c.picture, c.time), c.expected);
  }
  // The date fields are ignored by the time format.
  SYSTEMTIME noDate = kMorning;
  // Year 0 and month 0 are no valid date, so the call would fail if the time format checked the
  // whole structure.
  noDate.wYear = 0;
  noDate.wMonth = 0;
  EXPECT_EQ(TimeText(0, nullptr, noDate), "08:05:09");
}

TEST(LocaleFormatTest, ResultRulesAndErrors) {
  char buffer[64];
  // "03/07/24" needs 9 characters with the terminator.
  EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &kMorning, nullptr, nullptr, 0), 9);
  // A buffer of exactly 9 characters is enough; the first error row below passes 8 and must fail.
  EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &kMorning, nullptr, buffer, 9), 9);
  // 2023 is not a leap year, so February 29 does not exist, although 29 is a valid day in other
  // months.
  const SYSTEMTIME leapless = {2023, 2, 0, 29, 0, 0, 0, 0};
  // Hours run from 0 to 23, so 24 is the first value out of range.
  const SYSTEMTIME lateHour = {2024, 3, 0, 7, 24, 0, 0, 0};
  struct Case {
    const char* name;
    // The lambdas capture the buffer and the times by reference, which holds because they are
    // called before this function returns.
    std::function<int()> call;
    long error;
  } cases[] = {
      {"date buffer too small",
       [&] { return GetDateFormatA(0x400, DATE_SHORTDATE, &kMorning, nullptr, buffer, 8); },
       ERROR_INSUFFICIENT_BUFFER},
      {"time buffer too small",
       [&] { return GetTimeFormatA(0x400, 0, &kMorning, nullptr, buffer, 8); },
       ERROR_INSUFFICIENT_BUFFER},
      {"no such day", [&] { return GetDateFormatA(0x400, 0, &leapless, nullptr, buffer, 64); },
       ERROR_INVALID_PARAMETER},
      {"no such hour", [&] { return GetTimeFormatA(0x400, 0, &lateHour, nullptr, buffer, 64); },
       ERROR_INVALID_PARAMETER},
      {"short and long",
       [&] {
         return GetDateFormatA(0x400, DATE_SHORTDATE | DATE_LONGDATE, &kMorning, nullptr, buffer,
                               64);
       },
       ERROR_INVALID_FLAGS},
      {"picture with a form",
       [&] { return GetDateFormatA(0x400, DATE_SHORTDATE, &kMorning, "ddd", buffer, 64); },
       ERROR_INVALID_FLAGS},
      {"null buffer with a size",
       [&] { return GetDateFormatA(0x400, 0, &kMorning, nullptr, nullptr, 64); },
       ERROR_INVALID_PARAMETER},
      {"negative size", [&] { return GetTimeFormatA(0x400, 0, &kMorning, nullptr, buffer, -1); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neighbouring rows expect the same code, so a call that failed without setting an error could
    // otherwise pass on the value left by the row before.
    SetLastError(0);
    // A success counts at least the terminator, so 0 can only mean failure.
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(LocaleFormatTest, NullTimeMeansNow) {
  char buffer[64];
  // Four digits and the terminator make 5. The exact text depends on the clock, so only lower
  // bounds are checked.
  EXPECT_GT(GetDateFormatA(LOCALE_USER_DEFAULT, 0, nullptr, "yyyy", buffer, 64), 4);
  EXPECT_GE(std::stoi(buffer), 2020);
  EXPECT_GT(GetTimeFormatA(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, buffer, 64), 1);
}

TEST(LocaleFormatTest, TwelveHourLocaleDropsSecondsAndMarker) {
  LocaleScope scope("en_US.UTF-8");
  // GTEST_SKIP returns from the test, so the expectations below run only with the locale set.
  if (!scope.active()) GTEST_SKIP() << "en_US.UTF-8 is not installed";
  EXPECT_EQ(TimeText(TIME_NOSECONDS, nullptr, kAfternoon), "01:05 PM");
  // Dropping the marker also drops the space before it but keeps the 12-hour clock: 13 stays 01.
  // Only the forced 24-hour form below turns it into 13.
  EXPECT_EQ(TimeText(TIME_NOTIMEMARKER, nullptr, kAfternoon), "01:05:09");
  EXPECT_EQ(TimeText(TIME_FORCE24HOURFORMAT, nullptr, kAfternoon), "13:05:09");
}

TEST(LocaleFormatTest, LocaleTextsComeInTheAnsiCodePage) {
  LocaleScope scope("de_DE.UTF-8");
  if (!scope.active()) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  // The result must be four bytes, with the umlaut as the single byte E4. UTF-8 would need the two
  // bytes C3 A4.
  EXPECT_EQ(DateText(0, "MMMM"), "M\xe4rz");  // Windows-1252, not UTF-8
}

}  // namespace
