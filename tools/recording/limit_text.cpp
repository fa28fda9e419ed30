// Age and size texts of the recorder's limits, read and written.
#include "tools/recording/limit_text.h"

#include <cmath>
#include <cstdio>

namespace Zel::Recording {
namespace {

// Reads a non-negative decimal number at `pos`; false when there is none.
bool Number(std::string_view text, size_t& pos, double* value) {
  // Signs and exponents are not taken, so "-1d" has no number here. `pos` stays on the first
  // character left over, where the callers look for the unit.
  const size_t begin = pos;
  bool digits = false, point = false;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    ++pos;
  }
  // A lone "." passes the loop without a digit and is no number.
  if (!digits) return false;
  *value = std::strtod(std::string(text.substr(begin, pos - begin)).c_str(), nullptr);
  return true;
}

}  // namespace

std::optional<int64_t> ParseAge(std::string_view text) {
  struct Unit {
    std::string_view name;
    double milliseconds;
  };
  // "ms" before "m", so that the longer name wins.
  static constexpr Unit kUnits[] = {
      {"ms", 1}, {"d", 86400000}, {"h", 3600000}, {"m", 60000}, {"s", 1000}};
  // Without this check an empty text would skip the loop and read as an age of 0 ms.
  if (text.empty()) return std::nullopt;
  size_t pos = 0;
  double total = 0;
  while (pos < text.size()) {
    double value = 0;
    if (!Number(text, pos, &value)) return std::nullopt;
    const Unit* found = nullptr;
    for (const Unit& unit : kUnits) {
      if (text.substr(pos).starts_with(unit.name)) {
        found = &unit;
        break;
      }
    }
    // A bare "7" fails here, and so does "7 days", as a space begins no unit.
    if (found == nullptr) return std::nullopt;
    pos += found->name.size();
    // Parts add up in any order: "1d12h" gives 86400000 + 12 * 3600000 = 129600000.
    total += value * found->milliseconds;
  }
  // The bound is checked before rounding, as 1e15 fits an int64_t with room to spare.
  if (!std::isfinite(total) || total > 1e15) return std::nullopt;
  return static_cast<int64_t>(std::llround(total));
}

std::optional<uint64_t> ParseSize(std::string_view text) {
  struct Unit {
    std::string_view name;
    double bytes;
  };
  static constexpr Unit kUnits[] = {{"KiB", 1024.0},
                                    {"MiB", 1024.0 * 1024},
                                    {"GiB", 1024.0 * 1024 * 1024},
                                    {"TiB", 1024.0 * 1024 * 1024 * 1024},
                                    {"kB", 1e3},
                                    {"MB", 1e6},
                                    {"GB", 1e9},
                                    {"TB", 1e12},
                                    {"B", 1},
                                    {"", 1}};
  size_t pos = 0;
  double value = 0;
  if (!Number(text, pos, &value)) return std::nullopt;
  std::string_view rest = text.substr(pos);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  // The whole rest must equal a name, so the order of the units does not matter here as it does in
  // ParseAge. The empty name takes a bare number as bytes.
  for (const Unit& unit : kUnits) {
    if (rest == unit.name) {
      const double bytes = value * unit.bytes;
      if (!std::isfinite(bytes) || bytes > 1.8e19) return std::nullopt;
      return static_cast<uint64_t>(std::llround(bytes));
    }
  }
  return std::nullopt;
}

std::string AgeText(int64_t milliseconds) {
  // Zero reaches no unit below and would give an empty text.
  if (milliseconds <= 0) return "0s";
  struct Unit {
    const char* name;
    int64_t milliseconds;
  };
  static constexpr Unit kUnits[] = {
      {"d", 86400000}, {"h", 3600000}, {"m", 60000}, {"s", 1000}, {"ms", 1}};
  std::string text;
  for (const Unit& unit : kUnits) {
    if (milliseconds >= unit.milliseconds) {
      text += std::to_string(milliseconds / unit.milliseconds) + unit.name;
      // The remainder goes on to the smaller units: 9000000 gives "2h", leaves 1800000 and gives
      // "30m". The last unit is 1 ms, so nothing is rounded away.
      milliseconds %= unit.milliseconds;
    }
  }
  return text;
}

std::string SizeText(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  if (bytes < 1000) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The bound on `unit` keeps the index inside kUnits; larger values stay in PB.
  while (value >= 1000 && unit < 5) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace Zel::Recording
