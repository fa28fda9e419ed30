// Tests of both forms of SystemTimeToStr: every mode bit of the table form, its failures, and the
// locale form's assembly and limits.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/orlib_date_time.h"
#include "foundation/orlib_exception.h"

namespace Orlib {
namespace {

// Leaves wDayOfWeek at 0 whatever the date is, so no expected text may depend on that field.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second,
                WORD milliseconds) {
  SYSTEMTIME time{};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = milliseconds;
  return time;
}

// Runs the table form on a buffer of the required size and returns exactly the characters that the
// reported length covers.
std::u16string Format(const SYSTEMTIME& time, uint32_t mode,
                      const DateTimeFormatTable& table = WideSlashDateTimeFormat) {
  char16_t buffer[kDateTimeTextCapacity];
  const std::size_t length = TOrlibDateTime::SystemTimeToStr(buffer, time, mode, table);
  // Shows that the length leaves out the terminator and points right at it.
  EXPECT_EQ(buffer[length], u'\0');
  return std::u16string(buffer, length);
}

struct ModeCase {
  const char* name;
  uint32_t mode;
  SYSTEMTIME time;
  const char16_t* text;
};

TEST(SystemTimeToStrTest, TableFormFollowsEveryModeBit) {
  const SYSTEMTIME sample = Time(2024, 3, 7, 8, 5, 9, 42);
  const SYSTEMTIME halfPast = Time(2024, 3, 7, 12, 30, 0, 0);
  const SYSTEMTIME withSeconds = Time(2024, 3, 7, 12, 30, 15, 0);
  const SYSTEMTIME withMilliseconds = Time(2024, 3, 7, 12, 30, 15, 250);
  // The modes are written as numbers to pin the bit values themselves. 0x1A02 sets three competing
  // time bits on a time-only mode, and hours and minutes must win. In 0x1802 zero parts are
  // dropped only if the milliseconds are 0; otherwise the seconds bit decides. 0x12000 adds bit 16
  // to the quoted form, which must not change the text.
  const ModeCase cases[] = {
      {"date and time", 0x0, sample, u"2024/03/07 08:05:09,042"},
      {"date only", 0x1, sample, u"2024/03/07"},
      {"time only, no separator", 0x2, sample, u"08:05:09,042"},
      {"hours and minutes", 0x200, sample, u"2024/03/07 08:05"},
      {"seconds without milliseconds", 0x802, sample, u"08:05:09"},
      {"drop zero parts: seconds 0", 0x1002, halfPast, u"12:30"},
      {"drop zero parts: seconds set", 0x1002, withSeconds, u"12:30:15"},
      {"drop zero parts: milliseconds set", 0x1002, withMilliseconds, u"12:30:15,250"},
      {"drop zero parts over seconds bit", 0x1802, halfPast, u"12:30"},
      {"seconds bit when milliseconds set", 0x1802, withMilliseconds, u"12:30:15"},
      {"hours and minutes first", 0x1A02, withMilliseconds, u"12:30"},
      {"quoted", 0x2000, sample, u"\"2024/03/07 08:05:09,042\""},
      {"quoted date only", 0x2001, sample, u"\"2024/03/07\""},
      {"text of the database", 0x12000, sample, u"\"2024/03/07 08:05:09,042\""},
      {"date only ignores time bits", 0x0201, sample, u"2024/03/07"},
      {"locale bits ignored", 0x0500, sample, u"2024/03/07 08:05:09,042"},
      {"padding", 0x0, Time(1601, 1, 2, 3, 4, 5, 6), u"1601/01/02 03:04:05,006"},
      {"five-digit year", 0x0, Time(10520, 8, 3, 5, 31, 50, 655), u"10520/08/03 05:31:50,655"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.time, c.mode), c.text);
  }
}

TEST(SystemTimeToStrTest, TableFormUsesEveryEntryOfItsTable) {
  // Each entry differs from the others and from the default table, so a mix-up would show in the
  // text. The numbers are unpadded: month 3 prints as 3, not 03.
  const DateTimeFormatTable table = {u"%u.%u.%u", u"%uh%um%us%u", u"%uh%um%us",
                                     u"%uh%u",    u" T ",         u"'"};
  const SYSTEMTIME time = Time(2024, 3, 7, 8, 5, 9, 42);
  EXPECT_EQ(Format(time, 0x2000, table), u"'2024.3.7 T 8h5m9s42'");
  EXPECT_EQ(Format(time, 0x0802, table), u"8h5m9s");
  // This format has two conversions but receives four numbers; the seconds and milliseconds stay
  // unused.
  EXPECT_EQ(Format(time, 0x0202, table), u"8h5");
}

TEST(SystemTimeToStrTest, BadModeThrowsBeforeWritingAnything) {
  // These modes share a mode part outside 0 to 2, with and without other bits. In 0x12080 the low
  // byte is 0x80, so the mode part covers more than the two lowest bits.
  for (uint32_t mode : {3u, 0x2003u, 0xFFu, 0x12080u}) {
    SCOPED_TRACE(mode);
    char16_t buffer[kDateTimeTextCapacity];
    // A marker that would be lost if the buffer were cleared before the mode check.
    buffer[0] = u'X';
    try {
      TOrlibDateTime::SystemTimeToStr(buffer, Time(2024, 1, 1, 0, 0, 0, 0), mode,
                                      WideSlashDateTimeFormat);
      ADD_FAILURE() << "no exception";
    } catch (const EOrlibDateTime& failure) {
      EXPECT_STREQ(failure.what(), "Invalid value of TOrlibDateTimeStrMode & dtsmModeMask");
      EXPECT_EQ(failure.ErrorClass, 5u);
      EXPECT_EQ(failure.ErrorCode, 2u);
    }
    EXPECT_EQ(buffer[0], u'X');
  }
}

TEST(SystemTimeToStrTest, PiecesThatDoNotFitThrowTheBoundedRoutinesFailure) {
  // Longer than the whole buffer, so it cannot fit wherever it is used. It must outlive the tables
  // below, which keep pointers into it.
  const std::u16string longText(70, u'-');
  struct OverflowCase {
    const char* name;
    DateTimeFormatTable table;
    const char16_t* context;
  };
  // The context tells which routine gave up. In the first row the date "2024" is written, then
  // copying the separator fails; in the second the date format itself is too long. The third fails
  // with 2147942487 (0x80070057) because %s is not accepted, not for lack of room.
  const OverflowCase cases[] = {
      {"separator",
       {u"%u", u"%u", u"%u", u"%u", longText.c_str(), u"\""},
       u" [ErrorCode #2147942522] in Orlib::CheckedStringCchCopyEx"},
      {"date",
       {longText.c_str(), u"%u", u"%u", u"%u", u" ", u"\""},
       u" [ErrorCode #2147942522] in Orlib::CheckedStringCchPrintfEx"},
      {"unsupported conversion",
       {u"%s", u"%u", u"%u", u"%u", u" ", u"\""},
       u" [ErrorCode #2147942487] in Orlib::CheckedStringCchPrintfEx"},
  };
  for (const OverflowCase& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t buffer[kDateTimeTextCapacity];
    try {
      TOrlibDateTime::SystemTimeToStr(buffer, Time(2024, 1, 1, 0, 0, 0, 0), 0, c.table);
      ADD_FAILURE() << "no exception";
    } catch (const SystemException& failure) {
      EXPECT_TRUE(failure.Description.ends_with(c.context)) << failure.what();
    }
  }
}

// The locale form in the process's locale: the texts come from the platform, so these tests
// check how the pieces are put together and where the limits are.
std::string Locale(const SYSTEMTIME& time, uint32_t mode, std::size_t capacity = 256) {
  // The 0x7F filling makes sure that a terminator found below was written by the call.
  std::string buffer(capacity + 1, '\x7F');
  const std::size_t length = TOrlibDateTime::SystemTimeToStr(buffer.data(), capacity, time, mode);
  // Strictly less, because the terminator needs a place within the capacity too.
  EXPECT_LT(length, capacity);
  EXPECT_EQ(buffer[length], '\0');
  // No earlier zero may cut the text short, for instance one left between the date and the blank.
  EXPECT_EQ(std::strlen(buffer.c_str()), length);
  return buffer.substr(0, length);
}

// Compares the exact code but only the end of the description, as its beginning is the system's
// own text.
template <typename Call>
void ExpectSystemFailure(Call call, uint32_t code, const char16_t* context) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const SystemException& failure) {
    EXPECT_EQ(failure.ErrorCode, code);
    EXPECT_TRUE(failure.Description.ends_with(context)) << failure.what();
  }
}

TEST(SystemTimeToStrTest, LocaleFormJoinsDateAndTimeWithABlank) {
  const SYSTEMTIME time = Time(2024, 3, 7, 8, 5, 9, 42);
  const std::string date = Locale(time, dtsmDateOnly);
  const std::string clock = Locale(time, dtsmTimeOnly);
  ASSERT_FALSE(date.empty());
  ASSERT_FALSE(clock.empty());
  // Built from the two single parts, so the check holds for whatever date and time style the
  // locale uses.
  EXPECT_EQ(Locale(time, dtsmDateAndTime), date + " " + clock);
  EXPECT_NE(Locale(time, dtsmDateOnly | dtsmLongDate), "");
  // Only the lengths are compared, since the exact form without seconds depends on the locale.
  EXPECT_LT(Locale(time, dtsmTimeOnly | dtsmNoSeconds).size(), clock.size());
  // The weekday is worked out from the date: wDayOfWeek is 0 here, which would mean Sunday.
  EXPECT_EQ(Locale(time, dtsmDateOnly | dtsmDayName), "Thu");
}

TEST(SystemTimeToStrTest, LocaleFormGivesNothingForABadMode) {
  // The starting text shows that the buffer is emptied even though no part is written, unlike in
  // the table form.
  char buffer[16] = "unchanged";
  EXPECT_EQ(
      TOrlibDateTime::SystemTimeToStr(buffer, sizeof buffer, Time(2024, 3, 7, 8, 5, 9, 42), 3), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(SystemTimeToStrTest, LocaleFormThrowsWhenTheBufferIsTooSmall) {
  const SYSTEMTIME time = Time(2024, 3, 7, 8, 5, 9, 42);
  // The limits below are measured from the real lengths, since these vary with the locale.
  const std::size_t dateLength = Locale(time, dtsmDateOnly).size();
  const std::size_t clockLength = Locale(time, dtsmTimeOnly).size();
  char buffer[256];
  const auto call = [&](std::size_t capacity, uint32_t mode) {
    // Capacity and mode are captured by value because the inner lambda runs after the outer call
    // has returned; the buffer and time live as long as the test.
    return [&buffer, &time, capacity, mode] {
      TOrlibDateTime::SystemTimeToStr(buffer, capacity, time, mode);
    };
  };
  const char16_t* dateContext = u"] in TOrlibDateTime::SystemTimeToStr::GetDateFormat";
  const char16_t* timeContext = u"] in TOrlibDateTime::SystemTimeToStr::GetTimeFormat";
  // Capacity 0 is caught by the function's own check and must give the same code, 122, as the
  // platform's refusal.
  ExpectSystemFailure(call(0, dtsmDateOnly), 122, dateContext);
  // Room for all characters but not for the terminator, so the platform call itself fails.
  ExpectSystemFailure(call(dateLength, dtsmDateOnly), 122, dateContext);
  ExpectSystemFailure(call(0, dtsmTimeOnly), 122, timeContext);
  // The same limit for a time alone, reported under the time context.
  ExpectSystemFailure(call(clockLength, dtsmTimeOnly), 122, timeContext);
  // Room for the date but not for the blank after it.
  ExpectSystemFailure(call(dateLength + 1, dtsmDateAndTime), 0x8007007A,
                      u"] in TOrlibDateTime::SystemTimeToStr");
  // Room for the blank but not for the time.
  ExpectSystemFailure(call(dateLength + 2, dtsmDateAndTime), 122, timeContext);
  // Exactly enough room.
  EXPECT_EQ(TOrlibDateTime::SystemTimeToStr(buffer, dateLength + clockLength + 2, time, 0),
            dateLength + clockLength + 1);
}

TEST(SystemTimeToStrTest, LocaleFormRefusesAnInvalidDate) {
  char buffer[64];
  // 2023 is no leap year, so 29 February does not exist. The platform refuses it with code 87
  // although the buffer is large enough.
  ExpectSystemFailure(
      [&] {
        TOrlibDateTime::SystemTimeToStr(buffer, sizeof buffer, Time(2023, 2, 29, 0, 0, 0, 0), 1);
      },
      87, u"] in TOrlibDateTime::SystemTimeToStr::GetDateFormat");
}

}  // namespace
}  // namespace Orlib
