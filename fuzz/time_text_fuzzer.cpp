// Fuzz target: store times and their texts. The SQL time text of any value reads back through
// the query lexer as the same value; the store's calendar arithmetic and the platform's file
// time conversion agree; the table and locale formatters stay inside their buffers for any
// calendar fields, mode and capacity; millisecond steps either land in range or throw and
// leave the value; and a time text that the lexer takes is exactly the text of its value.
//
// Input: value (8 bytes), mode (4), calendar fields (16), locale buffer capacity (1), a
// millisecond step (8), then a text (a time text candidate and a date/time picture).
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/civil_time.h"
#include "dbi/query_lexer.h"
#include "foundation/orlib_date_time.h"
#include "foundation/orlib_exception.h"
#include "fuzz/fuzz_support.h"
#include "platform/time.h"

namespace {

using Orlib::TOrlibDateTime;

constexpr size_t kFixedBytes = 8 + 4 + 16 + 1 + 8;

template <class T>
T Take(const uint8_t*& data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  data += sizeof value;
  return value;
}

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) {
    ZEL_FUZZ_CHECK(c < 0x80, "a non-ASCII character in a time text");
    narrow += static_cast<char>(c);
  }
  return narrow;
}

// The SQL text of a value, read back by the lexer of the store's query language.
void CheckSqlText(TOrlibDateTime value) {
  const std::u16string text = Orlib::SqlTimeText(value);
  // From the year 10000 on a year has five digits, which the query language's time text does
  // not take.
  static const uint64_t firstFiveDigitYear = *Zel::DBI::ToStoreTime({10000, 1, 1, 0, 0, 0, 0});
  const uint64_t ms = value.UTCMilliseconds();
  if (ms >= firstFiveDigitYear) {
    ZEL_FUZZ_CHECK(text.size() == 26, "a five-digit year's text is not 26 characters");
    return;
  }
  ZEL_FUZZ_CHECK(text.size() == 25,
                 "an SQL time text of " + std::to_string(text.size()) + " characters");
  std::vector<Zel::DBI::Token> tokens;
  const std::string narrow = Narrow(text);
  const Zel::DBI::Status status = Zel::DBI::Tokenize(narrow, &tokens);
  ZEL_FUZZ_CHECK(status.ok(), "the lexer refuses " + narrow + ": " + status.message());
  ZEL_FUZZ_CHECK(tokens.size() == 2 && tokens[0].kind == Zel::DBI::TokenKind::kTimeText,
                 "not one time text: " + narrow);
  ZEL_FUZZ_CHECK(static_cast<uint64_t>(tokens[0].integer) == ms,
                 narrow + " reads back as " + std::to_string(tokens[0].integer) + ", not " +
                     std::to_string(ms));
}

// The store's calendar and the platform's file time conversion give the same fields.
void CheckCalendars(TOrlibDateTime value) {
  const uint64_t ms = value.UTCMilliseconds();
  const Zel::DBI::CivilTime civil = Zel::DBI::FromStoreTime(ms);
  const std::optional<uint64_t> back = Zel::DBI::ToStoreTime(civil);
  ZEL_FUZZ_CHECK(back && *back == ms, "calendar fields do not convert back");
  SYSTEMTIME system{};
  try {
    system = value.ToSystemTime();
  } catch (const std::exception& failure) {
    ZEL_FUZZ_CHECK(false, std::string("a 48-bit time does not convert: ") + failure.what());
  }
  ZEL_FUZZ_CHECK(system.wYear == civil.year && system.wMonth == civil.month &&
                     system.wDay == civil.day && system.wHour == civil.hour &&
                     system.wMinute == civil.minute && system.wSecond == civil.second &&
                     system.wMilliseconds == civil.millisecond,
                 "the store and the platform disagree on the calendar fields");
  FILETIME fileTime{};
  ZEL_FUZZ_CHECK(SystemTimeToFileTime(&system, &fileTime), "valid fields refused");
  const uint64_t ticks =
      (static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
  ZEL_FUZZ_CHECK(ticks == ms * 10000, "file time round trip");
}

void CheckDateTimeToText(TOrlibDateTime value, uint32_t mode) {
  try {
    const std::u16string text = Orlib::DateTimeToText(value, mode);
    ZEL_FUZZ_CHECK((mode & Orlib::dtsmModeMask) <= 2, "a bad mode was formatted");
    ZEL_FUZZ_CHECK(text.size() < Orlib::kDateTimeTextCapacity, "a text beyond its buffer");
    if ((mode & ~0x00FF0000u) == Orlib::dtsmQuoted) {
      ZEL_FUZZ_CHECK(text == Orlib::SqlTimeText(value), "DateTimeToText and SqlTimeText differ");
    }
  } catch (const Orlib::EOrlibDateTime&) {
    ZEL_FUZZ_CHECK((mode & Orlib::dtsmModeMask) > 2, "a good mode threw");
  }
}

// The table form with any calendar fields: inside its 64 characters, terminated.
void CheckTableForm(const SYSTEMTIME& time, uint32_t mode) {
  char16_t buffer[Orlib::kDateTimeTextCapacity];
  std::fill(std::begin(buffer), std::end(buffer), u'\xABCD');
  try {
    const size_t length =
        TOrlibDateTime::SystemTimeToStr(buffer, time, mode, Orlib::WideSlashDateTimeFormat);
    ZEL_FUZZ_CHECK((mode & Orlib::dtsmModeMask) <= 2, "a bad mode was formatted");
    ZEL_FUZZ_CHECK(length < Orlib::kDateTimeTextCapacity && buffer[length] == u'\0',
                   "the table form's result is not terminated inside its buffer");
  } catch (const Orlib::EOrlibDateTime&) {
    ZEL_FUZZ_CHECK((mode & Orlib::dtsmModeMask) > 2, "a good mode threw");
    ZEL_FUZZ_CHECK(buffer[0] == u'\xABCD', "a bad mode wrote before it threw");
  }
  // Fields that convert go back and forth unchanged (the day of the week aside).
  FILETIME fileTime{};
  if (SystemTimeToFileTime(&time, &fileTime)) {
    SYSTEMTIME back{};
    ZEL_FUZZ_CHECK(FileTimeToSystemTime(&fileTime, &back),
                   "a file time made here does not convert");
    ZEL_FUZZ_CHECK(back.wYear == time.wYear && back.wMonth == time.wMonth &&
                       back.wDay == time.wDay && back.wHour == time.wHour &&
                       back.wMinute == time.wMinute && back.wSecond == time.wSecond &&
                       back.wMilliseconds == time.wMilliseconds,
                   "calendar fields change on their way through a file time");
  }
}

// The locale form into a buffer of exactly `capacity` characters.
void CheckLocaleForm(const SYSTEMTIME& time, uint32_t mode, size_t capacity) {
  const std::unique_ptr<char[]> buffer = std::make_unique<char[]>(capacity == 0 ? 1 : capacity);
  try {
    const size_t length = TOrlibDateTime::SystemTimeToStr(buffer.get(), capacity, time, mode);
    if ((mode & Orlib::dtsmModeMask) > 2) {
      ZEL_FUZZ_CHECK(length == 0, "a bad mode gave a locale text");
      return;
    }
    ZEL_FUZZ_CHECK(length < capacity && buffer[length] == '\0',
                   "the locale form's result is not terminated inside its buffer");
  } catch (const Orlib::OrlibException&) {
    // Too small a buffer or fields the locale cannot show: a system error, as it should be.
  }
}

void CheckStep(TOrlibDateTime value, int64_t step) {
  TOrlibDateTime moved = value;
  const auto ms = static_cast<int64_t>(value.UTCMilliseconds());
  // In 128 bits so that the model never overflows.
  const __int128 sum = static_cast<__int128>(ms) + step;
  const bool inRange = sum >= 0 && sum <= static_cast<__int128>(TOrlibDateTime::kMillisecondsMask);
  try {
    moved.AddMilliseconds(step);
    ZEL_FUZZ_CHECK(inRange, "a step out of range did not throw");
    ZEL_FUZZ_CHECK(moved.UTCMilliseconds() == static_cast<uint64_t>(sum) &&
                       (moved.value >> 48) == (value.value >> 48),
                   "a step landed elsewhere");
  } catch (const Orlib::EOrlibDateTime&) {
    ZEL_FUZZ_CHECK(!inRange, "a step in range threw");
    ZEL_FUZZ_CHECK(moved.value == value.value, "a refused step changed the value");
  }
}

// A time text the lexer takes is the one text of its value.
void CheckTimeText(std::string_view text) {
  if (text.empty() || text.front() != '"') return;
  const size_t close = text.find('"', 1);
  if (close == std::string_view::npos) return;
  const std::string_view quoted = text.substr(0, close + 1);
  std::vector<Zel::DBI::Token> tokens;
  if (!Zel::DBI::Tokenize(quoted, &tokens).ok()) return;
  ZEL_FUZZ_CHECK(tokens.size() == 2 && tokens[0].kind == Zel::DBI::TokenKind::kTimeText,
                 "a quoted text that is not one time text");
  TOrlibDateTime value;
  value.value = static_cast<uint64_t>(tokens[0].integer);
  ZEL_FUZZ_CHECK(tokens[0].integer >= 0 && value.value <= TOrlibDateTime::kMillisecondsMask,
                 "a time text beyond 48 bits");
  ZEL_FUZZ_CHECK(Narrow(Orlib::SqlTimeText(value)) == quoted,
                 "the time text " + std::string(quoted) + " is not the text of its value");
}

// Date and time pictures of the platform's locale formatter, at every buffer size up to the
// one it asks for.
void CheckPictures(const SYSTEMTIME& time, const std::string& picture) {
  for (const bool date : {true, false}) {
    const int needed =
        date ? GetDateFormatA(LOCALE_USER_DEFAULT, 0, &time, picture.c_str(), nullptr, 0)
             : GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &time, picture.c_str(), nullptr, 0);
    if (needed <= 0 || needed > 4096) continue;
    for (const int size : {needed - 1, needed}) {
      if (size == 0) continue;  // size 0 asks for the size
      const std::unique_ptr<char[]> buffer = std::make_unique<char[]>(size);
      const int written =
          date ? GetDateFormatA(LOCALE_USER_DEFAULT, 0, &time, picture.c_str(), buffer.get(), size)
               : GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &time, picture.c_str(), buffer.get(), size);
      if (size < needed) {
        ZEL_FUZZ_CHECK(written == 0, "a picture's text written into too small a buffer");
      } else {
        ZEL_FUZZ_CHECK(written == needed && buffer[needed - 1] == '\0',
                       "a picture's text of another size than asked for");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A UTF-8 locale where there is one, so that the texts go through the code page conversion.
  if (std::setlocale(LC_TIME, "de_DE.UTF-8") == nullptr) std::setlocale(LC_TIME, "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kFixedBytes) return 0;
  const uint8_t* cursor = data;
  TOrlibDateTime value;
  value.value = Take<uint64_t>(cursor);
  const auto mode = Take<uint32_t>(cursor);
  const auto fields = Take<SYSTEMTIME>(cursor);
  const auto capacity = static_cast<size_t>(Take<uint8_t>(cursor));
  const auto step = Take<int64_t>(cursor);
  const std::string_view text(reinterpret_cast<const char*>(cursor), size - kFixedBytes);

  CheckSqlText(value);
  CheckCalendars(value);
  CheckDateTimeToText(value, mode);
  CheckTableForm(fields, mode);
  CheckLocaleForm(fields, mode, capacity);
  CheckStep(value, step);
  CheckTimeText(text);
  CheckPictures(fields, std::string(text.substr(0, text.find('\0'))));
  return 0;
}
