// Tests of the exception family: fields, texts, class names, copies and the throw helpers.
#include "foundation/orlib_exception.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/exception_history.h"
#include "foundation/text_conversion.h"
#include "platform/last_error.h"
#include "platform/system_message.h"

namespace Orlib {
namespace {

// The system's own text for a code, without its line end, as the description must begin.
std::u16string SystemText(uint32_t code) {
  // Stays null when the system has no text for the code.
  char16_t* buffer = nullptr;
  // With the allocate flag the function stores a pointer to its own buffer, so the address of
  // `buffer` is passed under the type of a text pointer.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char16_t*>(&buffer), 0, nullptr);
  std::u16string text(buffer == nullptr ? u"" : buffer, length);
  // The text was copied above, so the system's buffer can go now.
  LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
  return text;
}

struct SystemCase {
  const char* name;
  uint32_t code;
  const char* context;
  std::u16string tail;  // what follows the system's text
};

TEST(SystemExceptionTest, DescriptionIsSystemTextCodeAndContext) {
  // The last row has the top bit set: 0x8007007A must print as 2147942522, not as a negative
  // number. A null and an empty context must give the same tail.
  const SystemCase cases[] = {
      {"no context", 2, nullptr, u" [ErrorCode #2]"},
      {"empty context", 2, "", u" [ErrorCode #2]"},
      {"conversion context", 87, "WideCharToMultiByte", u" [ErrorCode #87] in WideCharToMultiByte"},
      {"date context", 87, "Orlib::FileTimeToSystemTime",
       u" [ErrorCode #87] in Orlib::FileTimeToSystemTime"},
      {"result code prints unsigned", 0x8007007A, "Orlib::CheckedStringCchCopyEx",
       u" [ErrorCode #2147942522] in Orlib::CheckedStringCchCopyEx"},
  };
  for (const SystemCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string text = SystemText(c.code);
    // Without a system text the description would start with the fallback words, and the
    // comparison below would mean nothing.
    ASSERT_FALSE(text.empty());
    const SystemException failure(c.code, c.context);
    EXPECT_EQ(failure.Description, text + c.tail);
    EXPECT_EQ(failure.ErrorClass, 2u);
    EXPECT_EQ(failure.ErrorCode, c.code);
    EXPECT_EQ(failure.Detail, "");
    // The narrow message is derived from the finished description, so it includes the code and
    // context too.
    EXPECT_EQ(failure.Message, ToNarrowText(failure.Description));
    EXPECT_STREQ(failure.what(), failure.Message.c_str());
  }
}

TEST(SystemExceptionTest, CodeWithoutSystemTextIsAnUnknownSystemError) {
  // 0x12345678 is 305419896 in decimal; the test relies on the system having no message for it.
  const SystemException plain(0x12345678u);
  EXPECT_EQ(plain.Description, u"Unknown system error [ErrorCode #305419896]");
  const SystemException withContext(0x12345678u, "WideCharToMultiByte");
  EXPECT_STREQ(withContext.what(),
               "Unknown system error [ErrorCode #305419896] in WideCharToMultiByte");
}

TEST(SystemExceptionTest, ThrowHelpersCarryTheCodeAndContext) {
  // ThrowLastError reads this thread's last error, so no other system call may come between the
  // two.
  SetLastError(ERROR_ACCESS_DENIED);
  try {
    ThrowLastError("Orlib::GetOrlibTimerFrequency");
  } catch (const SystemException& failure) {
    EXPECT_EQ(failure.ErrorCode, 5u);
    // Only the tail is compared, because the text before it comes from the system.
    EXPECT_TRUE(failure.Description.ends_with(u" [ErrorCode #5] in Orlib::GetOrlibTimerFrequency"));
  }
  try {
    // Caught as the base class to show that ClassName() still gives the thrown type.
    ThrowSystemError(0x80070057, "TOrlibDateTime::SystemTimeToStr");
  } catch (const OrlibException& failure) {
    EXPECT_EQ(failure.ErrorCode, 0x80070057u);
    EXPECT_EQ(failure.ClassName(), "Orlib::SystemException");
    EXPECT_TRUE(failure.Description.ends_with(
        u" [ErrorCode #2147942487] in TOrlibDateTime::SystemTimeToStr"));
  }
}

TEST(OrlibExceptionTest, MessageFormsFillBothTexts) {
  // The euro sign has a place in the narrow code page (byte 0x80), while the Cyrillic letter has
  // none and becomes a question mark. Description keeps both unchanged.
  const OrlibException wide(u"Gr\u00FC\u00DFe \u20AC \u0416", 7, 9, "detail text");
  // The literal is split because a hex escape takes every hex digit that follows; "\xDFe" would be
  // read as one escape.
  EXPECT_EQ(wide.Message,
            "Gr\xFC\xDF"
            "e \x80 ?");
  EXPECT_EQ(wide.Description, u"Gr\u00FC\u00DFe \u20AC \u0416");
  EXPECT_EQ(wide.ErrorCode, 7u);
  EXPECT_EQ(wide.ErrorClass, 9u);
  EXPECT_EQ(wide.Detail, "detail text");
  EXPECT_EQ(wide.ClassName(), "Orlib::OrlibException");

  // The opposite direction: byte 0xE9 widens to U+00E9, while Message keeps the bytes as given.
  const OrlibException narrow("caf\xE9", 3, 4);
  EXPECT_EQ(narrow.Description, u"caf\u00E9");
  EXPECT_STREQ(narrow.what(), "caf\xE9");
  EXPECT_EQ(narrow.Detail, "");

  const OrlibException empty(u"", 0, 0);
  EXPECT_EQ(empty.Message, "");
  EXPECT_STREQ(empty.what(), "");
}

TEST(OrlibExceptionTest, DateTimeKindsCarryClassFiveAndTheirCodes) {
  // The u prefix selects the wide constructor, and with it code 13.
  const EOrlibDateTime wide(u"SetUTCMilliseconds(): Internal milliseconds overflow.");
  EXPECT_EQ(wide.ErrorClass, 5u);
  EXPECT_EQ(wide.ErrorCode, 13u);
  EXPECT_STREQ(wide.what(), "SetUTCMilliseconds(): Internal milliseconds overflow.");
  EXPECT_EQ(wide.ClassName(), "Orlib::EOrlibDateTime");

  // A plain literal selects the narrow constructor, which sets code 2.
  const EOrlibDateTime narrow("Invalid value of TOrlibDateTimeStrMode & dtsmModeMask");
  EXPECT_EQ(narrow.ErrorClass, 5u);
  EXPECT_EQ(narrow.ErrorCode, 2u);
  EXPECT_EQ(narrow.Description, u"Invalid value of TOrlibDateTimeStrMode & dtsmModeMask");
}

TEST(OrlibExceptionTest, DBIExceptionReportsTheRecordsTexts) {
  const DBIException failure(12, 34, "EZelDataSet", u"unknown column 'F\u00F6\u00F6' at offset 12",
                             "select * from Samples");
  EXPECT_STREQ(failure.what(), "unknown column 'F\xF6\xF6' at offset 12");
  // Here ClassName() is the reported name and not "Orlib::DBIException".
  EXPECT_EQ(failure.ClassName(), "EZelDataSet");
  EXPECT_EQ(failure.ReportedClassName, "EZelDataSet");
  EXPECT_EQ(failure.ErrorClass, 12u);
  EXPECT_EQ(failure.ErrorCode, 34u);
  EXPECT_EQ(failure.Detail, "select * from Samples");

  // Null texts must end up as empty strings in every field, including the narrow message.
  const DBIException nulls(1, 2, nullptr, nullptr, nullptr);
  EXPECT_STREQ(nulls.what(), "");
  EXPECT_EQ(nulls.ClassName(), "");
  EXPECT_EQ(nulls.Detail, "");
}

TEST(OrlibExceptionTest, CopiesDuplicateEveryFieldAndAreNotRecorded) {
  // The distinctive code makes this exception's entry easy to recognise in the shared history.
  const DBIException original(3, 0xC0FFEE01u, "EZelServer", u"gone", "detail");
  const auto before = ExceptionHistory::Entries();
  // Calling back() on an empty container is undefined, so the test stops here if nothing was
  // recorded.
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back().ErrorCode, 0xC0FFEE01u);

  // The defaulted copy constructor copies the fields and never reaches the recording call in the
  // other constructors.
  const DBIException copy(original);  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.ErrorClass, 3u);
  EXPECT_EQ(copy.ErrorCode, 0xC0FFEE01u);
  EXPECT_EQ(copy.Message, "gone");
  EXPECT_EQ(copy.Description, u"gone");
  EXPECT_EQ(copy.Detail, "detail");
  EXPECT_EQ(copy.ReportedClassName, "EZelServer");
  // Compares the two pointers, not the characters: each exception must own its storage.
  EXPECT_NE(copy.what(), original.what());  // its own text

  const auto after = ExceptionHistory::Entries();
  // A recorded copy would carry the same code as the original, so the unchanged size is what shows
  // that none was added.
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after.back().ErrorCode, 0xC0FFEE01u);
}

TEST(OrlibExceptionTest, CatchSitesSeeTheMessageAsStandardException) {
  try {
    // Percent signs must come through untouched, which shows that the message is not used as a
    // format.
    throw EOrlibDateTime(u"100% %s %n");
  } catch (const std::exception& failure) {
    EXPECT_STREQ(failure.what(), "100% %s %n");
  }
}

TEST(OrlibExceptionTest, FailedConversionRaisesSystemExceptionInstead) {
  const char16_t text[] = u"x";
  SetLastError(ERROR_INVALID_PARAMETER);
  // A message beyond the conversion limit (never read past its first character).
  EXPECT_THROW(
      {
        try {
          // Made, not thrown: its constructor is what fails.
          // NOLINTNEXTLINE(bugprone-throw-keyword-missing)
          OrlibException(std::u16string_view(text, kMaxNarrowConversionLength + 1), 1, 1);
        } catch (const SystemException& failure) {
          EXPECT_TRUE(failure.Description.ends_with(u"] in WideCharToMultiByte"));
          // Passed on so that the surrounding EXPECT_THROW can check the type.
          throw;
        }
      },
      SystemException);
}

}  // namespace
}  // namespace Orlib
