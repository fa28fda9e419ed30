// Conversion between UTF-16 and the narrow code pages: CP_ACP (Windows-1252) and CP_UTF8.
#pragma once

#include <string>
#include <string_view>

#include "platform/export.h"
#include "platform/utf.h"
#include "platform/win_types.h"

// Code pages. CP_ACP, CP_OEMCP, CP_THREAD_ACP and 1252 are all Windows-1252.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_WINDOWS_1252 = 1252;
inline constexpr UINT CP_UTF8 = 65001;

// Flags of WideCharToMultiByte. Windows-1252 accepts any flags (0x200 included) and never uses
// best-fit substitutes.
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
inline constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

// Flags of MultiByteToWideChar.
inline constexpr DWORD MB_PRECOMPOSED = 0x1;
inline constexpr DWORD MB_COMPOSITE = 0x2;
inline constexpr DWORD MB_USEGLYPHCHARS = 0x4;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

extern "C" {
// Converts UTF-16 to a narrow code page. srcLen -1: src is NUL-terminated and the terminator is
// converted and counted; otherwise srcLen characters, no terminator added. dstSize 0: returns the
// needed size in bytes and writes nothing. Returns the bytes written, or 0 with the last error:
// ERROR_INSUFFICIENT_BUFFER (dstSize too small), ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS,
// ERROR_NO_UNICODE_TRANSLATION (CP_UTF8 with WC_ERR_INVALID_CHARS and a lone surrogate).
// Windows-1252: a character the code page lacks becomes defaultChar[0] ('?' when defaultChar is
// null) and sets *usedDefault. CP_UTF8: a lone surrogate becomes U+FFFD; defaultChar and
// usedDefault must be null.
ZEL_EXPORT int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst,
                                   int dstSize, LPCSTR defaultChar, BOOL* usedDefault);

// Converts a narrow code page to UTF-16, with the same length rules (sizes in characters).
// Windows-1252: every byte has a character (0x81, 0x8D, 0x8F, 0x90, 0x9D become U+0081 ...).
// CP_UTF8: each invalid sequence becomes U+FFFD, or with MB_ERR_INVALID_CHARS the call fails
// with ERROR_NO_UNICODE_TRANSLATION.
ZEL_EXPORT int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst,
                                   int dstSize);
}

namespace Zel::Platform {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD. Inline, so that the library exports its
// C functions only.
inline std::string ToUtf8(std::u16string_view text) {
  std::string result;
  result.reserve(text.size());
  Internal::Utf16Reader reader(text.data(), text.size());
  char32_t codePoint = 0;
  while (reader.Next(codePoint)) {
    char bytes[4];
    result.append(bytes, static_cast<std::size_t>(Internal::EncodeUtf8(codePoint, bytes)));
  }
  return result;
}

// UTF-8 to UTF-16; each invalid sequence becomes U+FFFD.
inline std::u16string FromUtf8(std::string_view text) {
  std::u16string result;
  result.reserve(text.size());
  Internal::Utf8Reader reader(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char32_t codePoint = 0;
  while (reader.Next(codePoint)) {
    char16_t units[2];
    result.append(units, static_cast<std::size_t>(Internal::EncodeUtf16(codePoint, units)));
  }
  return result;
}

}  // namespace Zel::Platform
