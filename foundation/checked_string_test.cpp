// Tests of the bounded copy and format routines: room, truncation, conversions and the checked
// forms.
#include "foundation/checked_string.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/orlib_exception.h"

namespace Orlib {
namespace {

// `capacity` is the room reported to the function, smaller than the real buffer, so that a write
// past it can be detected.
struct CopyCase {
  const char* name;
  std::size_t capacity;
  const char16_t* source;
  HRESULT result;
  const char16_t* written;
};

TEST(BoundedCopyTest, CopiesWithinTheRoomAndAlwaysTerminates) {
  // The capacity includes the terminator: with 3 places for "abc", two characters and the NUL fit,
  // leaving "ab".
  const CopyCase cases[] = {
      {"fits with room to spare", 8, u"abc", S_OK, u"abc"},
      {"fits exactly", 4, u"abc", S_OK, u"abc"},
      {"one too long", 3, u"abc", STRSAFE_E_INSUFFICIENT_BUFFER, u"ab"},
      {"only the terminator fits", 1, u"abc", STRSAFE_E_INSUFFICIENT_BUFFER, u""},
      {"empty source", 1, u"", S_OK, u""},
      {"null source", 2, nullptr, S_OK, u""},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t buffer[16];
    // The filler makes a stray write visible: the place just past the reported room must still
    // hold '#' afterwards.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    char16_t* position = buffer;
    std::size_t remaining = c.capacity;
    EXPECT_EQ(BoundedCopy(position, remaining, c.source), c.result);
    const std::u16string expected = c.written;
    EXPECT_EQ(std::u16string(buffer), expected);
    EXPECT_EQ(position, buffer + expected.size());
    // The terminator's own place still counts as room: 8 places less the 3 of "abc" leave 5.
    EXPECT_EQ(remaining, c.capacity - expected.size());
    EXPECT_EQ(buffer[c.capacity], u'#');  // nothing beyond the room
  }
}

TEST(BoundedCopyTest, RefusesCapacitiesOutsideTheLimits) {
  char buffer[4] = "xyz";
  // The second capacity far exceeds the four-byte buffer, so the test relies on the refusal coming
  // before any write. It also covers the narrow form of the template.
  for (std::size_t capacity : {std::size_t{0}, kMaxBoundedCapacity + 1}) {
    SCOPED_TRACE(capacity);
    char* position = buffer;
    std::size_t remaining = capacity;
    EXPECT_EQ(BoundedCopy(position, remaining, "a"), E_INVALIDARG);
    EXPECT_EQ(position, buffer);
    EXPECT_EQ(remaining, capacity);
    EXPECT_STREQ(buffer, "xyz");
  }
}

// `written` is the text expected in the buffer, which for E_INVALIDARG is empty even if characters
// were put there before the error.
struct FormatCase {
  const char* name;
  const char16_t* format;
  std::vector<FormatArgument> arguments;
  std::size_t capacity;
  HRESULT result;
  const char16_t* written;
};

TEST(BoundedFormatTest, WritesTheIntegerConversions) {
  // In the cut case, 6 places leave room for five characters, so "2024/" stays and both digits of
  // "03" are dropped. Among the signed cases, "%03d" counts the minus sign in the width, so -5
  // becomes "-05".
  const FormatCase cases[] = {
      {"year", u"%04u", {MakeFormatArgument(uint16_t{2024})}, 64, S_OK, u"2024"},
      {"padded year", u"%04u", {MakeFormatArgument(5u)}, 64, S_OK, u"0005"},
      {"wider than the width", u"%02u", {MakeFormatArgument(123u)}, 64, S_OK, u"123"},
      {"zero", u"%u", {MakeFormatArgument(0u)}, 64, S_OK, u"0"},
      {"largest", u"%u", {MakeFormatArgument(UINT64_MAX)}, 64, S_OK, u"18446744073709551615"},
      {"blank padding", u"[%4u]", {MakeFormatArgument(7u)}, 64, S_OK, u"[   7]"},
      {"left aligned", u"[%-4u]", {MakeFormatArgument(7u)}, 64, S_OK, u"[7   ]"},
      {"signed", u"%d|%03d", {MakeFormatArgument(-5), MakeFormatArgument(-5)}, 64, S_OK, u"-5|-05"},
      {"smallest signed",
       u"%d",
       {MakeFormatArgument(INT64_MIN)},
       64,
       S_OK,
       u"-9223372036854775808"},
      {"percent", u"100%%", {}, 64, S_OK, u"100%"},
      {"extra arguments unused",
       u"%02u:%02u",
       {MakeFormatArgument(8u), MakeFormatArgument(5u), MakeFormatArgument(9u)},
       64,
       S_OK,
       u"08:05"},
      {"cut at the room",
       u"%04u/%02u",
       {MakeFormatArgument(2024u), MakeFormatArgument(3u)},
       6,
       STRSAFE_E_INSUFFICIENT_BUFFER,
       u"2024/"},
      {"too few arguments", u"%u %u", {MakeFormatArgument(1u)}, 64, E_INVALIDARG, u""},
      {"unsupported conversion", u"%s", {MakeFormatArgument(1u)}, 64, E_INVALIDARG, u""},
      {"dangling percent", u"abc%", {}, 64, E_INVALIDARG, u""},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts uninitialized, so reading it as a string below depends on the terminator
    // being written for every result, E_INVALIDARG included.
    char16_t buffer[64];
    char16_t* position = buffer;
    std::size_t remaining = c.capacity;
    EXPECT_EQ(BoundedFormat(position, remaining, c.format, c.arguments), c.result);
    const std::u16string expected = c.written;
    EXPECT_EQ(std::u16string(buffer), expected);
    // The header says where the position stands for success and for a cut text, so it is checked
    // for those results.
    if (c.result != E_INVALIDARG) {
      EXPECT_EQ(position, buffer + expected.size());
      EXPECT_EQ(remaining, c.capacity - expected.size());
    }
  }
}

// Each piece starts on the terminator of the one before and overwrites it, which joins the pieces
// into one text. The room goes from 32 to 31 after the first quote, to 21 after the ten characters
// of the date and to 20 after the last quote.
TEST(CheckedStringTest, ConsecutivePiecesAdvanceThePosition) {
  char16_t buffer[32];
  char16_t* position = buffer;
  std::size_t remaining = 32;
  CheckedStringCchCopyEx(position, remaining, u"\"");
  CheckedStringCchPrintfEx(position, remaining, u"%04u/%02u/%02u", WORD{2024}, WORD{3}, WORD{7});
  CheckedStringCchCopyEx(position, remaining, u"\"");
  EXPECT_EQ(std::u16string(buffer), u"\"2024/03/07\"");
  EXPECT_EQ(remaining, 32u - 12u);
  EXPECT_EQ(position, buffer + 12);
}

// Runs both checked forms into both kinds of failure: capacity 4 cuts the text, and capacity 0 is
// refused as an argument.
TEST(CheckedStringTest, FailuresThrowWithTheirResultCodeAndContext) {
  char16_t buffer[4];
  struct FailureCase {
    const char* name;
    std::size_t capacity;
    bool copy;
    const char16_t* tail;
  };
  // The numbers are the result codes in unsigned decimal: 2147942522 is 0x8007007A,
  // STRSAFE_E_INSUFFICIENT_BUFFER, and 2147942487 is 0x80070057, E_INVALIDARG.
  const FailureCase cases[] = {
      {"copy cut", 4, true, u" [ErrorCode #2147942522] in Orlib::CheckedStringCchCopyEx"},
      {"copy without room", 0, true, u" [ErrorCode #2147942487] in Orlib::CheckedStringCchCopyEx"},
      {"format cut", 4, false, u" [ErrorCode #2147942522] in Orlib::CheckedStringCchPrintfEx"},
      {"format without room", 0, false,
       u" [ErrorCode #2147942487] in Orlib::CheckedStringCchPrintfEx"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t* position = buffer;
    std::size_t remaining = c.capacity;
    try {
      if (c.copy) {
        CheckedStringCchCopyEx(position, remaining, u"too long");
      } else {
        CheckedStringCchPrintfEx(position, remaining, u"%u", 123456u);
      }
      // ADD_FAILURE does not leave the function, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const SystemException& failure) {
      // Only the end is compared, so the message text in front of the code may vary.
      EXPECT_TRUE(failure.Description.ends_with(c.tail)) << failure.what();
    }
  }
}

}  // namespace
}  // namespace Orlib
