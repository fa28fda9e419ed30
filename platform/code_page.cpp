// WideCharToMultiByte and MultiByteToWideChar for Windows-1252 and UTF-8, and the UTF-8 helpers.
#include "platform/code_page.h"

#include <cstring>

#include "platform/last_error.h"
#include "platform/utf.h"

namespace {

using namespace Zel::Platform::Internal;

// Windows-1252 bytes 0x80 to 0x9F. The five bytes the code page leaves undefined map to the C1
// control of the same value, as the system's table does.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

char16_t Windows1252ToUnicode(unsigned char byte) {
  // Only these 32 bytes need the table: 0x80 reads entry 0 and gives U+20AC. Any other byte has
  // the value of its code point, 0xE9 becoming U+00E9.
  if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
  return byte;
}

// The Windows-1252 byte of a code point, or -1 when the code page has none.
int UnicodeToWindows1252(char32_t codePoint) {
  // U+0080 to U+009F are left out because the table decides them: U+0081 is found at index 1 and
  // gives 0x81, while U+0080 is in no entry and gives -1.
  if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
    return static_cast<int>(codePoint);
  }
  for (int i = 0; i < 32; ++i) {
    if (kHighControls[i] == codePoint) return 0x80 + i;
  }
  return -1;
}

enum class CodePage { Windows1252, Utf8, Unsupported };

CodePage Classify(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
    case CP_WINDOWS_1252:
      return CodePage::Windows1252;
    case CP_UTF8:
      return CodePage::Utf8;
    default:
      return CodePage::Unsupported;
  }
}

// Collects the output of a conversion: counts it for a length query, else writes it while it
// fits and notes when it does not.
template <typename Unit>
class OutputBuffer {
 public:
  OutputBuffer(Unit* destination, int capacity) : destination_(destination), capacity_(capacity) {}

  void Put(Unit unit) {
    // A capacity of 0 means a length query: every unit is counted and the destination, which may
    // then be null, is never touched.
    if (capacity_ != 0) {
      if (count_ >= capacity_) {
        // Overflow stays set once noted, and the count stops at the capacity. The conversion loops
        // test it to stop early, and Finish turns it into the error.
        overflow_ = true;
        return;
      }
      destination_[count_] = unit;
    }
    ++count_;
  }
  bool overflow() const { return overflow_; }
  // The result of the call: the count, or 0 with ERROR_INSUFFICIENT_BUFFER.
  int Finish() const {
    if (overflow_) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    return count_;
  }

 private:
  Unit* destination_;
  int capacity_;
  int count_ = 0;
  bool overflow_ = false;
};

template <typename Unit>
std::size_t SourceLength(const Unit* source, int sourceLength) {
  // Both callers refuse lengths below -1, so a negative value here is -1 and the source must be
  // terminated. For "ab" the result is 3.
  if (sourceLength >= 0) return static_cast<std::size_t>(sourceLength);
  std::size_t length = 0;
  while (source[length] != 0) ++length;
  return length + 1;  // the terminator is converted and counted
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstSize,
                        LPCSTR defaultChar, BOOL* usedDefault) {
  const CodePage kind = Classify(codePage);
  if (kind == CodePage::Unsupported || src == nullptr || srcLen == 0 || srcLen < -1 ||
      dstSize < 0 || (dstSize > 0 && dst == nullptr) ||
      (dst != nullptr && static_cast<const void*>(dst) == static_cast<const void*>(src))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (kind == CodePage::Utf8) {
    // Flags are checked for UTF-8 only; Windows-1252 takes any value and ignores it.
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
    if (defaultChar != nullptr || usedDefault != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
  }
  const std::size_t length = SourceLength(src, srcLen);
  const char fallback = defaultChar != nullptr ? defaultChar[0] : '?';
  bool defaulted = false;
  OutputBuffer<char> out(dst, dstSize);
  Utf16Reader reader(src, length);
  char32_t codePoint = 0;
  while (!out.overflow() && reader.Next(codePoint)) {
    if (kind == CodePage::Windows1252) {
      // A lone surrogate has no Windows-1252 byte, so it takes the fallback like any character the
      // code page lacks and also counts as defaulted.
      const int byte = reader.lastWasValid() ? UnicodeToWindows1252(codePoint) : -1;
      if (byte < 0) {
        out.Put(fallback);
        defaulted = true;
      } else {
        out.Put(static_cast<char>(byte));
      }
      continue;
    }
    if (!reader.lastWasValid() && (flags & WC_ERR_INVALID_CHARS) != 0) {
      // Output already written stays in dst when the call fails here. If the buffer overflows
      // before the invalid unit is reached, the loop ends first and the error is
      // ERROR_INSUFFICIENT_BUFFER instead.
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    char bytes[4];
    const int count = EncodeUtf8(codePoint, bytes);
    // A character can be cut at the end of the buffer: U+20AC takes three bytes, so with two left
    // both are written and the third sets the overflow. Finish then returns 0, and dst must not be
    // used as a result.
    for (int i = 0; i < count; ++i) out.Put(bytes[i]);
  }
  // This is set even when the buffer overflowed, and then covers only the characters read up to
  // that point.
  if (usedDefault != nullptr) *usedDefault = defaulted ? TRUE : FALSE;
  return out.Finish();
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst,
                        int dstSize) {
  const CodePage kind = Classify(codePage);
  if (kind == CodePage::Unsupported || src == nullptr || srcLen == 0 || srcLen < -1 ||
      dstSize < 0 || (dstSize > 0 && dst == nullptr) ||
      (dst != nullptr && static_cast<const void*>(dst) == static_cast<const void*>(src))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  constexpr DWORD kAllFlags =
      MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
  // Three refusals share one error: an unknown flag, any flag but MB_ERR_INVALID_CHARS with UTF-8,
  // and precomposed together with composite.
  if ((flags & ~kAllFlags) != 0 ||
      (kind == CodePage::Utf8 && (flags & ~MB_ERR_INVALID_CHARS) != 0) ||
      ((flags & MB_PRECOMPOSED) != 0 && (flags & MB_COMPOSITE) != 0)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const std::size_t length = SourceLength(src, srcLen);
  // Plain char may be signed, which would make bytes from 0x80 up negative and miss the table
  // range.
  const auto* bytes = reinterpret_cast<const unsigned char*>(src);
  OutputBuffer<char16_t> out(dst, dstSize);
  // Each byte gives exactly one unit, and every byte has a character, so MB_ERR_INVALID_CHARS is
  // accepted but can never fail here.
  if (kind == CodePage::Windows1252) {
    for (std::size_t i = 0; i < length && !out.overflow(); ++i) {
      out.Put(Windows1252ToUnicode(bytes[i]));
    }
    return out.Finish();
  }
  Utf8Reader reader(bytes, length);
  char32_t codePoint = 0;
  while (!out.overflow() && reader.Next(codePoint)) {
    if (!reader.lastWasValid() && (flags & MB_ERR_INVALID_CHARS) != 0) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    char16_t units[2];
    const int count = EncodeUtf16(codePoint, units);
    // A code point above U+FFFF puts two units, a surrogate pair, and a length query counts both.
    for (int i = 0; i < count; ++i) out.Put(units[i]);
  }
  return out.Finish();
}
