// Tests of RegOpenKeyExW, RegQueryValueExW, RegCloseKey over registry files, and of
// ExpandEnvironmentStringsW.
#include "platform/registry.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/debug_output.h"
#include "platform/last_error.h"

namespace {

// Writes registry text files into a temporary directory and checks what the open, query and close
// calls return for them, then checks how %NAME% references in UTF-16 text are expanded. An
// environment variable selects the registry file, so a test sets up its file first and opens keys
// afterwards; it may switch files midway. Debugger output is gathered in a string, which lets
// tests assert silence as well as reports. Most handles sit in a small owner that closes them at
// scope end, before the fixture is torn down. The expansion tests need no fixture and manage their
// own variables.
constexpr DWORD kReadRights = 0x20119;  // KEY_READ | KEY_WOW64_64KEY, as the settings are read
const char16_t* const kSettingsKey = u"SOFTWARE\\Brenvik\\Zel\\ZelTCServer";

// Points ZEL_REGISTRY_FILE at files of the test's own and captures the debugger output.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zel_registry_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    const char* old = getenv("ZEL_REGISTRY_FILE");
    // The text is copied because a later setenv may invalidate the pointer that getenv returned.
    // The separate flag tells an unset variable from one set to an empty string, so that TearDown
    // can restore either state.
    if (old != nullptr) oldValue_ = old;
    hadValue_ = old != nullptr;
    // The sink captures this, so it must not outlive the fixture; TearDown replaces it with an
    // empty one.
    Zel::Platform::SetDebugOutputSink([this](std::string_view text) {
      std::lock_guard<std::mutex> held(outputLock_);
      output_ += text;
    });
  }
  void TearDown() override {
    Zel::Platform::SetDebugOutputSink({});
    if (hadValue_) {
      setenv("ZEL_REGISTRY_FILE", oldValue_.c_str(), 1);
    } else {
      unsetenv("ZEL_REGISTRY_FILE");
    }
    // rmdir removes only empty directories, so the files have to go first.
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(directory_.c_str());
  }

  // Writes a file and makes it the registry.
  void UseFile(const std::string& name, const std::string& contents) {
    const std::string path = directory_ + "/" + name;
    // Binary mode keeps the \r\n line ends exactly as the test wrote them.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // A fatal assertion leaves only this function, not the calling test. The variable then still
    // names the previous registry file.
    ASSERT_NE(file, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::fclose(file);
    files_.push_back(path);
    setenv("ZEL_REGISTRY_FILE", path.c_str(), 1);
  }
  // No test writes missing.reg and the directory is new for each test, so the path cannot exist.
  void UseMissingFile() { setenv("ZEL_REGISTRY_FILE", (directory_ + "/missing.reg").c_str(), 1); }
  std::string output() {
    std::lock_guard<std::mutex> held(outputLock_);
    return output_;
  }

  static std::string SettingsFile(const std::string& values) {
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik\\Zel\\ZelTCServer]\r\n" +
           values;
  }

 private:
  std::string directory_;
  std::vector<std::string> files_;
  std::string oldValue_;
  bool hadValue_ = false;
  // Guards output_, which the sink appends to and output() copies.
  std::mutex outputLock_;
  std::string output_;
};

// Owns an open key.
class Key {
 public:
  Key() = default;
  // Two copies would close the same handle twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // Gives an open call the slot to fill. The previous handle is not closed here, so use a fresh
  // object for each open.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The file holds hexadecimal and the table decimal: 0x20 is 32, 0x3e8 is 1000, 0x19 is 25 and 0x7d
// is 125.
TEST_F(RegistryTest, ReadsTheFiveSettings) {
  UseFile("settings.reg", SettingsFile("\"NumRecords\"=dword:00000020\r\n"
                                       "\"tWaitLocationCommand\"=dword:000003e8\r\n"
                                       "\"tSQlMinTransferTimeout\"=dword:000003e8\r\n"
                                       "\"PresendMinLvl\"=dword:00000019\r\n"
                                       "\"PresendMaxLvl\"=dword:0000007d\r\n"));
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, kReadRights, key.out()),
            ERROR_SUCCESS);
  const struct {
    const char16_t* name;
    DWORD value;
  } expected[] = {{u"NumRecords", 32},
                  {u"tWaitLocationCommand", 1000},
                  {u"tSQlMinTransferTimeout", 1000},
                  {u"PresendMinLvl", 25},
                  {u"PresendMaxLvl", 125}};
  for (const auto& setting : expected) {
    SCOPED_TRACE(setting.value);
    DWORD type = 0;
    DWORD value = 0;
    // In and out parameter: the capacity in bytes before the call, the size of the data after it.
    // It is therefore set anew for each setting.
    DWORD size = sizeof(value);
    ASSERT_EQ(RegQueryValueExW(key.get(), setting.name, nullptr, &type,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(value, setting.value);
  }
  EXPECT_EQ(output(), "");
}

// Removes one thing at a time: first the file, then the key, then the value. All three give the
// same code, so callers cannot tell them apart by the result.
TEST_F(RegistryTest, MissingFileKeyOrValueGivesFileNotFound) {
  UseMissingFile();
  Key missingFile;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, kReadRights, missingFile.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missingFile.get(), nullptr);

  UseFile("settings.reg", SettingsFile("\"NumRecords\"=dword:00000020\r\n"));
  Key missingKey;
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brenvik\\Other", 0, KEY_READ, missingKey.out()),
      ERROR_FILE_NOT_FOUND);
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.out()), ERROR_SUCCESS);
  // Large enough for a DWORD, so the missing name is the only reason for the query to fail.
  DWORD size = 4;
  BYTE data[4];
  EXPECT_EQ(RegQueryValueExW(key.get(), u"PresendMinLvl", nullptr, nullptr, data, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(output(), "");  // a missing file is normal: defaults apply silently
}

TEST_F(RegistryTest, MalformedFileIsReportedOnceAndTreatedAsMissing) {
  UseFile("bad.reg", SettingsFile("\"NumRecords\"=dword:00000020\r\nNumRecords=32\r\n"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    Key key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.out()),
              ERROR_FILE_NOT_FOUND);
  }
  const std::string report = output();
  EXPECT_NE(report.find("bad.reg"), std::string::npos) << report;
  EXPECT_NE(report.find("line 5"), std::string::npos) << report;
  // The first and last positions of the word differ as soon as it occurs twice, so equality after
  // three opens rules out a repeated report.
  EXPECT_EQ(report.find("malformed"), report.rfind("malformed")) << "reported more than once";

  // A different bad file gets its own report, even though one was already made for bad.reg.
  UseFile("worse.reg", "not a registry file");
  Key key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_NE(output().find("worse.reg"), std::string::npos);
}

TEST_F(RegistryTest, EveryValueTypeWithSizeQueriesAndMoreData) {
  // The hex forms list raw bytes, with text as little-endian UTF-16: 25,00,58,00,25,00,00,00 is
  // "%X%" plus its terminator. The query must return it unexpanded.
  UseFile("types.reg", SettingsFile("\"Dword\"=dword:00000040\r\n"
                                    "\"Text\"=\"64\"\r\n"
                                    "\"Expand\"=hex(2):25,00,58,00,25,00,00,00\r\n"
                                    "\"Binary\"=hex:01,02\r\n"
                                    "\"BigEndian\"=hex(5):00,00,00,40\r\n"
                                    "\"Multi\"=hex(7):61,00,00,00,00,00\r\n"
                                    "\"Qword\"=hex(b):ff,ff,ff,ff,ff,ff,ff,ff\r\n"
                                    "\"Empty\"=hex:\r\n"
                                    "@=\"default\"\r\n"));
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.out()), ERROR_SUCCESS);
  // Expected bytes are in memory order, so dword:00000040 becomes 40 00 00 00, while the
  // big-endian type keeps 00 00 00 40 as listed. Text sizes include the two-byte terminator: "64"
  // takes 6 bytes. A null name and an empty name both read the default value, written as @ in the
  // file.
  const struct {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {u"Dword", REG_DWORD, {0x40, 0, 0, 0}},
      {u"Text", REG_SZ, {'6', 0, '4', 0, 0, 0}},
      {u"Expand", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0}},
      {u"Binary", REG_BINARY, {1, 2}},
      {u"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 0x40}},
      {u"Multi", REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}},
      {u"Qword", REG_QWORD, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {u"Empty", REG_BINARY, {}},
      {nullptr, REG_SZ, {'d', 0, 'e', 0, 'f', 0, 'a', 0, 'u', 0, 'l', 0, 't', 0, 0, 0}},
      {u"", REG_SZ, {'d', 0, 'e', 0, 'f', 0, 'a', 0, 'u', 0, 'l', 0, 't', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "(null name)" : std::string(c.name, c.name + 1));
    const auto size = static_cast<DWORD>(c.data.size());
    // Size query.
    DWORD type = 0;
    // No case has this size, so a match proves that the call stored the count, including the 0 for
    // the empty value.
    DWORD needed = 12345;
    ASSERT_EQ(RegQueryValueExW(key.get(), c.name, nullptr, &type, nullptr, &needed), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(needed, size);
    // Too small by one byte: ERROR_MORE_DATA with the size needed.
    std::vector<BYTE> buffer(size + 4, 0xEE);
    // An empty value has no smaller buffer, and size - 1 would wrap around to the largest DWORD.
    if (size > 0) {
      DWORD small = size - 1;
      EXPECT_EQ(RegQueryValueExW(key.get(), c.name, nullptr, &type, buffer.data(), &small),
                ERROR_MORE_DATA);
      EXPECT_EQ(small, size);
    }
    // A larger buffer: the bytes and their count; nothing written beyond them.
    DWORD room = size + 4;
    ASSERT_EQ(RegQueryValueExW(key.get(), c.name, nullptr, nullptr, buffer.data(), &room),
              ERROR_SUCCESS);
    EXPECT_EQ(room, size);
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + size), c.data);
    // The four spare bytes make this index valid even for an empty value, where it shows that
    // nothing was written at all.
    EXPECT_EQ(buffer[size], 0xEE);
  }
}

TEST_F(RegistryTest, GrowingBufferLoopReadsALongText) {
  const std::string text(300, 'x');
  UseFile("long.reg", SettingsFile("\"Long\"=\"" + text + "\"\r\n"));
  Key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.out()), ERROR_SUCCESS);
  std::vector<BYTE> buffer(8);
  DWORD size = static_cast<DWORD>(buffer.size());
  DWORD type = 0;
  LONG result = ERROR_MORE_DATA;
  int rounds = 0;
  // Each ERROR_MORE_DATA stores the needed size, which serves as both the new buffer length and
  // the next capacity. Here 8 bytes are too few, size becomes 602, and the second call succeeds.
  // The round limit stops the loop should the size never suffice.
  while ((result = RegQueryValueExW(key.get(), u"Long", nullptr, &type, buffer.data(), &size)) ==
             ERROR_MORE_DATA &&
         ++rounds < 10) {
    buffer.resize(size);
  }
  ASSERT_EQ(result, ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // 300 characters and the terminator, two bytes each: 602.
  EXPECT_EQ(size, (text.size() + 1) * 2);
}

TEST_F(RegistryTest, KeysIgnoreCaseOpenRelativelyAndHaveImplicitParents) {
  UseFile("settings.reg", SettingsFile("\"NumRecords\"=dword:00000020\r\n"));
  struct Case {
    const char* name;
    const char16_t* path;
  } cases[] = {
      {"other case", u"software\\BRENVIK\\zel\\zeltcserver"},
      {"trailing backslash", u"SOFTWARE\\Brenvik\\Zel\\ZelTCServer\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, key.out()), ERROR_SUCCESS);
    DWORD size = 0;
    // Value names ignore case too. With a null data pointer the call is a size query, so a size of
    // 0 on entry does not lead to ERROR_MORE_DATA.
    EXPECT_EQ(RegQueryValueExW(key.get(), u"numrecords", nullptr, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
  }
  // A key that only has subkeys in the file exists; a subkey opens relative to it.
  Key parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brenvik", 0, KEY_READ, parent.out()),
            ERROR_SUCCESS);
  Key child;
  ASSERT_EQ(RegOpenKeyExW(parent.get(), u"Zel\\ZelTCServer", 0, KEY_READ, child.out()),
            ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(child.get(), u"NumRecords", nullptr, nullptr, nullptr, &size),
            ERROR_SUCCESS);
  // The parent has no values of its own.
  EXPECT_EQ(RegQueryValueExW(parent.get(), u"NumRecords", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  // A null subkey opens the given key itself. A leading backslash is refused, although a trailing
  // one was accepted above.
  Key root;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, root.out()), ERROR_SUCCESS);
  Key leading;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, leading.out()),
            ERROR_BAD_PATHNAME);
}

// The variable is consulted at each open, while an open key goes on answering from the file it
// came from. Both keys are queried after the switch, so the first must still give 1 while the
// second gives 2.
TEST_F(RegistryTest, AnOpenKeyKeepsWhatItWasOpenedWith) {
  UseFile("first.reg", SettingsFile("\"NumRecords\"=dword:00000001\r\n"));
  Key first;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, first.out()),
            ERROR_SUCCESS);
  UseFile("second.reg", SettingsFile("\"NumRecords\"=dword:00000002\r\n"));
  Key second;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, second.out()),
            ERROR_SUCCESS);
  for (const auto& [key, expected] : {std::pair{first.get(), 1u}, std::pair{second.get(), 2u}}) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    ASSERT_EQ(RegQueryValueExW(key, u"NumRecords", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, expected);
  }
}

// Each call spoils a single argument and leaves the others valid, so the code returned belongs to
// that argument.
TEST_F(RegistryTest, BadArgumentsAndHandles) {
  UseFile("settings.reg", SettingsFile("\"NumRecords\"=dword:00000020\r\n"));
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  Key writable;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_ALL_ACCESS, writable.out()),
            ERROR_ACCESS_DENIED);
  Key withOptions;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0x4, KEY_READ, withOptions.out()),
            ERROR_INVALID_PARAMETER);
  int notAKey = 0;
  Key fromBadRoot;
  EXPECT_EQ(
      RegOpenKeyExW(reinterpret_cast<HKEY>(&notAKey), kSettingsKey, 0, KEY_READ, fromBadRoot.out()),
      ERROR_INVALID_HANDLE);

  // A raw handle, because the test closes it itself; the owner class would close it again at scope
  // end.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  // The reserved pointer must be null; pointing it at a zero is refused as well.
  DWORD reserved = 0;
  DWORD size = 4;
  BYTE data[4];
  EXPECT_EQ(RegQueryValueExW(key, u"NumRecords", &reserved, nullptr, data, &size),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, u"NumRecords", nullptr, nullptr, data, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // No key is opened after the close, so the stale value cannot belong to a newer key.
  EXPECT_EQ(RegQueryValueExW(key, u"NumRecords", nullptr, nullptr, data, &size),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds although it was never opened.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, ConcurrentOpensAndQueriesAgree) {
  // The variable is set before any thread starts, since setenv must not run alongside reads of the
  // environment.
  UseFile("settings.reg", SettingsFile("\"NumRecords\"=dword:00000020\r\n"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        HKEY key = nullptr;
        DWORD value = 0;
        DWORD size = sizeof(value);
        // The order matters: || stops at the first failure, so the query runs only on an opened
        // key and the value is compared only after it was read. Four threads with 50 rounds each
        // give 200 such cycles.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS ||
            RegQueryValueExW(key, u"NumRecords", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size) != ERROR_SUCCESS ||
            value != 32 || RegCloseKey(key) != ERROR_SUCCESS) {
          ++failures;
        }
      }
    });
  }
  // The threads use failures by reference, so they must end before it is read and goes out of
  // scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Calls twice: without a buffer to learn the length, then with one of exactly that length. The
// count includes the terminator, so "48" needs 3; the terminator is checked and dropped to let the
// result compare equal to a plain literal.
std::u16string Expand(const char16_t* text) {
  const DWORD needed = ExpandEnvironmentStringsW(text, nullptr, 0);
  EXPECT_GT(needed, 0u);
  std::u16string out(needed, u'\0');
  EXPECT_EQ(ExpandEnvironmentStringsW(text, out.data(), needed), needed);
  EXPECT_EQ(out.back(), u'\0');
  out.pop_back();
  return out;
}

TEST(ExpandEnvironmentStringsTest, ExpandsSetVariablesAndKeepsTheRest) {
  setenv("ZEL_TEST_NUMBER", "48", 1);
  // UTF-8 input: each two-byte sequence becomes one UTF-16 unit, so 5 bytes give 3 units.
  setenv("ZEL_TEST_TEXT", "\xc3\xa9t\xc3\xa9", 1);
  // Drops a value the process may have inherited, which would otherwise be expanded.
  unsetenv("ZEL_TEST_UNSET");
  // An unset reference stays as written and uses up its closing percent sign. In the fourth case
  // that sign therefore does not open a second reference; otherwise the result would end in 48.
  // Lone percent signs and the empty name in "a%%b" are kept too.
  struct Case {
    const char16_t* text;
    std::u16string expected;
  } cases[] = {
      {u"%ZEL_TEST_NUMBER%", u"48"},
      {u" %ZEL_TEST_NUMBER%0", u" 480"},
      {u"%ZEL_TEST_UNSET%", u"%ZEL_TEST_UNSET%"},
      {u"%ZEL_TEST_UNSET%ZEL_TEST_NUMBER%", u"%ZEL_TEST_UNSET%ZEL_TEST_NUMBER%"},
      {u"%ZEL_TEST_NUMBER%%ZEL_TEST_NUMBER%", u"4848"},
      {u"%ZEL_TEST_TEXT%", u"\u00e9t\u00e9"},
      {u"100%", u"100%"},
      {u"a%%b", u"a%%b"},
      {u"%", u"%"},
      {u"", u""},
      {u"no references", u"no references"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    EXPECT_EQ(Expand(c.text), c.expected);
  }
  unsetenv("ZEL_TEST_NUMBER");
  unsetenv("ZEL_TEST_TEXT");
}

TEST(ExpandEnvironmentStringsTest, TooSmallBufferGetsTheSizeAndIsNotOverrun) {
  setenv("ZEL_TEST_NUMBER", "48", 1);
  char16_t buffer[8];
  // The filler makes any write past the stated capacity visible.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // "x48y" needs 5 characters with the terminator.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"x%ZEL_TEST_NUMBER%y", buffer, 3), 5u);
  // Index 3 is the first unit beyond the stated capacity of 3. What the units before it hold after
  // such a call is not checked.
  EXPECT_EQ(buffer[3], u'#');
  // A capacity equal to the needed count is enough; no spare unit is required.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"x%ZEL_TEST_NUMBER%y", buffer, 5), 5u);
  EXPECT_EQ(std::u16string(buffer), u"x48y");
  // Clears the last error, so the code read below must come from the failing call. Its result of 0
  // cannot be mistaken for a length, as even empty text needs 1 for the terminator.
  SetLastError(0);
  EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  unsetenv("ZEL_TEST_NUMBER");
}

}  // namespace
