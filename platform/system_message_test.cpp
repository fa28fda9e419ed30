// Tests of FormatMessageW over the message table, and of LocalFree.
#include "platform/system_message.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/last_error.h"

namespace {

// Checks FormatMessageW through its results and the last error, and LocalFree through its null
// return. Tests of known and unknown codes go through AllocatedMessage, which lets the function
// allocate, copies the text out and frees the buffer. The other tests call FormatMessageW directly
// with a local array to probe size limits and refused flags. Where the last error matters, it is
// set to 0 first so that a value left by an earlier call cannot pass the check.
constexpr DWORD kSystemFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// Asks for a message the way the exception texts are built: allocated, default language.
bool AllocatedMessage(DWORD code, std::u16string& text) {
  // Starts as null so that the failure branch can tell whether the call stored a pointer.
  LPWSTR buffer = nullptr;
  // With the allocate flag the function writes a pointer through buffer, hence the address of the
  // variable cast to LPWSTR. Size 0 asks for no more room than the text needs.
  const DWORD length = FormatMessageW(kSystemFlags | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                                      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (length == 0) {
    EXPECT_EQ(buffer, nullptr);
    return false;
  }
  // The text is copied and its terminator read before LocalFree, after which buffer must not be
  // touched.
  text.assign(buffer, length);
  EXPECT_EQ(buffer[length], u'\0');
  EXPECT_EQ(LocalFree(buffer), nullptr);
  return true;
}

// The 0x8007 rows cover the mapping to system errors: 0x57 is 87, 0x7A is 122 and 0x0E is 14. The
// 0x80004 rows are found in the second table.
TEST(FormatMessageTest, KnownCodesHaveTheirTextsEndingInCrLf) {
  struct Case {
    DWORD code;
    std::u16string text;
  } cases[] = {
      {0, u"The operation completed successfully.\r\n"},
      {2, u"The system cannot find the file specified.\r\n"},
      {5, u"Access is denied.\r\n"},
      {6, u"The handle is invalid.\r\n"},
      {8, u"Not enough memory resources are available to process this command.\r\n"},
      {13, u"The data is invalid.\r\n"},
      {87, u"The parameter is incorrect.\r\n"},
      {122, u"The data area passed to a system call is too small.\r\n"},
      {234, u"More data is available.\r\n"},
      {1113,
       u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
      {0x80070057u, u"The parameter is incorrect.\r\n"},
      {0x8007007Au, u"The data area passed to a system call is too small.\r\n"},
      {0x8007000Eu, u"Not enough memory resources are available to complete this operation.\r\n"},
      {0x80004002u, u"No such interface supported\r\n"},
      {0x80004003u, u"Invalid pointer\r\n"},
      {0x80004005u, u"Unspecified error\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::u16string text;
    ASSERT_TRUE(AllocatedMessage(c.code, text));
    EXPECT_EQ(text, c.text);
  }
}

TEST(FormatMessageTest, UnknownCodesHaveNoText) {
  // 0x80071234 is reduced to 4660, which has no entry; 0xDEADBEEF is looked up unchanged because
  // its high half is not 0x8007.
  for (DWORD code : {1u, 99999u, 0x80071234u, 0xDEADBEEFu}) {
    SCOPED_TRACE(code);
    SetLastError(0);
    std::u16string text;
    EXPECT_FALSE(AllocatedMessage(code, text));
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  }
}

TEST(FormatMessageTest, CallersBufferMustHoldTextAndTerminator) {
  const std::u16string expected = u"Access is denied.\r\n";
  // 19 characters and the terminator make 20, the smallest size that succeeds; the second call
  // passes 19 and must fail.
  const auto exact = static_cast<DWORD>(expected.size() + 1);
  char16_t buffer[64];
  EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, 5, 0, buffer, exact, nullptr), expected.size());
  // Building the string from the bare pointer reads up to the terminator, so this also shows that
  // one was written in the right place.
  EXPECT_EQ(std::u16string(buffer), expected);
  SetLastError(0);
  EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, 5, 0, buffer, exact - 1, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(FormatMessageTest, UnsupportedRequestsFail) {
  char16_t buffer[64];
  const struct {
    const char* name;
    DWORD flags;
    LPWSTR buffer;
  } cases[] = {
      {"not from the system", FORMAT_MESSAGE_IGNORE_INSERTS, buffer},
      {"from a string", kSystemFlags | FORMAT_MESSAGE_FROM_STRING, buffer},
      {"no buffer", kSystemFlags, nullptr},
      // The text of 317 has inserts, which are not expanded.
      {"inserts not ignored", FORMAT_MESSAGE_FROM_SYSTEM, buffer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    // The text of 317 is longer than 64 characters, yet the last row expects
    // ERROR_INVALID_PARAMETER, because inserts are checked before size.
    EXPECT_EQ(FormatMessageW(c.flags, nullptr, 317, 0, c.buffer, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

}  // namespace
