// What a command reports when it is done: the same figures as aligned "label: value" lines for
// people or as one JSON object (--json) for programs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Zelstream {

using Json = nlohmann::ordered_json;

class Summary {
 public:
  // A figure in both forms: `key` and `value` in JSON, `label` and `text` for people.
  void Field(const std::string& key, Json value, const std::string& label, std::string text);
  // A figure in both forms, the text being the value as JSON writes it.
  void Field(const std::string& key, Json value, const std::string& label);
  // Only in JSON.
  void JsonOnly(const std::string& key, Json value);
  // Only for people: a line of its own (a table row, a note).
  void Line(std::string text);
  // The figures of `other` after these.
  void Append(const Summary& other);
  // A warning: the command did its work but something is not as asked; said on standard error
  // after the summary (with --strict the command then fails).
  void Warn(std::string text) { warnings_.push_back(std::move(text)); }
  const std::vector<std::string>& warnings() const { return warnings_; }

  std::string Render(bool json) const;

 private:
  Json json_ = Json::object();
  std::vector<std::pair<std::string, std::string>> lines_;  // label (empty: free line), text
  std::vector<std::string> warnings_;
};

}  // namespace Zelstream
