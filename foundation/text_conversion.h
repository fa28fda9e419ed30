// Conversions between wide texts (UTF-16) and narrow texts in the ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace Orlib {

// Longest wide text (in characters) that ToNarrowText converts: three output bytes per
// character must still fit a signed 32-bit size.
inline constexpr int kMaxNarrowConversionLength = 0x2AAAAAAA;

// Converts `length` wide characters of `text` (-1: up to its NUL) to the ANSI code page,
// without best-fit substitution: characters the code page lacks become its default
// character. A null text, a length of 0 or an empty text gives an empty result. Throws
// SystemException with the context "WideCharToMultiByte" when the conversion fails or the
// length exceeds kMaxNarrowConversionLength.
std::string ToNarrowText(const char16_t* text, int length);

// Converts `length` bytes of `text` (-1: up to its NUL) from the ANSI code page to a wide
// text with precomposed characters. A null text, a length of 0 or an empty text gives an
// empty result. Throws SystemException with the context "MultiByteToWideChar" on failure.
std::u16string ToWideText(const char* text, int length);

// The same conversions for texts with a known length: characters after an embedded NUL are
// converted too, but a text that starts with a NUL counts as empty.
std::string ToNarrowText(std::u16string_view text);
std::u16string ToWideText(std::string_view text);

}  // namespace Orlib
