// Trace: a printf-style formatter with wide-text conversions, written to standard output.
#include "foundation/trace.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "foundation/text_conversion.h"

namespace Orlib {
namespace {

using SignedSize = std::make_signed_t<std::size_t>;
using UnsignedPtrdiff = std::make_unsigned_t<std::ptrdiff_t>;

// The type of the argument a conversion takes from the list.
enum class ArgumentKind {
  kNone,  // the conversion is written as text and takes nothing
  kInt,
  kUnsigned,
  kLong,
  kUnsignedLong,
  kLongLong,
  kUnsignedLongLong,
  kSignedSize,
  kSize,
  kIntMax,
  kUIntMax,
  kPtrdiff,
  kUnsignedPtrdiff,
  kDouble,
  kLongDouble,
  kNarrowText,
  kWideText,
  kWideChar,
  kPointer,
  kIgnoredPointer,  // "%n": taken from the list and never written through
};

// One argument as it was taken from the list.
union ArgumentValue {
  long long integer;
  unsigned long long unsignedInteger;
  double real;
  long double longReal;
  const void* pointer;
};

enum class Length {
  kNone,
  kChar,
  kShort,
  kLong,
  kLongLong,
  kLongDouble,
  kSize,
  kMax,
  kPtrdiff,
  kWide
};

// One conversion of the format: the narrow printf conversion that renders it and what it takes.
struct Conversion {
  std::string text = "%";  // flags, width and precision, then the length and type
  int starCount = 0;       // '*' widths and precisions, each an int argument before the value
  ArgumentKind kind = ArgumentKind::kNone;
};

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void ParseWidthOrPrecision(const char*& p, Conversion& c) {
  if (*p == '*') {
    c.text += *p++;
    ++c.starCount;
    return;
  }
  while (IsDigit(*p)) c.text += *p++;
}

Length ParseLength(const char*& p, std::string& lengthText) {
  const auto take = [&](std::size_t count, const char* text, Length length) {
    p += count;
    lengthText = text;
    return length;
  };
  if (p[0] == 'h' && p[1] == 'h') return take(2, "hh", Length::kChar);
  if (p[0] == 'l' && p[1] == 'l') return take(2, "ll", Length::kLongLong);
  if (p[0] == 'I' && p[1] == '6' && p[2] == '4') return take(3, "ll", Length::kLongLong);
  if (p[0] == 'I' && p[1] == '3' && p[2] == '2') return take(3, "", Length::kNone);
  switch (*p) {
    case 'h':
      return take(1, "h", Length::kShort);
    case 'l':
      return take(1, "l", Length::kLong);
    case 'w':
      return take(1, "", Length::kWide);
    case 'L':
      return take(1, "L", Length::kLongDouble);
    case 'z':
    case 'I':
      return take(1, "z", Length::kSize);
    case 'j':
      return take(1, "j", Length::kMax);
    case 't':
      return take(1, "t", Length::kPtrdiff);
    default:
      return Length::kNone;
  }
}

ArgumentKind IntegerKind(bool isSigned, Length length) {
  switch (length) {
    case Length::kLong:
      return isSigned ? ArgumentKind::kLong : ArgumentKind::kUnsignedLong;
    case Length::kLongLong:
      return isSigned ? ArgumentKind::kLongLong : ArgumentKind::kUnsignedLongLong;
    case Length::kSize:
      return isSigned ? ArgumentKind::kSignedSize : ArgumentKind::kSize;
    case Length::kMax:
      return isSigned ? ArgumentKind::kIntMax : ArgumentKind::kUIntMax;
    case Length::kPtrdiff:
      return isSigned ? ArgumentKind::kPtrdiff : ArgumentKind::kUnsignedPtrdiff;
    default:  // char and short arguments arrive promoted to int
      return isSigned ? ArgumentKind::kInt : ArgumentKind::kUnsigned;
  }
}

// Parses the conversion after a '%' (`p` ends behind it). An unknown conversion gets kind
// kNone and keeps the text as written.
Conversion ParseConversion(const char*& p) {
  const char* start = p - 1;
  Conversion c;
  while (IsFlag(*p)) c.text += *p++;
  ParseWidthOrPrecision(p, c);
  if (*p == '.') {
    c.text += *p++;
    ParseWidthOrPrecision(p, c);
  }
  std::string lengthText;
  const Length length = ParseLength(p, lengthText);
  const char type = *p;
  if (type != '\0') ++p;
  const bool wide = length == Length::kLong || length == Length::kWide;
  switch (type) {
    case 'd':
    case 'i':
      c.kind = IntegerKind(true, length);
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      c.kind = IntegerKind(false, length);
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      c.kind = length == Length::kLongDouble ? ArgumentKind::kLongDouble : ArgumentKind::kDouble;
      break;
    case 'c':
    case 'C':
      c.kind = (type == 'C' || wide) ? ArgumentKind::kWideChar : ArgumentKind::kInt;
      break;
    case 's':
    case 'S':
      c.kind = (type == 'S' || wide) ? ArgumentKind::kWideText : ArgumentKind::kNarrowText;
      break;
    case 'p':
      c.kind = ArgumentKind::kPointer;
      break;
    case 'n':
      c.kind = ArgumentKind::kIgnoredPointer;
      break;
    default:
      c.kind = ArgumentKind::kNone;
      break;
  }
  if (c.kind == ArgumentKind::kNone || c.kind == ArgumentKind::kIgnoredPointer) {
    c.text.assign(start, static_cast<std::size_t>(p - start));
  } else if (c.kind == ArgumentKind::kWideText || c.kind == ArgumentKind::kWideChar) {
    // Wide texts and characters are converted first and rendered as narrow texts.
    c.text += 's';
  } else {
    // "%hs" and "%hc" are narrow already; printf itself has no such spelling.
    if (!(length == Length::kShort && (type == 's' || type == 'c'))) c.text += lengthText;
    c.text += type;
  }
  return c;
}

// Appends the literal text up to the next conversion that takes arguments and returns it; a
// conversion of kind kNone means the format has ended.
Conversion NextConversion(const char*& p, std::string& out) {
  while (*p != '\0') {
    if (*p != '%') {
      const char* literal = p;
      while (*p != '\0' && *p != '%') ++p;
      out.append(literal, static_cast<std::size_t>(p - literal));
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    Conversion c = ParseConversion(p);
    if (c.kind == ArgumentKind::kNone || c.kind == ArgumentKind::kIgnoredPointer) {
      // Unknown conversions and "%n" stay visible as text.
      out += c.text;
    }
    if (c.kind != ArgumentKind::kNone) return c;
  }
  return {};
}

// Appends one rendered conversion; printf reads the star values before the argument.
template <typename T>
void Emit(std::string& out, const Conversion& c, const int* stars, T value) {
  const char* printfText = c.text.c_str();
  const auto render = [&](char* target, std::size_t room) {
    switch (c.starCount) {
      case 0:
        return std::snprintf(target, room, printfText, value);
      case 1:
        return std::snprintf(target, room, printfText, stars[0], value);
      default:
        return std::snprintf(target, room, printfText, stars[0], stars[1], value);
    }
  };
  const int needed = render(nullptr, 0);
  if (needed <= 0) return;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(needed) + 1);
  render(out.data() + start, static_cast<std::size_t>(needed) + 1);
  out.resize(start + static_cast<std::size_t>(needed));
}

// The narrow form of a wide text; a text that cannot be converted is left out.
std::string NarrowOrEmpty(const char16_t* text, int length) {
  try {
    return ToNarrowText(text, length);
  } catch (...) {
    return {};
  }
}

void Render(std::string& out, const Conversion& c, const int* stars, const ArgumentValue& v) {
  switch (c.kind) {
    case ArgumentKind::kInt:
      return Emit(out, c, stars, static_cast<int>(v.integer));
    case ArgumentKind::kUnsigned:
      return Emit(out, c, stars, static_cast<unsigned>(v.unsignedInteger));
    case ArgumentKind::kLong:
      return Emit(out, c, stars, static_cast<long>(v.integer));
    case ArgumentKind::kUnsignedLong:
      return Emit(out, c, stars, static_cast<unsigned long>(v.unsignedInteger));
    case ArgumentKind::kLongLong:
      return Emit(out, c, stars, v.integer);
    case ArgumentKind::kUnsignedLongLong:
      return Emit(out, c, stars, v.unsignedInteger);
    case ArgumentKind::kSignedSize:
      return Emit(out, c, stars, static_cast<SignedSize>(v.integer));
    case ArgumentKind::kSize:
      return Emit(out, c, stars, static_cast<std::size_t>(v.unsignedInteger));
    case ArgumentKind::kIntMax:
      return Emit(out, c, stars, static_cast<std::intmax_t>(v.integer));
    case ArgumentKind::kUIntMax:
      return Emit(out, c, stars, static_cast<std::uintmax_t>(v.unsignedInteger));
    case ArgumentKind::kPtrdiff:
      return Emit(out, c, stars, static_cast<std::ptrdiff_t>(v.integer));
    case ArgumentKind::kUnsignedPtrdiff:
      return Emit(out, c, stars, static_cast<UnsignedPtrdiff>(v.unsignedInteger));
    case ArgumentKind::kDouble:
      return Emit(out, c, stars, v.real);
    case ArgumentKind::kLongDouble:
      return Emit(out, c, stars, v.longReal);
    case ArgumentKind::kNarrowText:
      return Emit(out, c, stars,
                  v.pointer == nullptr ? "(null)" : static_cast<const char*>(v.pointer));
    case ArgumentKind::kWideText: {
      const auto* wide = static_cast<const char16_t*>(v.pointer);
      return Emit(out, c, stars, wide == nullptr ? "(null)" : NarrowOrEmpty(wide, -1).c_str());
    }
    case ArgumentKind::kWideChar: {
      const auto wide = static_cast<char16_t>(v.integer);
      return Emit(out, c, stars, NarrowOrEmpty(&wide, 1).c_str());
    }
    case ArgumentKind::kPointer:
      return Emit(out, c, stars, v.pointer);
    case ArgumentKind::kIgnoredPointer:
    case ArgumentKind::kNone:
      return;
  }
}

}  // namespace

void Trace(const char* format, ...) noexcept {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  try {
    std::string text;
    const char* p = format;
    // Arguments are taken here, in this function, one conversion at a time and by the type
    // the conversion names; the helpers only parse and render.
    for (Conversion c = NextConversion(p, text); c.kind != ArgumentKind::kNone;
         c = NextConversion(p, text)) {
      int stars[2] = {0, 0};
      for (int i = 0; i < c.starCount && i < 2; ++i) stars[i] = va_arg(args, int);
      ArgumentValue value{};
      switch (c.kind) {
        case ArgumentKind::kInt:
        case ArgumentKind::kWideChar:
          value.integer = va_arg(args, int);
          break;
        case ArgumentKind::kUnsigned:
          value.unsignedInteger = va_arg(args, unsigned);
          break;
        case ArgumentKind::kLong:
          value.integer = va_arg(args, long);
          break;
        case ArgumentKind::kUnsignedLong:
          value.unsignedInteger = va_arg(args, unsigned long);
          break;
        case ArgumentKind::kLongLong:
          value.integer = va_arg(args, long long);
          break;
        case ArgumentKind::kUnsignedLongLong:
          value.unsignedInteger = va_arg(args, unsigned long long);
          break;
        case ArgumentKind::kSignedSize:
          value.integer = va_arg(args, SignedSize);
          break;
        case ArgumentKind::kSize:
          value.unsignedInteger = va_arg(args, std::size_t);
          break;
        case ArgumentKind::kIntMax:
          value.integer = va_arg(args, std::intmax_t);
          break;
        case ArgumentKind::kUIntMax:
          value.unsignedInteger = va_arg(args, std::uintmax_t);
          break;
        case ArgumentKind::kPtrdiff:
          value.integer = va_arg(args, std::ptrdiff_t);
          break;
        case ArgumentKind::kUnsignedPtrdiff:
          value.unsignedInteger = va_arg(args, UnsignedPtrdiff);
          break;
        case ArgumentKind::kDouble:
          value.real = va_arg(args, double);
          break;
        case ArgumentKind::kLongDouble:
          value.longReal = va_arg(args, long double);
          break;
        // Each text is taken by the pointer type it has, though both land in one field.
        // NOLINTNEXTLINE(bugprone-branch-clone)
        case ArgumentKind::kNarrowText:
          value.pointer = va_arg(args, const char*);
          break;
        case ArgumentKind::kWideText:
          value.pointer = va_arg(args, const char16_t*);
          break;
        case ArgumentKind::kPointer:
        case ArgumentKind::kIgnoredPointer:
          value.pointer = va_arg(args, const void*);
          break;
        case ArgumentKind::kNone:
          break;
      }
      Render(text, c, stars, value);
    }
    // One write, so that the stream's lock keeps this call's text together.
    std::fwrite(text.data(), 1, text.size(), stdout);
  } catch (...) {
    // Tracing never fails its caller.
  }
  va_end(args);
}

}  // namespace Orlib
