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

// One conversion of the format: the narrow printf spec that renders it and what it takes.
struct Conversion {
  std::string spec = "%";  // flags, width and precision, then the length and conversion
  int starCount = 0;       // '*' widths and precisions, each an int argument
  Length length = Length::kNone;
  char type = '\0';  // conversion character, '\0' when the format ended early
};

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses the conversion that starts after a '%'; `p` ends behind it.
Conversion ParseConversion(const char*& p) {
  Conversion c;
  while (IsFlag(*p)) c.spec += *p++;
  if (*p == '*') {
    c.spec += *p++;
    ++c.starCount;
  } else {
    while (IsDigit(*p)) c.spec += *p++;
  }
  if (*p == '.') {
    c.spec += *p++;
    if (*p == '*') {
      c.spec += *p++;
      ++c.starCount;
    } else {
      while (IsDigit(*p)) c.spec += *p++;
    }
  }
  std::string lengthText;
  if (p[0] == 'h' && p[1] == 'h') {
    c.length = Length::kChar, lengthText = "hh", p += 2;
  } else if (p[0] == 'l' && p[1] == 'l') {
    c.length = Length::kLongLong, lengthText = "ll", p += 2;
  } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    c.length = Length::kLongLong, lengthText = "ll", p += 3;
  } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
    p += 3;
  } else if (*p == 'h') {
    c.length = Length::kShort, lengthText = "h", ++p;
  } else if (*p == 'l') {
    c.length = Length::kLong, lengthText = "l", ++p;
  } else if (*p == 'w') {
    c.length = Length::kWide, ++p;
  } else if (*p == 'L') {
    c.length = Length::kLongDouble, lengthText = "L", ++p;
  } else if (*p == 'z' || *p == 'I') {
    c.length = Length::kSize, lengthText = "z", ++p;
  } else if (*p == 'j') {
    c.length = Length::kMax, lengthText = "j", ++p;
  } else if (*p == 't') {
    c.length = Length::kPtrdiff, lengthText = "t", ++p;
  }
  if (*p == '\0') return c;
  c.type = *p++;
  // Wide texts and characters are converted here and rendered as narrow texts.
  const bool wideText =
      c.type == 'S' || (c.type == 's' && (c.length == Length::kLong || c.length == Length::kWide));
  const bool wideChar =
      c.type == 'C' || (c.type == 'c' && (c.length == Length::kLong || c.length == Length::kWide));
  if (wideText || wideChar) {
    c.length = Length::kWide;
    c.spec += 's';
  } else {
    c.spec += lengthText;
    c.spec += c.type;
  }
  return c;
}

// Appends one rendered conversion; printf reads the star values before the argument.
template <typename T>
void Emit(std::string& out, const Conversion& c, const int* stars, T value) {
  const char* spec = c.spec.c_str();
  int needed = 0;
  switch (c.starCount) {
    case 0:
      needed = std::snprintf(nullptr, 0, spec, value);
      break;
    case 1:
      needed = std::snprintf(nullptr, 0, spec, stars[0], value);
      break;
    default:
      needed = std::snprintf(nullptr, 0, spec, stars[0], stars[1], value);
      break;
  }
  if (needed <= 0) return;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(needed) + 1);
  char* target = out.data() + start;
  const std::size_t room = static_cast<std::size_t>(needed) + 1;
  switch (c.starCount) {
    case 0:
      std::snprintf(target, room, spec, value);
      break;
    case 1:
      std::snprintf(target, room, spec, stars[0], value);
      break;
    default:
      std::snprintf(target, room, spec, stars[0], stars[1], value);
      break;
  }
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

template <typename Signed, typename Unsigned>
void EmitInteger(std::string& out, const Conversion& c, const int* stars, va_list& args) {
  if (c.type == 'd' || c.type == 'i') {
    Emit(out, c, stars, static_cast<Signed>(va_arg(args, Signed)));
  } else {
    Emit(out, c, stars, static_cast<Unsigned>(va_arg(args, Unsigned)));
  }
}

void EmitConversion(std::string& out, const Conversion& c, va_list& args) {
  int stars[2] = {0, 0};
  for (int i = 0; i < c.starCount; ++i) stars[i] = va_arg(args, int);
  switch (c.type) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      switch (c.length) {
        case Length::kLong:
          return EmitInteger<long, unsigned long>(out, c, stars, args);
        case Length::kLongLong:
          return EmitInteger<long long, unsigned long long>(out, c, stars, args);
        case Length::kSize:
          return EmitInteger<std::make_signed_t<std::size_t>, std::size_t>(out, c, stars, args);
        case Length::kMax:
          return EmitInteger<std::intmax_t, std::uintmax_t>(out, c, stars, args);
        case Length::kPtrdiff:
          return EmitInteger<std::ptrdiff_t, std::make_unsigned_t<std::ptrdiff_t>>(out, c, stars,
                                                                                   args);
        default:  // char and short arguments arrive promoted to int
          return EmitInteger<int, unsigned>(out, c, stars, args);
      }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (c.length == Length::kLongDouble) return Emit(out, c, stars, va_arg(args, long double));
      return Emit(out, c, stars, va_arg(args, double));
    case 'c':
    case 'C':
      if (c.length == Length::kWide) {
        const auto wide = static_cast<char16_t>(va_arg(args, int));
        return Emit(out, c, stars, NarrowOrEmpty(&wide, 1).c_str());
      }
      return Emit(out, c, stars, va_arg(args, int));
    case 's':
    case 'S':
      if (c.length == Length::kWide) {
        const auto* wide = va_arg(args, const char16_t*);
        return Emit(out, c, stars, wide == nullptr ? "(null)" : NarrowOrEmpty(wide, -1).c_str());
      }
      {
        const char* text = va_arg(args, const char*);
        return Emit(out, c, stars, text == nullptr ? "(null)" : text);
      }
    case 'p':
      return Emit(out, c, stars, va_arg(args, void*));
    case 'n':
      // Never write through an argument of a trace: the pointer is consumed and ignored.
      (void)va_arg(args, void*);
      return;
    default:
      break;
  }
}

void FormatTrace(std::string& out, const char* format, va_list& args) {
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      const char* literal = p;
      while (*p != '\0' && *p != '%') ++p;
      out.append(literal, static_cast<std::size_t>(p - literal));
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    const Conversion c = ParseConversion(p);
    static constexpr char kKnown[] = "diouxXfFeEgGaAcCsSpn";
    bool known = false;
    for (const char* k = kKnown; *k != '\0'; ++k) known = known || (c.type == *k);
    if (!known || c.type == 'n') {
      // Unknown conversions and "%n" stay visible as text.
      out.append(start, static_cast<std::size_t>(p - start));
      if (c.type == 'n') EmitConversion(out, c, args);
      continue;
    }
    EmitConversion(out, c, args);
  }
}

}  // namespace

void Trace(const char* format, ...) noexcept {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  try {
    std::string text;
    FormatTrace(text, format, args);
    // One write, so that the stream's lock keeps this call's text together.
    std::fwrite(text.data(), 1, text.size(), stdout);
  } catch (...) {
    // Tracing never fails its caller.
  }
  va_end(args);
}

}  // namespace Orlib
