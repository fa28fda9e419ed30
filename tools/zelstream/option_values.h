// Readers of the option values the parser cannot read by itself (times, durations, sizes, zoom
// rectangles), as CLI11 validators for the command line and as functions for the commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/zelstream/time_text.h"

namespace Zelstream {

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// A zoom rectangle in picture coordinates.
struct ZoomRectangle {
  uint16_t left = 0, top = 0, right = 0, bottom = 0;
};

// A pattern: "1920x1080@25" (the rate may be left out: 25).
struct PatternShape {
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t frameRate = 25;
};

std::optional<PictureSize> ParsePictureSize(const std::string& text);  // "640x360"
std::optional<ZoomRectangle> ParseZoom(const std::string& text);       // "L,T,R,B"
std::optional<PatternShape> ParsePattern(const std::string& text);     // "WxH[@FPS]"

inline constexpr int64_t kMinuteMs = 60000;
inline constexpr int64_t kHourMs = 3600000;

// The channels a command line names.
inline constexpr int64_t kFirstChannel = 1;
inline constexpr int64_t kLastChannel = 999999999;

// Validators whose messages name what was expected and whose descriptions (in --help) name the
// range.
CLI::Validator TimeText();
CLI::Validator DurationText();
CLI::Validator SizeText();
CLI::Validator ZoomText();
CLI::Validator PatternText();
// A whole number from `min` to `max`: decimal digits only (a leading minus when `min` is
// below 0), read before it is converted, so nothing wraps or saturates.
CLI::Validator WholeNumberIn(int64_t min, int64_t max);
// A duration (DurationText's forms) from `minMs` to `maxMs` milliseconds.
CLI::Validator DurationIn(int64_t minMs, int64_t maxMs);
// A finite decimal number from `min` to `max` (no nan, no inf).
CLI::Validator DecimalIn(double min, double max);
// A channel number, kFirstChannel to kLastChannel.
CLI::Validator ChannelNumber();

// "24h", "10m", "1.5s", "250ms": a duration as the command line writes it.
std::string FormatDuration(int64_t milliseconds);

// The parsed form of an option that its validator has accepted.
TimePoint TimeOf(const std::string& text);
int64_t DurationOf(const std::string& text);

}  // namespace Zelstream
