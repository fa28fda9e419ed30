// Rendering of a command's summary as text or JSON.
#include "tools/zelstream/summary.h"

#include <algorithm>

namespace Zelstream {

void Summary::Field(const std::string& key, Json value, const std::string& label,
                    std::string text) {
  json_[key] = std::move(value);
  lines_.emplace_back(label, std::move(text));
}

void Summary::Field(const std::string& key, Json value, const std::string& label) {
  // Taken before value is moved on the next line. A string gives its bare characters, since dump()
  // would put quotes round it; the number 750 becomes "750".
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  Field(key, std::move(value), label, std::move(text));
}

void Summary::JsonOnly(const std::string& key, Json value) { json_[key] = std::move(value); }

void Summary::Line(std::string text) { lines_.emplace_back(std::string(), std::move(text)); }

void Summary::Append(const Summary& other) {
  // A key both summaries hold keeps its place and takes the other's value, while the text lines
  // below are all kept, so such a figure shows twice as text but once in JSON.
  for (const auto& [key, value] : other.json_.items()) json_[key] = value;
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
  warnings_.insert(warnings_.end(), other.warnings_.begin(), other.warnings_.end());
}

std::string Summary::Render(bool json) const {
  if (json) return json_.dump(2) + "\n";
  size_t width = 0;
  for (const auto& [label, text] : lines_) width = std::max(width, label.size());
  std::string out;
  for (const auto& [label, text] : lines_) {
    if (!label.empty()) {
      // With labels "pictures" (8) and "time" (4) the width is 8: "time:" gets 5 spaces,
      // "pictures:" gets 1, and both texts start at offset 10.
      out += label + ":" + std::string(width - label.size() + 1, ' ');
    }
    out += text + "\n";
  }
  return out;
}

}  // namespace Zelstream
