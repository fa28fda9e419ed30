// The wide bounded formatter for the few integer conversions the date/time texts need, and the
// checked forms of the bounded routines.
#include "foundation/checked_string.h"

#include "foundation/orlib_exception.h"

namespace Orlib {
namespace {

// Width digits beyond this are ignored; no text of ours comes close.
constexpr std::size_t kMaxWidth = 1024;

// Appends characters while room is left and remembers whether anything was cut.
class BoundedWriter {
 public:
  // The room counts text only. The caller keeps one more place for the terminator, so
  // destination[written()] stays writable even when the writer is full.
  BoundedWriter(char16_t* destination, std::size_t room) : destination_(destination), room_(room) {}

  void Put(char16_t c) {
    if (written_ < room_) {
      destination_[written_++] = c;
    } else {
      truncated_ = true;
    }
  }
  void Repeat(char16_t c, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) Put(c);
  }
  std::size_t written() const { return written_; }
  bool truncated() const { return truncated_; }

 private:
  char16_t* destination_;
  std::size_t room_;
  std::size_t written_ = 0;
  bool truncated_ = false;
};

// What stands between '%' and the conversion character; a width of 0 means no padding.
struct ConversionSpec {
  bool zeroPad = false;
  bool leftAlign = false;
  std::size_t width = 0;
};

// Reads flags and width after a '%'; `p` is left on the conversion character.
ConversionSpec ParseSpec(const char16_t*& p) {
  ConversionSpec field;
  // Flags are read first, so a leading zero is a flag and not a digit of the width: "%04u" gives
  // zeroPad and width 4.
  for (;; ++p) {
    if (*p == u'0') {
      field.zeroPad = true;
    } else if (*p == u'-') {
      field.leftAlign = true;
    } else {
      break;
    }
  }
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    // The test comes before the multiplication, so the width can reach 10239 at most (1023
    // followed by 9) and cannot overflow. Further digits are still consumed, which leaves `p` on
    // the conversion character.
    if (field.width < kMaxWidth)
      field.width = field.width * 10 + static_cast<std::size_t>(*p - u'0');
  }
  return field;
}

// The sign counts only for 'd' with a signed argument. Under 'u' the same bits print as unsigned,
// so -5 becomes 18446744073709551611.
void WriteInteger(BoundedWriter& writer, const ConversionSpec& field, char16_t conversion,
                  const FormatArgument& argument) {
  bool negative = false;
  uint64_t magnitude = argument.bits;
  if (conversion == u'd' && argument.isSigned && static_cast<int64_t>(argument.bits) < 0) {
    negative = true;
    magnitude = ~argument.bits + 1;  // two's complement magnitude, also for the minimum value
  }
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char16_t digits[20];
  std::size_t count = 0;
  // The body runs at least once so that zero yields "0". Digits are stored lowest first and
  // written out in reverse below.
  do {
    digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);

  const std::size_t length = count + (negative ? 1 : 0);
  const std::size_t padding = field.width > length ? field.width - length : 0;
  // Blanks go before the sign and zeros after it: -5 has length 2, so "%3d" gives " -5" and "%03d"
  // gives "-05". Left alignment overrides zero padding.
  if (!field.leftAlign && !field.zeroPad) writer.Repeat(u' ', padding);
  if (negative) writer.Put(u'-');
  if (!field.leftAlign && field.zeroPad) writer.Repeat(u'0', padding);
  while (count > 0) writer.Put(digits[--count]);
  if (field.leftAlign) writer.Repeat(u' ', padding);
}

}  // namespace

HRESULT BoundedFormat(char16_t*& destination, std::size_t& remaining, const char16_t* format,
                      std::span<const FormatArgument> arguments) noexcept {
  // This must precede every write and the `remaining - 1` below: with no room there is no place
  // even for the terminator, and the subtraction would wrap.
  if (remaining == 0 || remaining > kMaxBoundedCapacity) return E_INVALIDARG;
  if (format == nullptr) {
    destination[0] = u'\0';
    return E_INVALIDARG;
  }
  BoundedWriter writer(destination, remaining - 1);
  auto next = arguments.begin();
  for (const char16_t* p = format; *p != u'\0';) {
    if (*p != u'%') {
      writer.Put(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      writer.Put(u'%');
      ++p;
      continue;
    }
    const ConversionSpec field = ParseSpec(p);
    const char16_t conversion = *p;
    // A format that ends after '%' has its NUL as conversion and is refused here, before `++p`
    // could step past the end. The caller's position and room are still unchanged at this point.
    if ((conversion != u'u' && conversion != u'd') || next == arguments.end()) {
      destination[0] = u'\0';
      return E_INVALIDARG;
    }
    ++p;
    WriteInteger(writer, field, conversion, *next++);
  }
  destination[writer.written()] = u'\0';
  destination += writer.written();
  // At most `remaining - 1` characters were written, so at least 1 is left and the next piece can
  // start on this NUL.
  remaining -= writer.written();
  return writer.truncated() ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

void CheckedStringCchCopyEx(char16_t*& destination, std::size_t& remaining,
                            const char16_t* source) {
  // A cut text also throws; by then the shortened copy is in the buffer and the position has
  // moved.
  const HRESULT result = BoundedCopy(destination, remaining, source);
  if (result != S_OK)
    ThrowSystemError(static_cast<uint32_t>(result), "Orlib::CheckedStringCchCopyEx");
}

void CheckPrintfResult(HRESULT result) {
  if (result != S_OK)
    ThrowSystemError(static_cast<uint32_t>(result), "Orlib::CheckedStringCchPrintfEx");
}

}  // namespace Orlib
