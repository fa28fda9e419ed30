// The registry type rules of ReadRegistryDword, on settings files written by the test.
#include "frame/registry_settings.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/test_client.h"
#include "frame/zel_media_streamer.h"

namespace Zel::Testing {
namespace {

// No accepted row in the table below reads as 32, so a 32 in the output can only have come from
// the default path, which must also return type 0.
constexpr int32_t kDefault = 32;

// "hex(N):" data of a UTF-16LE text with its terminator (N = 1, 2 or 7).
std::string HexText(int type, const std::u16string& text) {
  std::string line = "hex(" + std::to_string(type) + "):";
  // One character prints as two hex pairs with two commas, six characters plus the terminator, so
  // eight bytes are enough.
  char byte[8];
  // The length of the string counts, not its first zero, so zeros inside the text are written out
  // too. The added zero means that even an empty text yields one pair of bytes.
  for (char16_t c : text + u'\0') {
    // Low byte first, as the registry stores it: u'9' gives "39,00,".
    std::snprintf(byte, sizeof(byte), "%02x,%02x,", c & 0xFF, c >> 8);
    line += byte;
  }
  // Drops the comma after the last byte. The loop runs at least once, so there is one to drop.
  line.pop_back();
  return line;
}

struct Case {
  const char* name;
  std::vector<std::string> lines;  // under the settings key; empty: no key at all
  DWORD type;                      // result of ReadRegistryDword
  int32_t value;                   // the setting afterwards
};

// Starts the output at 12345, which is neither the default nor a value in any row, so a read that
// stores nothing is noticed.
int32_t ReadNumRecords(DWORD& type) {
  int32_t value = 12345;
  type = ReadRegistryDword(RegistryRoot{HKEY_LOCAL_MACHINE, kSettingsRootAccess},
                           u"SOFTWARE\\Brenvik\\Zel\\ZelTCServer", u"NumRecords", value, kDefault);
  return value;
}

// The long variable forces a second expansion round: its 21-character reference gets room for 277
// characters, but 300 blanks, the digit and the terminator need 302. The blanks then count as
// leading ones and the result is 7.
TEST(ReadRegistryDword, TypeRules) {
  ::setenv("ZEL_FRAME_TEST_LEVEL", "48", 1);
  ::setenv("ZEL_FRAME_TEST_LONG", (std::string(300, ' ') + "7").c_str(), 1);
  ::unsetenv("ZEL_FRAME_TEST_UNSET");
  const std::string v = "\"NumRecords\"=";
  // Rows sit on both sides of each limit. For qword -2147483649 the low half alone would read as
  // 2147483647, so the default proves that all 64 bits are range checked. Text saturates instead:
  // "2147483648" is accepted as 2147483647. In the row with a zero inside, only the final
  // terminator is dropped, so parsing stops at the inner zero and the number does not fill the
  // text.
  const Case cases[] = {
      {"no key", {}, 0, kDefault},
      {"no value", {"\"PresendMinLvl\"=dword:00000005"}, 0, kDefault},
      {"dword", {v + "dword:00000040"}, REG_DWORD, 64},
      {"dword negative", {v + "dword:fffffffb"}, REG_DWORD, -5},
      {"binary of 4 bytes", {v + "hex:40,01,00,00"}, REG_BINARY, 0x140},
      {"binary of 2 bytes", {v + "hex:40,00"}, 0, kDefault},
      {"binary of 5 bytes", {v + "hex:40,00,00,00,00"}, 0, kDefault},
      {"big endian", {v + "hex(5):00,00,00,40"}, REG_DWORD_BIG_ENDIAN, 64},
      {"big endian of 3 bytes", {v + "hex(5):00,00,40"}, 0, kDefault},
      {"qword -1", {v + "hex(b):ff,ff,ff,ff,ff,ff,ff,ff"}, REG_QWORD, -1},
      {"qword 64", {v + "hex(b):40,00,00,00,00,00,00,00"}, REG_QWORD, 64},
      {"qword 2147483647", {v + "hex(b):ff,ff,ff,7f,00,00,00,00"}, REG_QWORD, 2147483647},
      {"qword 2147483648", {v + "hex(b):00,00,00,80,00,00,00,00"}, 0, kDefault},
      {"qword -2147483648", {v + "hex(b):00,00,00,80,ff,ff,ff,ff"}, REG_QWORD, INT32_MIN},
      {"qword -2147483649", {v + "hex(b):ff,ff,ff,7f,ff,ff,ff,ff"}, 0, kDefault},
      {"qword of 4 bytes", {v + "hex(b):40,00,00,00"}, 0, kDefault},
      {"text blank then 64", {v + "\" 64\""}, REG_SZ, 64},
      {"text 64 then blank", {v + "\"64 \""}, 0, kDefault},
      {"text tab and line end then 12", {v + HexText(1, u"\t\r\n12")}, REG_SZ, 12},
      {"text hex number", {v + "\"0x40\""}, 0, kDefault},
      {"text empty", {v + "\"\""}, 0, kDefault},
      {"text blanks only", {v + "\"   \""}, 0, kDefault},
      {"text letters", {v + "\"abc\""}, 0, kDefault},
      {"text sign only", {v + "\"-\""}, 0, kDefault},
      {"text -5", {v + "\"-5\""}, REG_SZ, -5},
      {"text +7", {v + "\"+7\""}, REG_SZ, 7},
      {"text sign then blank", {v + "\"- 5\""}, 0, kDefault},
      {"text above the limit", {v + "\"2147483648\""}, REG_SZ, 2147483647},
      {"text far above the limit", {v + "\"99999999999999999999\""}, REG_SZ, 2147483647},
      {"text below the limit", {v + "\"-2147483649\""}, REG_SZ, INT32_MIN},
      {"text long", {v + "\"          123456\""}, REG_SZ, 123456},
      {"text with a zero inside",
       {v + HexText(1, std::u16string(u"64\0"
                                      u"9",
                                      4))},
       0,
       kDefault},
      {"text without terminator", {v + "hex(1):36,00,34,00"}, REG_SZ, 64},
      {"expanded variable", {v + HexText(2, u"%ZEL_FRAME_TEST_LEVEL%")}, REG_EXPAND_SZ, 48},
      {"expanded long variable", {v + HexText(2, u"%ZEL_FRAME_TEST_LONG%")}, REG_EXPAND_SZ, 7},
      {"expanded unset variable", {v + HexText(2, u"%ZEL_FRAME_TEST_UNSET%")}, 0, kDefault},
      {"expanded plain number", {v + HexText(2, u" 9")}, REG_EXPAND_SZ, 9},
      {"multi text", {v + HexText(7, std::u16string(u"64\0", 3))}, 0, kDefault},
      {"none type", {v + "hex(0):40,00,00,00"}, 0, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile settings(c.lines);
    DWORD type = 99;
    // This call must come before the check of the type, since it is what fills it in.
    EXPECT_EQ(ReadNumRecords(type), c.value);
    EXPECT_EQ(type, c.type);
  }
}

// With no settings to read, the failure must take the same path as an unreadable value: default
// stored, type 0 returned.
TEST(ReadRegistryDword, MissingFileGivesTheDefault) {
  ::setenv("ZEL_REGISTRY_FILE", "/nonexistent/zel-frame-settings.reg", 1);
  DWORD type = 99;
  EXPECT_EQ(ReadNumRecords(type), kDefault);
  EXPECT_EQ(type, 0u);
}

// An empty path lets ReadNumber query the root handle directly, but only if its access holds both
// a view bit and KEY_QUERY_VALUE. KEY_WOW64_32KEY alone lacks the query right, and 0 also lacks a
// view, for which the 64-bit one is chosen.
TEST(ReadRegistryDword, EmptyPathReadsTheRootItself) {
  const std::string path = TemporaryPath(".reg").string();
  FILE* file = std::fopen(path.c_str(), "w");
  // Ends the test here, since the write below needs an open file.
  ASSERT_NE(file, nullptr);
  std::fputs(
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n\"Level\"=dword:00000005\n",
      file);
  // Closing flushes the text to disk before the first read looks for it.
  std::fclose(file);
  ::setenv("ZEL_REGISTRY_FILE", path.c_str(), 1);
  // Opened with the rights the read needs, or without them (then the root is opened again).
  for (DWORD access : {kSettingsRootAccess, DWORD{KEY_WOW64_32KEY}, DWORD{0}}) {
    SCOPED_TRACE(access);
    // Three different numbers tell the outcomes apart: 0 untouched, 1 the default, 5 the value in
    // the file.
    int32_t value = 0;
    EXPECT_EQ(ReadRegistryDword(RegistryRoot{HKEY_LOCAL_MACHINE, access}, u"", u"Level", value, 1),
              REG_DWORD);
    EXPECT_EQ(value, 5);
  }
  ::setenv("ZEL_REGISTRY_FILE", "/nonexistent/zel-frame-settings.reg", 1);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace Zel::Testing
