// Tests of the Windows-1252 and UTF-8 conversions and their Windows length and error rules.
#include "platform/code_page.h"

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/last_error.h"

namespace {

using Zel::Platform::FromUtf8;
using Zel::Platform::ToUtf8;

// Converts with an explicit length through a length query first, as callers do.
std::string ToNarrow(UINT codePage, std::u16string_view text, BOOL* usedDefault = nullptr,
                     LPCSTR defaultChar = nullptr, DWORD flags = 0) {
  // The second call gets exactly the size the query returned, so each use also checks that
  // counting and writing agree. The text must not be empty, since a source length of 0 is an
  // error.
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0,
                                         defaultChar, usedDefault);
  // A fatal assertion cannot be used in a function that returns a value, so the helper carries on
  // after a failure here.
  EXPECT_GT(needed, 0);
  std::string out(static_cast<std::size_t>(needed), '\0');
  EXPECT_EQ(WideCharToMultiByte(codePage, flags, text.data(), length, out.data(), needed,
                                defaultChar, usedDefault),
            needed);
  return out;
}

// The counterpart of ToNarrow, with the same two calls and the same need for text that is not
// empty.
std::u16string ToWide(UINT codePage, std::string_view text, DWORD flags = 0) {
  const int length = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(codePage, flags, text.data(), length, nullptr, 0);
  EXPECT_GT(needed, 0);
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  EXPECT_EQ(MultiByteToWideChar(codePage, flags, text.data(), length, out.data(), needed), needed);
  return out;
}

TEST(Windows1252Test, KnownCharactersRoundTrip) {
  // The narrow literal for the second case is split before "e" because a hex escape takes in all
  // hex digits that follow, and "\xdfe" would be read as one value.
  struct Case {
    std::u16string wide;
    std::string narrow;
  } cases[] = {
      {u"plain ASCII 0-9", "plain ASCII 0-9"},
      {u"Gr\u00fc\u00dfe \u00e9\u00ff\u00a0",
       "Gr\xfc\xdf"
       "e \xe9\xff\xa0"},
      {u"\u20ac \u0160 \u0178 \u2122 \u2026", "\x80 \x8a \x9f \x99 \x85"},
      {u"\u0081\u008d\u008f\u0090\u009d", "\x81\x8d\x8f\x90\x9d"},  // the undefined bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.wide));
    // Starts as TRUE so that the check for FALSE passes only if the conversion wrote the variable.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(ToNarrow(CP_ACP, c.wide, &usedDefault), c.narrow);
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(ToWide(CP_ACP, c.narrow, MB_PRECOMPOSED), c.wide);
  }
}

// The way back searches the table for the first match, so this also fails if two of its entries
// are equal.
TEST(Windows1252Test, EveryByteRoundTrips) {
  std::string all;
  // Covers the 255 values 0x01 to 0xFF; zero is left out.
  for (int byte = 1; byte < 256; ++byte) all += static_cast<char>(byte);
  const std::u16string wide = ToWide(CP_ACP, all);
  ASSERT_EQ(wide.size(), all.size());
  BOOL usedDefault = TRUE;
  EXPECT_EQ(ToNarrow(CP_ACP, wide, &usedDefault), all);
  EXPECT_FALSE(usedDefault);
}

// U+0080 and U+0085 fail although U+0081 converts, because bytes 0x80 and 0x85 belong to U+20AC
// and U+2026. A surrogate pair must give one default character, not one for each half.
TEST(Windows1252Test, UnrepresentableCharactersBecomeTheDefaultCharacter) {
  struct Case {
    const char* name;
    std::u16string wide;
    LPCSTR defaultChar;
    std::string narrow;
  } cases[] = {
      {"CJK", u"a\u65e5\u672cb", nullptr, "a??b"},
      {"no best fit for accented capitals outside Latin-1", u"\u0100\u0141", nullptr, "??"},
      {"C1 controls the code page does not define back", u"\u0080\u0085", nullptr, "??"},
      {"surrogate pair is one character", u"x\U0001F600y", nullptr, "x?y"},
      {"lone surrogate", u"x\xD800y", nullptr, "x?y"},
      {"own default character", u"\u65e5", "*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The results must be the same for all three values, as Windows-1252 ignores its flags.
    for (DWORD flags : {0u, 0x200u, WC_NO_BEST_FIT_CHARS}) {
      SCOPED_TRACE(flags);
      // Starts as FALSE here, the opposite of the expected value, so a missing write is noticed.
      BOOL usedDefault = FALSE;
      EXPECT_EQ(ToNarrow(CP_ACP, c.wide, &usedDefault, c.defaultChar, flags), c.narrow);
      EXPECT_TRUE(usedDefault);
    }
  }
}

TEST(LengthRulesTest, TerminatorCountedOnlyForMinusOne) {
  const char16_t* text = u"abc";
  // The filler makes a missing terminator visible: without a zero written at index 3 the string
  // comparison below would run on into the x characters.
  char narrow[8] = "xxxxxxx";
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr), 4);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, 8, nullptr, nullptr), 4);
  EXPECT_STREQ(narrow, "abc");
  // Filled again because the call above left a zero at index 3, which would hide whether the next
  // call writes there.
  std::memset(narrow, 'x', sizeof(narrow));
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, narrow, 8, nullptr, nullptr), 3);
  EXPECT_EQ(narrow[3], 'x');  // no terminator added

  char16_t wide[8];
  std::fill(std::begin(wide), std::end(wide), u'x');
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 8), 4);
  // The string is built up to the first zero, so this too depends on the converted terminator.
  EXPECT_EQ(std::u16string(wide), u"abc");
  std::fill(std::begin(wide), std::end(wide), u'x');
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, wide, 8), 3);
  EXPECT_EQ(wide[3], u'x');
}

TEST(LengthRulesTest, TooSmallBufferFailsWithInsufficientBuffer) {
  char narrow[4];
  char16_t wide[4];
  // Cleared before each failing call so that an error left by an earlier one cannot satisfy the
  // check.
  SetLastError(0);
  // Four characters and the terminator need five bytes, one more than the buffer has.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abcd", -1, narrow, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(0);
  // A three-byte UTF-8 character that does not fit entirely.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"ab\u20ac", 3, narrow, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, wide, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Exactly enough room.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, narrow, 4, nullptr, nullptr), 4);
  // The same four-unit buffer now suffices, as "abc" and its terminator fill it exactly, which
  // pins the limit from both sides.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 4), 4);
}

TEST(LengthRulesTest, BadArgumentsFail) {
  char narrow[4];
  char16_t wide[4];
  struct Case {
    const char* name;
    // The call is stored and not run while the table is built, so the loop can clear the last
    // error immediately before it. The lambdas refer to the local buffers and must not outlive
    // this test.
    std::function<int()> call;
    long error;
  } cases[] = {
      {"empty source",
       [&] { return WideCharToMultiByte(CP_ACP, 0, u"a", 0, narrow, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"null source",
       [&] { return WideCharToMultiByte(CP_ACP, 0, nullptr, -1, narrow, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"negative size",
       [&] { return WideCharToMultiByte(CP_ACP, 0, u"a", 1, narrow, -1, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"unknown code page",
       [&] { return WideCharToMultiByte(437, 0, u"a", 1, narrow, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 with a default character",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"UTF-8 with a best-fit flag",
       [&] {
         // The default character and usedDefault are null, so the flag is the only thing that can
         // be refused. Windows-1252 accepts the same flag.
         return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, narrow, 4, nullptr,
                                    nullptr);
       },
       ERROR_INVALID_FLAGS},
      {"multi-byte empty source", [&] { return MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 4); },
       ERROR_INVALID_PARAMETER},
      {"multi-byte null buffer with a size",
       [&] { return MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 4); }, ERROR_INVALID_PARAMETER},
      {"UTF-8 with precomposed",
       [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 4); },
       ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(Utf8Test, RoundTripsAllPlanes) {
  using namespace std::string_literals;
  // An embedded NUL is an ordinary character for an explicit length.
  const std::u16string withNul = u"a\u00e9\u20ac\U0001F600z\0end"s;
  // The s suffix keeps the literal's full length; without it the string would end at the embedded
  // zero. The characters before z take one, two, three and four bytes, and the last of them takes
  // two UTF-16 units.
  const std::string expected = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\0end"s;
  EXPECT_EQ(ToNarrow(CP_UTF8, withNul), expected);
  EXPECT_EQ(ToWide(CP_UTF8, expected), withNul);
  EXPECT_EQ(ToUtf8(withNul), expected);
  EXPECT_EQ(FromUtf8(expected), withNul);
}

TEST(Utf8Test, LoneSurrogatesBecomeReplacementOrFail) {
  // Covers a low surrogate with no high one before it and a high surrogate at the end of the
  // input. The literal is split because b is a hex digit and would join the escape.
  const std::u16string wide =
      u"a\xDC00"
      u"b\xD800";
  EXPECT_EQ(ToNarrow(CP_UTF8, wide),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  EXPECT_EQ(ToUtf8(wide),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  // The replaced text would need 8 bytes, so with room for 16 the failure can come only from the
  // surrogates.
  char narrow[16];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                static_cast<int>(wide.size()), narrow, 16, nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

// A part that could still begin a valid sequence is replaced as a whole: E2 82 gives one U+FFFD.
// C0 can begin none, and 80 cannot follow E0, so in those cases each byte is replaced separately:
// E0 80 AF gives three.
TEST(Utf8Test, InvalidSequencesBecomeOneReplacementPerMaximalPart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string wide;
  } cases[] = {
      {"truncated two-byte", "a\xc3", u"a\uFFFD"},
      {"truncated three-byte before ASCII",
       "\xe2\x82"
       "A",
       u"\uFFFDA"},
      {"overlong slash", "\xc0\xaf", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"stray continuation", "\x80x", u"\uFFFDx"},
      {"byte FF", "\xff", u"\uFFFD"},
      {"largest code point", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToWide(CP_UTF8, c.bytes), c.wide);
    EXPECT_EQ(FromUtf8(c.bytes), c.wide);
    // Validity is derived from the expected text, so a case whose input properly encodes U+FFFD
    // would be misjudged and must not be added to this table.
    const bool valid = c.wide.find(u'\uFFFD') == std::u16string::npos;
    // The longest expected result is four units, so a lack of room cannot cause the failures
    // below.
    char16_t wide[16];
    SetLastError(0);
    const int result = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                           static_cast<int>(c.bytes.size()), wide, 16);
    if (valid) {
      // For U+10FFFF this is 2, the surrogate pair.
      EXPECT_EQ(result, static_cast<int>(c.wide.size()));
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
  }
}

}  // namespace
