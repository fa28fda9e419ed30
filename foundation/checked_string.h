// Bounded string copy and formatting into the rest of a buffer, with the system's result codes,
// and the checked forms that throw SystemException on failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "platform/win_types.h"

namespace Orlib {

// Largest capacity the bounded routines accept, in characters.
inline constexpr std::size_t kMaxBoundedCapacity = 0x7FFFFFFE;

// Copies the NUL-terminated `source` to `destination`, which has room for `remaining`
// characters including the terminator (a null source copies as empty). The result always ends in a
// NUL within that room. On S_OK (and on STRSAFE_E_INSUFFICIENT_BUFFER, after cutting the text)
// `destination` points at the written NUL and `remaining` counts the room left, the NUL's own place
// included. A capacity of 0 or above kMaxBoundedCapacity gives E_INVALIDARG and writes nothing.
template <typename Char>
HRESULT BoundedCopy(Char*& destination, std::size_t& remaining, const Char* source) noexcept {
  if (remaining == 0 || remaining > kMaxBoundedCapacity) return E_INVALIDARG;
  std::size_t copied = 0;
  HRESULT result = S_OK;
  for (; source != nullptr && source[copied] != Char{}; ++copied) {
    if (copied + 1 == remaining) {
      result = STRSAFE_E_INSUFFICIENT_BUFFER;
      break;
    }
    destination[copied] = source[copied];
  }
  destination[copied] = Char{};
  destination += copied;
  remaining -= copied;
  return result;
}

// One integer argument of BoundedFormat.
struct FormatArgument {
  bool isSigned;
  uint64_t bits;  // the value, two's complement when signed
};

// Formats `format` into `destination` by the same room and result rules as BoundedCopy. The
// conversions are "%%" and "%u" or "%d" with the flags '0' and '-' and a decimal width; any
// other conversion, or too few arguments, gives E_INVALIDARG with an empty result.
HRESULT BoundedFormat(char16_t*& destination, std::size_t& remaining, const char16_t* format,
                      std::span<const FormatArgument> arguments) noexcept;

template <typename T>
constexpr FormatArgument MakeFormatArgument(T value) {
  static_assert(std::is_integral_v<T>, "only integer arguments are formatted");
  return {std::is_signed_v<T>, static_cast<uint64_t>(value)};
}

// BoundedCopy of a wide text; a failure throws SystemException with its result code and the
// context "Orlib::CheckedStringCchCopyEx".
void CheckedStringCchCopyEx(char16_t*& destination, std::size_t& remaining, const char16_t* source);

// Throws SystemException with `result` and the context "Orlib::CheckedStringCchPrintfEx"
// unless it is S_OK.
void CheckPrintfResult(HRESULT result);

// BoundedFormat with integer arguments; a failure throws SystemException with its result code
// and the context "Orlib::CheckedStringCchPrintfEx".
template <typename... Args>
void CheckedStringCchPrintfEx(char16_t*& destination, std::size_t& remaining,
                              const char16_t* format, Args... arguments) {
  const std::array<FormatArgument, sizeof...(Args)> packed = {MakeFormatArgument(arguments)...};
  CheckPrintfResult(BoundedFormat(destination, remaining, format, packed));
}

}  // namespace Orlib
