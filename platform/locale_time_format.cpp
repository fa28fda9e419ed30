// GetDateFormatA and GetTimeFormatA from the process locale's LC_TIME category.
#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/calendar.h"
#include "platform/code_page.h"
#include "platform/last_error.h"
#include "platform/time.h"

using namespace Zel::Platform::Internal;

namespace {

// Turns a date or a time of day into narrow text, from a caller's picture or from the formats of
// the process's LC_TIME locale. Both entry points go the same way: check buffer and flags, take
// the given time or the local clock, check its range, build the text, convert it with ToAnsi and
// let CopyResult deliver or measure it. Lengths are therefore those of the converted text. The
// locale is read anew on each call, and a call that fails returns 0 and stores an error code.
constexpr DWORD DATE_USE_ALT_CALENDAR = 0x4;
constexpr DWORD DATE_YEARMONTH = 0x8;
constexpr DWORD DATE_LTRREADING = 0x10;
constexpr DWORD DATE_RTLREADING = 0x20;
constexpr DWORD DATE_AUTOLAYOUT = 0x40;
constexpr DWORD LOCALE_NOUSEROVERRIDE = 0x80000000u;
// The flags GetDateFormatA accepts; any other bit is refused. Some are accepted without changing
// the text.
constexpr DWORD kDateFlags = DATE_SHORTDATE | DATE_LONGDATE | DATE_USE_ALT_CALENDAR |
                             DATE_YEARMONTH | DATE_LTRREADING | DATE_RTLREADING | DATE_AUTOLAYOUT |
                             LOCALE_NOUSEROVERRIDE;
constexpr DWORD kTimeFlags = TIME_NOMINUTESORSECONDS | TIME_NOSECONDS | TIME_NOTIMEMARKER |
                             TIME_FORCE24HOURFORMAT | LOCALE_NOUSEROVERRIDE;

// Reads the clock once, so that the milliseconds belong to the same instant as the other fields.
// tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
SYSTEMTIME LocalNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  SYSTEMTIME result{};
  result.wYear = static_cast<WORD>(local.tm_year + 1900);
  result.wMonth = static_cast<WORD>(local.tm_mon + 1);
  result.wDayOfWeek = static_cast<WORD>(local.tm_wday);
  result.wDay = static_cast<WORD>(local.tm_mday);
  result.wHour = static_cast<WORD>(local.tm_hour);
  result.wMinute = static_cast<WORD>(local.tm_min);
  result.wSecond = static_cast<WORD>(local.tm_sec);
  result.wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
  return result;
}

// The broken-down time strftime needs. The day of the week and of the year are computed from
// the date, so a wrong wDayOfWeek does not matter.
tm ToTm(const SYSTEMTIME& time, bool useDate) {
  tm result{};
  // A time of day may come with date fields that were never filled in, so they are not read; 1
  // January 2000 stands in as a valid date.
  const WORD year = useDate ? time.wYear : 2000;
  const WORD month = useDate ? time.wMonth : 1;
  const WORD day = useDate ? time.wDay : 1;
  const std::int64_t days = DaysFromCivil(year, month, day);
  result.tm_year = year - 1900;
  result.tm_mon = month - 1;
  result.tm_mday = day;
  result.tm_wday = static_cast<int>(DayOfWeek(days));
  // Counted from 0: 1 February gives 31.
  result.tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
  result.tm_hour = time.wHour;
  result.tm_min = time.wMinute;
  result.tm_sec = time.wSecond;
  return result;
}

std::string Strftime(const std::string& format, const tm& time) {
  // strftime returns 0 for an empty format at any buffer size, so the loop below would grow to its
  // limit for nothing.
  if (format.empty()) return {};
  std::vector<char> buffer(256);
  for (;;) {
    const std::size_t length = strftime(buffer.data(), buffer.size(), format.c_str(), &time);
    // 0 may also mean an empty result; a generous buffer tells the two apart.
    if (length > 0 || buffer.size() >= std::size_t{64} * 1024) {
      return std::string(buffer.data(), length);
    }
    // 256, 1024, 4096, 16384, then 65536 bytes, where the loop ends whatever strftime returns.
    buffer.resize(buffer.size() * 4);
  }
}

// Locale texts come in the locale's character set; narrow texts of this layer are Windows-1252.
bool TimeLocaleIsUtf8() {
  // The texts are in the character set of the LC_TIME locale, which may differ from LC_CTYPE's.
  const char* name = setlocale(LC_TIME, nullptr);
  // The LC_TIME name is opened as a character-type locale, because CODESET is answered from that
  // category. The process locale itself stays unchanged.
  locale_t timeLocale = newlocale(LC_CTYPE_MASK, name != nullptr ? name : "C", locale_t{});
  if (timeLocale == locale_t{}) return false;
  const char* codeset = nl_langinfo_l(CODESET, timeLocale);
  const bool utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  freelocale(timeLocale);
  return utf8;
}

std::string ToAnsi(const std::string& localeText) {
  if (!TimeLocaleIsUtf8()) return localeText;
  const std::u16string wide = Zel::Platform::FromUtf8(localeText);
  if (wide.empty()) return {};
  // One byte per UTF-16 unit is enough, as Windows-1252 has only single-byte characters.
  std::string result(wide.size(), '\0');
  const int length =
      WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), result.data(),
                          static_cast<int>(result.size()), nullptr, nullptr);
  // A failed conversion gives an empty text.
  result.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return result;
}

// Windows' result rules: the count includes the terminator; size 0 asks for it.
int CopyResult(const std::string& text, LPSTR buffer, int size) {
  // "12:30" has 5 characters and needs 6.
  const int needed = static_cast<int>(text.size()) + 1;
  if (size == 0) return needed;
  // Nothing is written when the text does not fit; it is never cut.
  if (size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return needed;
}

// Keeps the last two digits: 7 gives "07", 123 gives "23".
std::string TwoDigits(unsigned value) {
  return std::string{static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// Expands a date or time picture. Runs of the picture letters become fields, 'quoted text' is
// copied (two quotes make one), every other character is copied.
std::string ExpandPicture(const char* picture, const SYSTEMTIME& time, bool isDate) {
  const tm broken = ToTm(time, isDate);
  std::string out;
  for (const char* p = picture; *p != '\0';) {
    const char letter = *p;
    // Must come before the test for an opening quote, which would take this pair as an empty
    // quoted text.
    if (letter == '\'' && p[1] == '\'') {
      out += '\'';
      p += 2;
      continue;
    }
    if (letter == '\'') {
      // 'o''clock' gives o'clock: the doubled quote is copied once and the single one ends the
      // text. Without a closing quote, the rest of the picture is copied.
      ++p;
      while (*p != '\0') {
        if (*p == '\'') {
          if (p[1] != '\'') break;
          ++p;
        }
        out += *p++;
      }
      if (*p == '\'') ++p;
      continue;
    }
    // The letters of the other kind are plain text here: an H in a date picture is copied.
    const bool field =
        isDate ? std::strchr("dMyg", letter) != nullptr : std::strchr("hHmst", letter) != nullptr;
    if (!field) {
      out += letter;
      ++p;
      continue;
    }
    std::size_t run = 0;
    while (p[run] == letter) ++run;
    // The whole run is one field, and its length picks the form; runs longer than the longest form
    // listed use that form.
    p += run;
    switch (letter) {
      case 'd':
        out += run == 1   ? std::to_string(time.wDay)
               : run == 2 ? TwoDigits(time.wDay)
               : run == 3 ? Strftime("%a", broken)
                          : Strftime("%A", broken);
        break;
      case 'M':
        out += run == 1   ? std::to_string(time.wMonth)
               : run == 2 ? TwoDigits(time.wMonth)
               : run == 3 ? Strftime("%b", broken)
                          : Strftime("%B", broken);
        break;
      case 'y':
        // For 2007: "7", "07", and "2007" from three letters on.
        out += run == 1   ? std::to_string(time.wYear % 100)
               : run == 2 ? TwoDigits(time.wYear % 100)
                          : std::to_string(time.wYear);
        break;
      case 'g':
        out += "A.D.";
        break;
      case 'h': {
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        const unsigned hour12 = time.wHour % 12 == 0 ? 12 : time.wHour % 12;
        out += run == 1 ? std::to_string(hour12) : TwoDigits(hour12);
        break;
      }
      case 'H':
        out += run == 1 ? std::to_string(time.wHour) : TwoDigits(time.wHour);
        break;
      case 'm':
        out += run == 1 ? std::to_string(time.wMinute) : TwoDigits(time.wMinute);
        break;
      case 's':
        out += run == 1 ? std::to_string(time.wSecond) : TwoDigits(time.wSecond);
        break;
      case 't': {
        const std::string marker = nl_langinfo(time.wHour < 12 ? AM_STR : PM_STR);
        // The marker is empty in locales that have none, and then stays empty for either length.
        out += run == 1 ? marker.substr(0, marker.empty() ? 0 : 1) : marker;
        break;
      }
      default:
        break;
    }
  }
  return out;
}

// Replaces the composite conversions of a time format by their parts.
std::string ExpandTimeFormat(const std::string& format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A single % at the very end has no conversion and is copied.
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    const char conversion = format[++i];
    switch (conversion) {
      case 'T':
        out += "%H:%M:%S";
        break;
      case 'R':
        out += "%H:%M";
        break;
      case 'r':
        // Expanded in turn, since the locale's own format may contain composites such as %T.
        out += ExpandTimeFormat(nl_langinfo(T_FMT_AMPM));
        break;
      case 'X':
        out += ExpandTimeFormat(nl_langinfo(T_FMT));
        break;
      default:
        // Pairs are copied whole, so the second sign of "%%" is not taken for the start of a
        // conversion.
        out += '%';
        out += conversion;
    }
  }
  return out;
}

// Removes each %<conversion> (also with an E or O modifier) with the separator before it, or,
// for the first field, the separator after it: "%I:%M:%S %p" without S is "%I:%M %p".
std::string RemoveConversion(const std::string& format, const char* conversions) {
  // Either one whole conversion, which starts with %, or a stretch of literal text. `text` is
  // never empty once the tokens are built, so its first character tells the two apart.
  struct Token {
    std::string text;
    bool removable = false;
  };
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] == '%' && i + 1 < format.size()) {
      std::size_t end = i + 1;
      // Steps over the modifier, so that "%OS" is one token judged by its S.
      if ((format[end] == 'E' || format[end] == 'O') && end + 1 < format.size()) ++end;
      tokens.push_back({format.substr(i, end - i + 1),
                        format[end] != '%' && std::strchr(conversions, format[end]) != nullptr});
      i = end + 1;
      continue;
    }
    if (tokens.empty() || tokens.back().text[0] == '%') tokens.push_back({});
    tokens.back().text += format[i++];
  }
  // Also false past the end, which lets the loop below ask about the token after the last one.
  auto isLiteral = [&tokens](std::size_t index) {
    return index < tokens.size() && tokens[index].text[0] != '%';
  };
  // Marked first and left out later, so that the indexes of the neighbours stay valid.
  std::vector<bool> drop(tokens.size(), false);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].removable) continue;
    drop[i] = true;
    // "%H:%M:%S" without M and S loses both fields and the colon before each, leaving "%H". In "%p
    // %I:%M" nothing precedes %p, so the blank after it goes too.
    if (i > 0 && isLiteral(i - 1)) {
      drop[i - 1] = true;
    } else if (isLiteral(i + 1)) {
      drop[i + 1] = true;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!drop[i]) out += tokens[i].text;
  }
  return out;
}

std::string TimeFormatFor(DWORD flags) {
  // Composites are expanded first: a plain "%T" would hide its minutes and seconds from the
  // removals below.
  std::string format = ExpandTimeFormat(nl_langinfo(T_FMT));
  if ((flags & TIME_FORCE24HOURFORMAT) != 0) {
    std::string converted;
    for (std::size_t i = 0; i < format.size(); ++i) {
      converted += format[i];
      if (format[i] == '%' && i + 1 < format.size()) {
        const char conversion = format[++i];
        // "%I:%M:%S %p" becomes "%H:%M:%S %p" here and loses its marker in the next step. %l
        // becomes %k, so an hour padded with a blank stays so.
        converted += conversion == 'I' ? 'H' : conversion == 'l' ? 'k' : conversion;
      }
    }
    format = converted;
  }
  if ((flags & (TIME_NOTIMEMARKER | TIME_FORCE24HOURFORMAT)) != 0) {
    format = RemoveConversion(format, "pP");
  }
  // Tested before TIME_NOSECONDS, as it removes the seconds as well and so wins when both are
  // given.
  if ((flags & TIME_NOMINUTESORSECONDS) != 0) {
    format = RemoveConversion(format, "MS");
  } else if ((flags & TIME_NOSECONDS) != 0) {
    format = RemoveConversion(format, "S");
  }
  return format;
}

// A null buffer is accepted only with size 0, the request for the length, where CopyResult does
// not touch it.
bool CheckBuffer(LPSTR buffer, int size) {
  if (size < 0 || (size > 0 && buffer == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

int GetDateFormatA(DWORD /*locale*/, DWORD flags, const SYSTEMTIME* date, LPCSTR picture,
                   LPSTR buffer, int size) {
  if (!CheckBuffer(buffer, size)) return 0;
  const DWORD form = flags & (DATE_SHORTDATE | DATE_LONGDATE | DATE_YEARMONTH);
  // form & (form - 1) clears the lowest set bit, so a remainder means that two forms were asked
  // for. 0 passes and selects the short date. A picture excludes all three forms.
  if ((flags & ~kDateFlags) != 0 || (form & (form - 1)) != 0 || (picture != nullptr && form != 0)) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const SYSTEMTIME time = date != nullptr ? *date : LocalNow();
  if (!IsValidDate(time)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::string text;
    if (picture != nullptr) {
      text = ExpandPicture(picture, time, true);
    } else if (form == DATE_LONGDATE) {
      // The order of the parts is fixed; only the names come from the locale.
      text = Strftime("%A, %d %B %Y", ToTm(time, true));
    } else if (form == DATE_YEARMONTH) {
      text = Strftime("%B %Y", ToTm(time, true));
    } else {
      text = Strftime(nl_langinfo(D_FMT), ToTm(time, true));
    }
    return CopyResult(ToAnsi(text), buffer, size);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

int GetTimeFormatA(DWORD /*locale*/, DWORD flags, const SYSTEMTIME* time, LPCSTR format,
                   LPSTR buffer, int size) {
  if (!CheckBuffer(buffer, size)) return 0;
  if ((flags & ~kTimeFlags) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const SYSTEMTIME value = time != nullptr ? *time : LocalNow();
  if (!IsValidTimeOfDay(value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    // `false` selects the time letters and keeps the date fields unread, which is why only the
    // time of day was checked. The flags shape the locale's format, not a caller's picture.
    const std::string text = format != nullptr ? ExpandPicture(format, value, false)
                                               : Strftime(TimeFormatFor(flags), ToTm(value, false));
    return CopyResult(ToAnsi(text), buffer, size);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
