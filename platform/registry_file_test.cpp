// Tests of the registry file parser on well-formed and malformed files.
#include "platform/registry_file.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_page.h"
#include "platform/registry.h"

namespace {

using Zel::Platform::FoldRegistryName;
using Zel::Platform::FromUtf8;
using Zel::Platform::ParseRegistryFile;
using Zel::Platform::RegistryDocument;
using Zel::Platform::RegistryValue;

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n";
const std::u16string kKey = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test";

// Parses from a heap buffer of exactly the text's size, so that a read past its end is caught
// by AddressSanitizer.
RegistryDocument Parse(const std::string& bytes) {
  // For an empty text the array has no elements but the pointer is still not null, so the parser
  // gets a real pointer with size 0.
  auto buffer = std::make_unique<char[]>(bytes.size());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return ParseRegistryFile(buffer.get(), bytes.size());
}

// Folds both names the way the parser does, so tests may spell them in any case. The result points
// into the document and is valid only as long as the document is; null means that the key or the
// value is absent.
const RegistryValue* FindValue(const RegistryDocument& document, std::u16string_view key,
                               std::u16string_view name) {
  auto foundKey = document.keys.find(FoldRegistryName(key));
  if (foundKey == document.keys.end()) return nullptr;
  auto foundValue = foundKey->second.values.find(FoldRegistryName(name));
  return foundValue == foundKey->second.values.end() ? nullptr : &foundValue->second;
}

// Builds the bytes expected for a text value: low byte first, then a two-byte terminator. For x
// this gives 78 00 00 00.
std::vector<BYTE> Utf16Bytes(std::u16string_view text) {
  std::vector<BYTE> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::string ToUtf16File(const std::string& utf8) {
  // FF FE is the byte-order mark of UTF-16LE, and the units follow low byte first. Unlike
  // Utf16Bytes, no terminator is added, because a file has none.
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : FromUtf8(utf8)) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// One value as written in a file and the type and bytes it must parse to.
struct ValueCase {
  const char* name;
  std::string line;  // the value line(s) under [HKEY_LOCAL_MACHINE\SOFTWARE\Test]
  // Looked up through FindValue, so its case may differ from the line; the empty name stands for
  // the default value.
  std::u16string valueName;
  DWORD type;
  std::vector<BYTE> data;
};

// A dword: text is a number and is stored low byte first, so 00000020 becomes 20 00 00 00. The hex
// forms list bytes that are kept in their written order, as hex(5) shows with 00 00 00 40. The
// multi text case holds a and b, each with its terminator, and one more terminator that ends the
// list.
const ValueCase kValueCases[] = {
    {"dword", "\"NumRecords\"=dword:00000020", u"NumRecords", REG_DWORD, {0x20, 0, 0, 0}},
    {"short dword, capitals", "\"A\"=DWORD:FfFf", u"A", REG_DWORD, {0xFF, 0xFF, 0, 0}},
    {"dword with a comment",
     "\"A\"=dword:0000007d ; the upper level",
     u"A",
     REG_DWORD,
     {0x7D, 0, 0, 0}},
    {"text with escapes", R"("S"="C:\\dir \"q\"")", u"S", REG_SZ, Utf16Bytes(u"C:\\dir \"q\"")},
    {"empty text", "\"S\"=\"\"", u"S", REG_SZ, {0, 0}},
    {"non-ASCII text", "\"S\"=\"\xc3\xa9\xe2\x82\xac\"", u"S", REG_SZ, Utf16Bytes(u"\u00e9\u20ac")},
    {"default value", "@=\"x\"", u"", REG_SZ, Utf16Bytes(u"x")},
    {"blanks around =", "\"A\" = dword:1", u"A", REG_DWORD, {1, 0, 0, 0}},
    {"binary", "\"B\"=hex:01,02,ff", u"B", REG_BINARY, {1, 2, 0xFF}},
    {"empty binary", "\"B\"=hex:", u"B", REG_BINARY, {}},
    {"one-digit bytes", "\"B\"=hex:1, a ,0f", u"B", REG_BINARY, {1, 0xA, 0xF}},
    {"expandable text", "\"E\"=hex(2):25,00,41,00,25,00,00,00", u"E", REG_EXPAND_SZ,
     Utf16Bytes(u"%A%")},
    {"dword as hex(4)", "\"D\"=hex(4):40,00,00,00", u"D", REG_DWORD, {0x40, 0, 0, 0}},
    {"big-endian dword", "\"D\"=hex(5):00,00,00,40", u"D", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 0x40}},
    {"multi text",
     "\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00",
     u"M",
     REG_MULTI_SZ,
     {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
    {"qword",
     "\"Q\"=hex(b):ff,ff,ff,ff,ff,ff,ff,ff",
     u"Q",
     REG_QWORD,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"none", "\"N\"=hex(0):", u"N", REG_NONE, {}},
    {"continued binary", "\"B\"=hex:01,02,\\\r\n  03,04", u"B", REG_BINARY, {1, 2, 3, 4}},
    {"continued three times",
     "\"B\"=hex(2):41,\\\n 00,\\\n\t00,\\\n  00",
     u"B",
     REG_EXPAND_SZ,
     {0x41, 0, 0, 0}},
    {"value names ignore case",
     "\"nUmReCoRdS\"=dword:00000001",
     u"NumRecords",
     REG_DWORD,
     {1, 0, 0, 0}},
    {"later value wins", "\"A\"=dword:1\r\n\"a\"=dword:2", u"A", REG_DWORD, {2, 0, 0, 0}},
};

TEST(RegistryFileTest, ParsesEveryValueForm) {
  for (const ValueCase& c : kValueCases) {
    // Names the table row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    // Each row gets a file of its own, so a value left by one row cannot satisfy another.
    const RegistryDocument document =
        Parse(kHeader + "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n" + c.line + "\r\n");
    // The streamed message is evaluated only when the check fails, and errors then has a first
    // element.
    ASSERT_TRUE(document.errors.empty()) << document.errors[0].message;
    const RegistryValue* value = FindValue(document, kKey, c.valueName);
    // Stops the test here on null, since the checks below dereference the pointer.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
  }
}

TEST(RegistryFileTest, EncodingsLineEndsAndCommentsAreAccepted) {
  // The comment ending in a backslash stands directly before the B line. If the parser continued
  // it, B would become part of the comment and its lookup below would give null. The key is
  // spelled in mixed case and its line ends in a comment, so both are covered too.
  const std::string body =
      "; a comment line\r\n"
      "\r\n"
      "[hkey_local_machine\\Software\\TEST]  ; keys ignore case\r\n"
      "  \"A\"=dword:00000005\r\n"
      "; a comment ending in a backslash does not continue \\\r\n"
      "\"B\"=\"text\"\r\n";
  // The rows differ in encoding or line ends but must give the same A and B. The LF row also ends
  // without a final line end.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8", kHeader + body},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + kHeader + body},
      {"UTF-16LE with byte-order mark", ToUtf16File(kHeader + body)},
      {"LF line ends",
       "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]"
       "\n\"A\"=dword:5\n\"B\"=\"text\""},
      {"CR line ends",
       "Windows Registry Editor Version 5.00\r\r[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]"
       "\r\"A\"=dword:5\r\"B\"=\"text\"\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegistryDocument document = Parse(c.bytes);
    ASSERT_TRUE(document.errors.empty())
        << document.errors[0].line << ": " << document.errors[0].message;
    // The file says A and the lookup a, so this also checks that value names are folded.
    const RegistryValue* a = FindValue(document, kKey, u"a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, (std::vector<BYTE>{5, 0, 0, 0}));
    const RegistryValue* b = FindValue(document, kKey, u"B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, Utf16Bytes(u"text"));
  }
}

TEST(RegistryFileTest, DeletionsRemoveValuesAndKeys) {
  // The key deletion comes last and is spelled OLD, so it must find the earlier Old section
  // without regard to case and take Old\Child with it. The value Gone is first set and then
  // deleted, while Keep shows that the rest of the key stays.
  const RegistryDocument document = Parse(kHeader +
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n"
                                          "\"Keep\"=dword:1\r\n"
                                          "\"Gone\"=dword:2\r\n"
                                          "\"Gone\"=-\r\n"
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n"
                                          "\"A\"=dword:1\r\n"
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old\\Child]\r\n"
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Older]\r\n"
                                          "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\OLD]\r\n");
  ASSERT_TRUE(document.errors.empty()) << document.errors[0].message;
  EXPECT_NE(FindValue(document, kKey, u"Keep"), nullptr);
  EXPECT_EQ(FindValue(document, kKey, u"Gone"), nullptr);
  // Keys are counted in the map directly: Child and Older hold no values, so FindValue would
  // return null whether they exist or not.
  EXPECT_EQ(document.keys.count(FoldRegistryName(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Old")), 0u);
  EXPECT_EQ(document.keys.count(FoldRegistryName(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Old\\Child")), 0u);
  // A sibling whose name merely starts the same stays.
  EXPECT_EQ(document.keys.count(FoldRegistryName(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Older")), 1u);
}

TEST(RegistryFileTest, MalformedFilesAreReportedWithTheirLine) {
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n";
  struct Case {
    const char* name;
    // A string with its own length, since the big-endian row contains a zero byte and has to pass
    // the length 4 to keep it. The odd-length row is three bytes: the byte-order mark and half a
    // unit.
    std::string bytes;
    std::size_t line;  // of the first error
  } cases[] = {
      {"empty file", "", 1},
      {"no header", key + "\"A\"=dword:1\r\n", 1},
      {"old header", "REGEDIT4\r\n" + key, 1},
      {"section without ]", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\r\n", 2},
      {"unknown root", kHeader + "[HKEY_NOWHERE\\SOFTWARE]\r\n", 2},
      {"empty key name", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\Test]\r\n", 2},
      {"text after ]", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE] x\r\n", 2},
      {"value before any key", kHeader + "\"A\"=dword:1\r\n", 2},
      {"value in a deleted key", kHeader + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n\"A\"=dword:1",
       3},
      {"nine dword digits", kHeader + key + "\"A\"=dword:000000001\r\n", 3},
      {"dword letters", kHeader + key + "\"A\"=dword:xyz\r\n", 3},
      {"empty dword", kHeader + key + "\"A\"=dword:\r\n", 3},
      {"unterminated text", kHeader + key + "\"A\"=\"abc\r\n", 3},
      {"unterminated name", kHeader + key + "\"A=dword:1\r\n", 3},
      {"unknown escape", kHeader + key + "\"A\"=\"C:\\dir\"\r\n", 3},
      {"trailing comma", kHeader + key + "\"A\"=hex:01,02,\r\n", 3},
      {"three-digit byte", kHeader + key + "\"A\"=hex:123\r\n", 3},
      {"bad byte", kHeader + key + "\"A\"=hex:0g\r\n", 3},
      {"bad type", kHeader + key + "\"A\"=hex(zz):00\r\n", 3},
      {"type without ):", kHeader + key + "\"A\"=hex(2:00\r\n", 3},
      {"unknown form", kHeader + key + "\"A\"=text\r\n", 3},
      {"missing =", kHeader + key + "\"A\" dword:1\r\n", 3},
      {"text after the value", kHeader + key + "\"A\"=\"x\" y\r\n", 3},
      {"garbage line", kHeader + key + "NumRecords=32\r\n", 3},
      {"continuation at the end", kHeader + key + "\"A\"=hex:01,\\", 3},
      {"invalid UTF-8", kHeader + key + "\"A\"=\"\xC3(\"\r\n", 3},
      {"odd UTF-16 length",
       "\xFF\xFE"
       "W",
       1},
      {"big-endian UTF-16", std::string("\xFE\xFF\0W", 4), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegistryDocument document = Parse(c.bytes);
    // Must stop the test on failure, because the next checks read the first element.
    ASSERT_FALSE(document.errors.empty());
    EXPECT_EQ(document.errors[0].line, c.line) << document.errors[0].message;
    EXPECT_FALSE(document.errors[0].message.empty());
  }
}

TEST(RegistryFileTest, EveryMalformedLineIsListed) {
  const RegistryDocument document = Parse(kHeader +
                                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n"  // 2
                                          "\"A\"=dword:1\r\n"                         // 3
                                          "bad\r\n"                                   // 4
                                          "\"B\"=hex:01,\\\r\n"                       // 5
                                          "  zz\r\n"                                  // 6
                                          "\"C\"=dword:2\r\n"                         // 7
                                          "\"D\"=\"x\r\n");                           // 8
  // Three, not four: the continued pair counts as one error. The exact size also makes the three
  // index accesses below valid.
  ASSERT_EQ(document.errors.size(), 3u);
  EXPECT_EQ(document.errors[0].line, 4u);
  EXPECT_EQ(document.errors[1].line, 5u);  // a continued line counts from its first line
  EXPECT_EQ(document.errors[2].line, 8u);
  // The lines around the bad ones were read all the same.
  EXPECT_NE(FindValue(document, kKey, u"C"), nullptr);
}

// The parse results are not checked; the test fails only by a crash or by a sanitizer report, for
// which Parse supplies a buffer of the exact size.
TEST(RegistryFileTest, TruncatedAndMutatedFilesNeverCrash) {
  // Combines a comment, escapes, a continued line, the default value and several value forms, so
  // that cuts and edits reach many branches of the parser.
  const std::string file = kHeader +
                           "; settings\r\n"
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik\\Zel\\ZelTCServer]\r\n"
                           "\"NumRecords\"=dword:00000020\r\n"
                           "\"Text\"=\"a \\\\ b \\\" c\"\r\n"
                           "@=hex(2):25,00,41,00,\\\r\n  25,00,00,00\r\n"
                           "\"Q\"=hex(b):01,02,03,04,05,06,07,08\r\n";
  for (const std::string& whole : {file, ToUtf16File(file), "\xEF\xBB\xBF" + file}) {
    // Includes length 0 and the whole file, so each possible cut is tried. In the UTF-16 form the
    // odd lengths also split a unit in half.
    for (std::size_t length = 0; length <= whole.size(); ++length) {
      Parse(whole.substr(0, length));
    }
  }
  // The fixed seed gives the same edits on each run, so a failing round can be repeated. Reducing
  // the raw numbers with % avoids the standard distributions, whose results may differ between
  // libraries.
  std::mt19937 random(12345);
  // Mostly characters with a meaning in the format, with a zero byte, FF, and C3, which in UTF-8
  // starts a two-byte sequence and is invalid without its second byte.
  const char interesting[] = {'\\', '"',  '[',  ']',    '=',    ',', ':', '(', ')',
                              '\r', '\n', '\0', '\xFF', '\xC3', '@', ';', '-'};
  for (int round = 0; round < 3000; ++round) {
    // Even rounds change the UTF-8 form, odd rounds the UTF-16LE form.
    std::string mutated = round % 2 == 0 ? file : ToUtf16File(file);
    // Gives 1 to 4 edits for each round, applied one on top of the other.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % mutated.size();
      switch (random() % 3) {
        case 0:
          mutated[at] = interesting[random() % sizeof(interesting)];
          break;
        case 1:
          // Removes 1 to 8 bytes; erase stops at the end of the string when fewer are left.
          mutated.erase(at, 1 + random() % 8);
          break;
        default:
          // In the UTF-16 form a single inserted byte shifts all later units by half a unit.
          mutated.insert(at, 1, interesting[random() % sizeof(interesting)]);
      }
      // The next edit takes a remainder by the size, which must not be zero.
      if (mutated.empty()) mutated = "x";
    }
    Parse(mutated);
  }
}

TEST(RegistryFileTest, ExampleSettingsFileIsWellFormed) {
  // The example shipped beside the code, with the five settings of the playback component.
  std::string bytes;
  {
    // The macro has to expand to a string literal, which the compiler joins with the file name.
    // Binary mode keeps the bytes as they are stored.
    std::FILE* file = std::fopen(ZEL_PLATFORM_SOURCE_DIR "/settings.example.reg", "rb");
    // Ends the test when the file cannot be opened, before fread would get a null stream.
    ASSERT_NE(file, nullptr);
    char buffer[4096];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.append(buffer, count);
    std::fclose(file);
  }
  const RegistryDocument document = Parse(bytes);
  ASSERT_TRUE(document.errors.empty()) << document.errors[0].message;
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik\\Zel\\ZelTCServer";
  // The value field is compared with the first data byte, which is the lowest byte of the
  // little-endian dword: 32 is stored as 20 00 00 00.
  const struct {
    std::u16string name;
    BYTE value;
  } expected[] = {{u"NumRecords", 32},
                  {u"tWaitLocationCommand", 0xE8},
                  {u"tSQlMinTransferTimeout", 0xE8},
                  {u"PresendMinLvl", 25},
                  {u"PresendMaxLvl", 125}};
  for (const auto& setting : expected) {
    const RegistryValue* value = FindValue(document, key, setting.name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, REG_DWORD);
    // Stops the test before the first byte is read from data of the wrong size.
    ASSERT_EQ(value->data.size(), 4u);
    EXPECT_EQ(value->data[0], setting.value);
  }
}

}  // namespace
