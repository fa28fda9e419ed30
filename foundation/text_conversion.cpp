// ANSI code page conversions with the sizing and retry rules every exception text relies on.
#include "foundation/text_conversion.h"

#include <climits>
#include <cstddef>

#include "foundation/orlib_exception.h"
#include "platform/code_page.h"

namespace Orlib {
namespace {

constexpr DWORD kNoBestFitChars = 0x200;  // WC_NO_BEST_FIT_CHARS
constexpr DWORD kPrecomposed = 1;         // MB_PRECOMPOSED
constexpr const char* kNarrowContext = "WideCharToMultiByte";
constexpr const char* kWideContext = "MultiByteToWideChar";

int ConvertToNarrow(const char16_t* text, int length, char* out, int capacity) {
  return WideCharToMultiByte(CP_ACP, kNoBestFitChars, text, length, out, capacity, nullptr,
                             nullptr);
}

int ConvertToWide(const char* text, int length, char16_t* out, int capacity) {
  return MultiByteToWideChar(CP_ACP, kPrecomposed, text, length, out, capacity);
}

// Shared shape of both conversions: one optimistic attempt for an explicit length, else a size
// query followed by an exact conversion. `perChar` is the output units reserved per input unit.
template <typename Out, typename In, typename Converter>
Out Convert(const In* text, int length, int perChar, Converter convert, const char* context) {
  Out result;
  if (length > 0) {
    result.resize(static_cast<std::size_t>(length) * perChar);
    const int n = convert(text, length, result.data(), static_cast<int>(result.size()));
    if (n > 0) {
      result.resize(static_cast<std::size_t>(n));
      return result;
    }
  }
  const int needed = convert(text, length, nullptr, 0);
  if (needed < 1) ThrowLastError(context);
  // With length -1 the count includes the terminator; the converted NUL lands in the extra
  // unit and is cut off afterwards.
  result.assign(static_cast<std::size_t>(needed), typename Out::value_type{});
  const int n = convert(text, length, result.data(), needed);
  if (n < 1) ThrowLastError(context);
  if (length == -1) result.resize(static_cast<std::size_t>(needed) - 1);
  return result;
}

}  // namespace

std::string ToNarrowText(const char16_t* text, int length) {
  if (text == nullptr || length == 0 || text[0] == u'\0') return {};
  if (length > kMaxNarrowConversionLength) ThrowLastError(kNarrowContext);
  return Convert<std::string>(text, length, 3, ConvertToNarrow, kNarrowContext);
}

std::u16string ToWideText(const char* text, int length) {
  if (text == nullptr || length == 0 || text[0] == '\0') return {};
  return Convert<std::u16string>(text, length, 1, ConvertToWide, kWideContext);
}

std::string ToNarrowText(std::u16string_view text) {
  if (text.size() > static_cast<std::size_t>(kMaxNarrowConversionLength)) {
    ThrowLastError(kNarrowContext);
  }
  return ToNarrowText(text.data(), static_cast<int>(text.size()));
}

std::u16string ToWideText(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    ThrowSystemError(ERROR_INVALID_PARAMETER, kWideContext);
  }
  return ToWideText(text.data(), static_cast<int>(text.size()));
}

}  // namespace Orlib
