// Parser of registry files in the registry editor's export format, from a byte buffer: a static
// library of its own (ZelRegistryFile), linked into the platform library and into the tests and
// the fuzzer that call it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace Zel::Platform {

// One value as the registry holds it: its type and its raw bytes (texts as UTF-16LE with their
// terminator).
struct RegistryValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};

// One key: its path as written in the file and its values by folded name.
struct RegistryKey {
  std::u16string path;                             // e.g. HKEY_LOCAL_MACHINE\SOFTWARE\...
  std::map<std::u16string, RegistryValue> values;  // by FoldRegistryName(value name)
};

// A malformed line of a registry file.
struct RegistryParseError {
  std::size_t line = 0;  // 1-based number of the physical line the logical line starts on
  std::string message;   // what is wrong, in English
};

// The contents of a registry file. When errors is not empty the file must be treated as missing.
struct RegistryDocument {
  std::map<std::u16string, RegistryKey> keys;  // by FoldRegistryName(full key path)
  std::vector<RegistryParseError> errors;
};

// Parses a registry file: a UTF-16LE file with its byte-order mark, or UTF-8 with or without one;
// the header line "Windows Registry Editor Version 5.00"; [key] sections ([-key] deletes a key and
// its subkeys); "name"= or @= values as "text", dword:, hex:, hex(N): and - (deletes the value);
// ; comment lines; lines continued by a trailing backslash. Never fails otherwise than by
// listing the malformed lines in errors; reads only the given bytes.
RegistryDocument ParseRegistryFile(const void* bytes, std::size_t size);

// The case-folded form of a key path or value name, used as the map key above.
std::u16string FoldRegistryName(std::u16string_view name);

}  // namespace Zel::Platform
