// Tests of the ANSI code page conversions: round trips, the default character, lengths and limits.
#include "foundation/text_conversion.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/orlib_exception.h"
#include "platform/last_error.h"

namespace Orlib {
namespace {

// The same text in both encodings, compared in both directions, so a row may hold only characters
// that the code page represents exactly.
struct RoundTripCase {
  const char* name;
  std::u16string wide;
  std::string narrow;  // Windows-1252 bytes
};

TEST(TextConversionTest, ConvertsBothWaysThroughTheAnsiCodePage) {
  // The expected bytes assume Windows-1252 as the active code page. The narrow literal is split
  // after \xDF because a hex escape takes in every hex digit that follows, and the letter e is
  // one.
  const RoundTripCase cases[] = {
      {"ascii", u"Samples.ChannelID=7", "Samples.ChannelID=7"},
      {"latin letters", u"Gr\u00FC\u00DFe",
       "Gr\xFC\xDF"
       "e"},
      {"euro and dashes", u"\u20AC \u2013 \u2014", "\x80 \x96 \x97"},
      {"one character", u"x", "x"},
      {"percent signs", u"100% %s %n", "100% %s %n"},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Length -1 goes straight to the size query, which counts the terminator: for "x" it reports 2
    // and the result is cut to 1.
    EXPECT_EQ(ToNarrowText(c.wide.c_str(), -1), c.narrow);
    // A positive length takes the single attempt with three bytes reserved per character, so "x"
    // gets 3 bytes and shrinks to 1.
    EXPECT_EQ(ToNarrowText(c.wide.c_str(), static_cast<int>(c.wide.size())), c.narrow);
    EXPECT_EQ(ToNarrowText(c.wide), c.narrow);
    EXPECT_EQ(ToWideText(c.narrow.c_str(), -1), c.wide);
    EXPECT_EQ(ToWideText(c.narrow.c_str(), static_cast<int>(c.narrow.size())), c.wide);
    EXPECT_EQ(ToWideText(c.narrow), c.wide);
  }
}

TEST(TextConversionTest, CharactersOutsideTheCodePageBecomeTheDefaultCharacter) {
  // No best fit: a letter with a macron does not turn into its base letter.
  EXPECT_EQ(ToNarrowText(u"\u0100bc", -1), "?bc");
  EXPECT_EQ(ToNarrowText(u"\u0416\u4E2D!", -1), "?\?!");
  const char16_t loneSurrogate[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(ToNarrowText(loneSurrogate, -1), "a?b");
}

TEST(TextConversionTest, AbsentOrEmptyTextsGiveEmptyResults) {
  EXPECT_EQ(ToNarrowText(nullptr, -1), "");
  EXPECT_EQ(ToNarrowText(nullptr, 5), "");
  EXPECT_EQ(ToNarrowText(u"abc", 0), "");
  EXPECT_EQ(ToNarrowText(u"", -1), "");
  EXPECT_EQ(ToWideText(nullptr, -1), u"");
  EXPECT_EQ(ToWideText("abc", 0), u"");
  EXPECT_EQ(ToWideText("", -1), u"");
  EXPECT_EQ(ToNarrowText(std::u16string_view{}), "");
  EXPECT_EQ(ToWideText(std::string_view{}), u"");
}

TEST(TextConversionTest, ExplicitLengthsConvertExactlyThatManyCharacters) {
  EXPECT_EQ(ToNarrowText(u"abcdef", 3), "abc");
  EXPECT_EQ(ToWideText("abcdef", 4), u"abcd");
  // Characters after an embedded NUL belong to an explicit length.
  const std::string narrow = ToNarrowText(u"a\0b", 3);
  // The length is given because the constructor from a plain pointer would stop at the embedded
  // NUL.
  EXPECT_EQ(narrow, std::string("a\0b", 3));
  const std::u16string wide = ToWideText("a\0b", 3);
  EXPECT_EQ(wide, std::u16string(u"a\0b", 3));
}

TEST(TextConversionTest, LongTextsConvertCompletely) {
  const std::u16string wide(100000, u'\u00E9');
  const std::string narrow = ToNarrowText(wide.c_str(), -1);
  ASSERT_EQ(narrow.size(), wide.size());
  EXPECT_EQ(narrow, std::string(100000, '\xE9'));
  EXPECT_EQ(ToWideText(narrow), wide);
}

TEST(TextConversionTest, LengthAboveTheLimitThrowsWithTheLastError) {
  const char16_t text[] = u"x";
  // The limit check throws before any conversion call, so the reported code is whatever the
  // thread's last error already holds. At the limit, three bytes per character make 2147483646;
  // one character more would exceed INT_MAX.
  SetLastError(ERROR_ARITHMETIC_OVERFLOW);
  try {
    // The length is refused before any character past the first is read.
    ToNarrowText(text, kMaxNarrowConversionLength + 1);
    FAIL() << "no exception";
  } catch (const SystemException& failure) {
    EXPECT_EQ(failure.ErrorCode, static_cast<uint32_t>(ERROR_ARITHMETIC_OVERFLOW));
    EXPECT_TRUE(failure.Description.ends_with(u"] in WideCharToMultiByte"));
  }
  // A length far past the text on purpose: it is refused before the text is read.
  // NOLINTNEXTLINE(bugprone-string-constructor)
  EXPECT_THROW(ToNarrowText(std::u16string_view(text, 0x7FFFFFFF)), SystemException);
}

TEST(TextConversionTest, RefusedLengthsThrowWithTheirFunctionAsContext) {
  try {
    // -2 is neither positive nor the -1 marker, so it skips the single attempt and fails at the
    // size query.
    ToWideText("abc", -2);
    FAIL() << "no exception";
  } catch (const SystemException& failure) {
    EXPECT_EQ(failure.ErrorClass, kSystemErrorClass);
    EXPECT_TRUE(failure.Description.ends_with(u"] in MultiByteToWideChar"));
  }
  try {
    ToNarrowText(u"abc", -2);
    FAIL() << "no exception";
  } catch (const SystemException& failure) {
    EXPECT_TRUE(failure.Description.ends_with(u"] in WideCharToMultiByte"));
  }
}

}  // namespace
}  // namespace Orlib
