// Fuzz target: the settings file. ParseRegistryFile on any bytes must not crash; a document it
// reads without errors writes back (as UTF-16 with hex(type) values) into a file that reads
// into the same document; the component's settings reader, going through the file, answers
// as the document says; and environment expansion of the document's texts keeps its result
// rules at every buffer size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame/registry_settings.h"
#include "fuzz/fuzz_support.h"
#include "platform/registry.h"
#include "platform/registry_file.h"

namespace {

using Zel::Platform::FoldRegistryName;
using Zel::Platform::RegistryDocument;
using Zel::Platform::RegistryKey;
using Zel::Platform::RegistryValue;

constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Brenvik\\Zel\\ZelTCServer";
constexpr const char16_t* kSettingNames[] = {u"NumRecords", u"tWaitLocationCommand",
                                             u"tSQlMinTransferTimeout", u"PresendMinLvl",
                                             u"PresendMaxLvl"};
// Passed as the fallback of each setting read, so type 0 together with this value shows that
// nothing was taken from the file.
constexpr int32_t kDefault = 0x5A5A5A5A;
constexpr const char16_t* kRootNames[] = {u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER",
                                          u"HKEY_LOCAL_MACHINE", u"HKEY_USERS",
                                          u"HKEY_CURRENT_CONFIG"};

std::filesystem::path SettingsFile() { return Zel::Fuzz::ProcessTempDir() / "settings.reg"; }

// Low byte first, whatever the host's byte order. Units are copied one by one without pairing
// surrogates, so a lone surrogate survives the round trip too.
void AppendUtf16(std::u16string_view text, std::string& out) {
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
}

// The document as a registry file: UTF-16LE with its byte-order mark, each value as hex(type).
std::string Write(const RegistryDocument& document) {
  std::string out = "\xFF\xFE";
  AppendUtf16(u"Windows Registry Editor Version 5.00\r\n", out);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& [folded, key] : document.keys) {
    // One backslash more than the path: the parser drops one at the end of a section.
    AppendUtf16(u"\r\n[" + key.path + u"\\]\r\n", out);
    // The map's names are already folded, as CheckKeys requires, so reading them back files each
    // value under the same name. The empty name is the key's default value, written as @ without
    // quotes.
    for (const auto& [name, value] : key.values) {
      std::u16string line;
      if (name.empty()) {
        line = u"@";
      } else {
        line = u"\"";
        for (char16_t c : name) {
          // Backslash and quote are escaped, or the name would end early: a"b becomes "a\"b".
          if (c == u'\\' || c == u'"') line += u'\\';
          line += c;
        }
        line += u"\"";
      }
      line += u"=hex(";
      char type[16];
      std::snprintf(type, sizeof type, "%x", value.type);
      for (const char* c = type; *c != '\0'; ++c) line += static_cast<char16_t>(*c);
      line += u"):";
      // Bytes are two hex digits each, joined by commas on a single line: 0x19 0x00 of type 2
      // gives hex(2):19,00. Empty data leaves nothing after the colon and must read back as empty.
      for (size_t i = 0; i < value.data.size(); ++i) {
        if (i > 0) line += u',';
        line += static_cast<char16_t>(kHex[value.data[i] >> 4]);
        line += static_cast<char16_t>(kHex[value.data[i] & 0xF]);
      }
      AppendUtf16(line + u"\r\n", out);
    }
  }
  return out;
}

// Equal sizes plus a successful lookup of each entry of a in b prove equality without searching
// the other way, since names are unique in a map. The error lists are not compared; the caller
// checks those itself.
bool SameDocument(const RegistryDocument& a, const RegistryDocument& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (const auto& [folded, key] : a.keys) {
    const auto other = b.keys.find(folded);
    if (other == b.keys.end() || other->second.path != key.path ||
        other->second.values.size() != key.values.size()) {
      return false;
    }
    for (const auto& [name, value] : key.values) {
      const auto found = other->second.values.find(name);
      if (found == other->second.values.end() || found->second.type != value.type ||
          found->second.data != value.data) {
        return false;
      }
    }
  }
  return true;
}

void CheckKeys(const RegistryDocument& document) {
  for (const auto& [folded, key] : document.keys) {
    ZEL_FUZZ_CHECK(FoldRegistryName(key.path) == folded, "a key filed under another name");
    bool rooted = false;
    for (const char16_t* root : kRootNames) {
      const std::u16string_view name(root);
      // A path is either a root alone or a root, a backslash and at least one more character.
      // HKEY_USERS has 10 characters, so "HKEY_USERS\" with 11 fails the size test and
      // "HKEY_USERSX" fails the backslash test. The comparison is case-sensitive, so the parser
      // must store roots in upper case.
      rooted = rooted || key.path == name ||
               (key.path.size() > name.size() + 1 && key.path.compare(0, name.size(), name) == 0 &&
                key.path[name.size()] == u'\\');
    }
    ZEL_FUZZ_CHECK(rooted, "a key path without its root");
    for (const auto& [name, value] : key.values) {
      ZEL_FUZZ_CHECK(FoldRegistryName(name) == name, "a value filed under an unfolded name");
    }
  }
}

// The text of a text value up to its first zero character.
std::u16string TextOf(const RegistryValue& value) {
  std::u16string text;
  // Stopping at i + 1 ignores an odd last byte: 41 00 42 gives "A". Data without a terminating
  // zero is read to its end.
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (unit == u'\0') break;
    text += unit;
  }
  return text;
}

// ExpandEnvironmentStringsW at the sizes around the one it asks for.
void CheckExpansion(const std::u16string& text) {
  const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  // The size counts the terminator, so even an empty text needs 1. This also keeps needed - 1
  // below from wrapping round.
  ZEL_FUZZ_CHECK(needed >= 1, "no size for an expansion");
  // Bounds the memory that the three buffers take; longer expansions are skipped, not failed.
  if (needed > (1u << 20)) return;
  for (const DWORD size : {needed - 1, needed, needed + 1}) {
    // One unit more than the call is told about, filled with a marker that must survive. For an
    // empty text the first size is 0 and the buffer is that marker alone.
    std::vector<char16_t> buffer(size + 1, u'\xABCD');
    const DWORD answer = ExpandEnvironmentStringsW(text.c_str(), buffer.data(), size);
    ZEL_FUZZ_CHECK(answer == needed, "the expansion's size changes with the buffer");
    if (size >= needed) {
      ZEL_FUZZ_CHECK(buffer[needed - 1] == u'\0', "the expansion is not terminated");
      ZEL_FUZZ_CHECK(std::char_traits<char16_t>::length(buffer.data()) == needed - 1,
                     "the expansion's length differs from its size");
    } else {
      ZEL_FUZZ_CHECK(buffer[0] == u'\xABCD', "a too small buffer was written");
    }
    ZEL_FUZZ_CHECK(buffer[size] == u'\xABCD', "written past the buffer");
  }
}

// The component's five settings, read through the file, against the document.
void CheckSettings(const RegistryDocument& document) {
  const std::u16string keyPath =
      FoldRegistryName(std::u16string(u"HKEY_LOCAL_MACHINE\\") + kSettingsKey);
  // A document with any error counts as holding nothing, even if some keys were parsed: each
  // setting must then come back as its default.
  const auto key = document.errors.empty() ? document.keys.find(keyPath) : document.keys.end();
  for (const char16_t* name : kSettingNames) {
    int32_t value = 0;
    const DWORD type =
        Zel::ReadRegistryDword(Zel::RegistryRoot{HKEY_LOCAL_MACHINE, KEY_READ | KEY_WOW64_64KEY},
                               kSettingsKey, name, value, kDefault);
    const RegistryValue* stored = nullptr;
    if (key != document.keys.end()) {
      const auto found = key->second.values.find(FoldRegistryName(name));
      if (found != key->second.values.end()) stored = &found->second;
    }
    if (stored == nullptr) {
      ZEL_FUZZ_CHECK(type == 0 && value == kDefault, "a setting read that the file does not hold");
      continue;
    }
    // Only a dword of exactly four bytes has a fixed answer. A REG_DWORD of another length falls
    // through to the looser checks below.
    if (stored->type == REG_DWORD && stored->data.size() == 4) {
      uint32_t expected = 0;
      std::memcpy(&expected, stored->data.data(), 4);
      ZEL_FUZZ_CHECK(type == REG_DWORD && value == static_cast<int32_t>(expected),
                     "a dword setting read wrongly");
      continue;
    }
    // Other values may be refused or converted. A conversion must report the stored type, but its
    // number is not checked; a refusal must deliver the default.
    ZEL_FUZZ_CHECK(type == 0 || type == stored->type, "a setting of another type");
    if (type == 0) ZEL_FUZZ_CHECK(value == kDefault, "a refused setting without its default");
  }
}

}  // namespace

// Runs once before the first input, so the file path is in place before any setting is read. The
// other two variables give expansions something to replace: %ZEL_FUZZ_LONG% grows from 15
// characters to 301.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ZEL_REGISTRY_FILE", SettingsFile().c_str(), 1);
  ::setenv("ZEL_FUZZ_NUMBER", "25", 1);
  ::setenv("ZEL_FUZZ_LONG", (std::string(300, ' ') + "7").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RegistryDocument document = Zel::Platform::ParseRegistryFile(data, size);
  CheckKeys(document);
  if (document.errors.empty()) {
    const std::string written = Write(document);
    const RegistryDocument again = Zel::Platform::ParseRegistryFile(written.data(), written.size());
    // The message tests for an empty list again because front() on one is undefined, should the
    // text be built even when the check holds.
    ZEL_FUZZ_CHECK(again.errors.empty(),
                   "the written document does not read: line " +
                       std::to_string(again.errors.empty() ? 0 : again.errors.front().line) + ": " +
                       (again.errors.empty() ? std::string() : again.errors.front().message));
    ZEL_FUZZ_CHECK(SameDocument(document, again), "the written document reads differently");
    for (const auto& [folded, key] : document.keys) {
      for (const auto& [name, value] : key.values) {
        if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) CheckExpansion(TextOf(value));
      }
    }
  } else {
    for (const auto& error : document.errors) {
      ZEL_FUZZ_CHECK(!error.message.empty(), "an error without a message");
    }
  }

  {
    // The raw input goes to the file, not the rewritten document, so the settings reader faces the
    // same bytes as the parser above. Truncating drops the tail of a longer earlier input, and the
    // scope closes the stream, flushing it before CheckSettings reads.
    std::ofstream file(SettingsFile(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    ZEL_FUZZ_CHECK(file.good(), "cannot write " + SettingsFile().string());
  }
  CheckSettings(document);
  return 0;
}
