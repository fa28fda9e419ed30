// Reading a benchmark's settings file.
#include "bench/support/bench_settings.h"

#include <fstream>
#include <stdexcept>

namespace Zel::Bench {
namespace {

// Loads the settings once, in the constructor, into a map from which Text answers, so later
// changes to the file go unseen. Trim cleans both halves of a line, including the carriage return
// of a Windows line end, and turns text of nothing but blanks into an empty string.
std::string Trim(std::string text) {
  text.erase(0, text.find_first_not_of(" \t"));
  text.erase(text.find_last_not_of(" \t\r") + 1);
  return text;
}

}  // namespace

BenchSettings::BenchSettings(const std::string& path) : path_(path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read the settings file " + path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Only the first '=' splits, so "a = b=c" gives "b=c"; a repeated key keeps its last value.
    values_[Trim(line.substr(0, equals))] = Trim(line.substr(equals + 1));
  }
}

std::string BenchSettings::Text(const std::string& key) const {
  auto found = values_.find(key);
  if (found == values_.end()) throw std::runtime_error("setting " + key + " is missing");
  return found->second;
}

void BenchSettings::Print(std::FILE* out) const {
  std::fprintf(out, "Settings (%s):\n", path_.c_str());
  for (const auto& [key, value] : values_)
    std::fprintf(out, "  %s = %s\n", key.c_str(), value.c_str());
}

}  // namespace Zel::Bench
