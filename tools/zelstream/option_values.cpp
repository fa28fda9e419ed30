// Option value readers and their validators.
#include "tools/zelstream/option_values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace Zelstream {
namespace {

// A decimal number of at most `limit`, the whole text.
std::optional<uint32_t> Unsigned(const std::string& text, uint32_t limit) {
  // At most nine digits keeps the value at 999999999 or below, which fits 32 bits, so the
  // multiplication cannot wrap before the limit is checked. Leading zeros count too: "0000000640"
  // is refused.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

}  // namespace

std::optional<PictureSize> ParsePictureSize(const std::string& text) {
  // Splits at the first x. In "640x360x2" the second part is "360x2", which Unsigned refuses, and
  // "640x" leaves an empty part, refused as well.
  const size_t x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  const std::optional<uint32_t> w = Unsigned(text.substr(0, x), 8192);
  const std::optional<uint32_t> h = Unsigned(text.substr(x + 1), 8192);
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  return PictureSize{*w, *h};
}

std::optional<ZoomRectangle> ParseZoom(const std::string& text) {
  uint32_t values[4] = {};
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text.find(',', start);
    // The first three numbers must be followed by a comma and the fourth must not. "1,2,3" fails
    // at the third number, "1,2,3,4,5" at the fourth.
    if ((i < 3) != (comma != std::string::npos)) return std::nullopt;
    const std::optional<uint32_t> value =
        Unsigned(text.substr(start, i < 3 ? comma - start : std::string::npos), 65535);
    if (!value) return std::nullopt;
    values[i] = *value;
    start = comma + 1;
  }
  // An empty or reversed rectangle is refused. The limit of 65535 on each number makes the casts
  // below lossless.
  if (values[2] <= values[0] || values[3] <= values[1]) return std::nullopt;
  return ZoomRectangle{static_cast<uint16_t>(values[0]), static_cast<uint16_t>(values[1]),
                       static_cast<uint16_t>(values[2]), static_cast<uint16_t>(values[3])};
}

std::optional<PatternShape> ParsePattern(const std::string& text) {
  const size_t at = text.find('@');
  // Without an @ the position is npos, and substr then takes the whole text as the size.
  const std::optional<PictureSize> size = ParsePictureSize(text.substr(0, at));
  if (!size || size->width > 4096 || size->height > 4096 || size->width % 2 != 0 ||
      size->height % 2 != 0 || size->width < 16 || size->height < 16) {
    return std::nullopt;
  }
  PatternShape shape;
  shape.width = static_cast<uint16_t>(size->width);
  shape.height = static_cast<uint16_t>(size->height);
  // Without an @ the rate stays at the 25 of PatternShape. An @ with nothing after it, or with 0,
  // is refused rather than read as the default.
  if (at != std::string::npos) {
    const std::optional<uint32_t> rate = Unsigned(text.substr(at + 1), 120);
    if (!rate || *rate == 0) return std::nullopt;
    shape.frameRate = *rate;
  }
  return shape;
}

// As CLI11 expects, the validators here return an empty string to accept a value and the error
// message to refuse it. They run the same reader the commands use later, so an accepted text can
// be read again.
CLI::Validator TimeText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (ParseTimePoint(text)) return {};
        return "cannot read '" + text + "' as a time (" + kTimeFormsHelp + ")";
      },
      "TIME");
}

CLI::Validator DurationText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (ParseDuration(text)) return {};
        return "cannot read '" + text + "' as a duration (90, 90s, 1.5s, 250ms, 2m, 1m30s)";
      },
      "DURATION");
}

CLI::Validator SizeText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (ParsePictureSize(text)) return {};
        return "cannot read '" + text + "' as a picture size WIDTHxHEIGHT (640x360)";
      },
      "WxH");
}

CLI::Validator ZoomText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (ParseZoom(text)) return {};
        return "cannot read '" + text +
               "' as a zoom rectangle LEFT,TOP,RIGHT,BOTTOM with right > left and bottom > top";
      },
      "L,T,R,B");
}

CLI::Validator PatternText() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (ParsePattern(text)) return {};
        return "cannot read '" + text +
               "' as a pattern WIDTHxHEIGHT@RATE (even sizes 16 to 4096, rate 1 to 120, e.g. "
               "1920x1080@25)";
      },
      "WxH@FPS");
}

CLI::Validator WholeNumberIn(int64_t min, int64_t max) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        int64_t value = 0;
        const char* end = text.data() + text.size();
        // from_chars takes a leading minus by itself, so the first character is checked
        // separately. This refuses "-0" where min is 0, which the range check would let through.
        const bool digits = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                              (text[0] == '-' && min < 0));
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        // On overflow from_chars leaves the value at 0, which may lie within the range, so the
        // error has to be tested too. The test of stop refuses trailing text such as "12a".
        if (!digits || error != std::errc() || stop != end || value < min || value > max) {
          return "'" + text.substr(0, 40) + "' is not a whole number from " + range;
        }
        return {};
      },
      range);
}

CLI::Validator DurationIn(int64_t minMs, int64_t maxMs) {
  // The limits become text once, for both the help and the message: 1 and 24 * kHourMs give "1ms
  // to 24h".
  const std::string range = FormatDuration(minMs) + " to " + FormatDuration(maxMs);
  return CLI::Validator(
      [minMs, maxMs, range](std::string& text) -> std::string {
        const std::optional<int64_t> value = ParseDuration(text);
        if (!value) {
          return "cannot read '" + text.substr(0, 40) +
                 "' as a duration (90, 90s, 1.5s, 250ms, 2m, 1m30s)";
        }
        if (*value < minMs || *value > maxMs) {
          return "'" + text.substr(0, 40) + "' lies outside " + range;
        }
        return {};
      },
      "DURATION " + range);
}

CLI::Validator DecimalIn(double min, double max) {
  char range[64];
  std::snprintf(range, sizeof range, "%g to %g", min, max);
  // The lambda keeps its own string, since it outlives the local array.
  return CLI::Validator(
      [min, max, text = std::string(range)](std::string& value) -> std::string {
        double number = 0;
        const char* end = value.data() + value.size();
        const auto [stop, error] = std::from_chars(value.data(), end, number);
        // from_chars reads "nan" and "inf" as numbers. A nan compares false with both limits, so
        // without isfinite it would pass.
        if (value.empty() || error != std::errc() || stop != end || !std::isfinite(number) ||
            number < min || number > max) {
          return "'" + value.substr(0, 40) + "' is not a number from " + text;
        }
        return {};
      },
      range);
}

CLI::Validator ChannelNumber() { return WholeNumberIn(kFirstChannel, kLastChannel); }

// Uses the largest unit that divides the value exactly and never mixes units: 5400000 gives "90m"
// and 1500 gives "1500ms". Zero divides by everything, so it is kept out of the larger units and
// gives "0ms".
std::string FormatDuration(int64_t milliseconds) {
  if (milliseconds != 0 && milliseconds % 3600000 == 0) {
    return std::to_string(milliseconds / 3600000) + "h";
  }
  if (milliseconds != 0 && milliseconds % 60000 == 0) {
    return std::to_string(milliseconds / 60000) + "m";
  }
  if (milliseconds != 0 && milliseconds % 1000 == 0) {
    return std::to_string(milliseconds / 1000) + "s";
  }
  return std::to_string(milliseconds) + "ms";
}

// Throws std::bad_optional_access when the text cannot be read, so callers pass only validated
// text and test for an option left out first.
TimePoint TimeOf(const std::string& text) { return ParseTimePoint(text).value(); }

int64_t DurationOf(const std::string& text) { return ParseDuration(text).value(); }

}  // namespace Zelstream
