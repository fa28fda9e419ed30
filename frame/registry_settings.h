// Reading one 32-bit setting from the registry with the type rules of the streamer's settings.
#pragma once

#include <cstdint>

#include "platform/registry.h"
#include "platform/win_types.h"

namespace Zel {

// A registry root together with the access rights it was opened with.
struct RegistryRoot {
  HKEY key;      // a predefined key or an open key; never closed here
  DWORD access;  // the rights the root was opened with (the view bits choose the registry view)
};

// Reads value `valueName` under root\subKeyPath into `output`. REG_DWORD and 4-byte
// REG_BINARY are taken little-endian, REG_DWORD_BIG_ENDIAN reversed, an 8-byte REG_QWORD
// within the 32-bit signed range by its low half, REG_SZ and REG_EXPAND_SZ (expanded first) as
// a decimal number that fills the whole text after leading blanks and control characters.
// Anything else (no key, no value, another type or size, a malformed number) stores
// `defaultValue`. Returns the registry type of the value used, or 0 when the default was
// stored. Never throws.
DWORD ReadRegistryDword(const RegistryRoot& root, const char16_t* subKeyPath,
                        const char16_t* valueName, int32_t& output, int32_t defaultValue) noexcept;

}  // namespace Zel
