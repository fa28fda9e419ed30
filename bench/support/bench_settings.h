// A benchmark's settings file: "key = value" lines, '#' comments; every value the benchmark
// reads must be there, and all of them are printed with its figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace Zel::Bench {

class BenchSettings {
 public:
  // Reads `path`; throws std::runtime_error when it cannot be read.
  explicit BenchSettings(const std::string& path);

  // The value of `key`; throws std::runtime_error when it is missing.
  std::string Text(const std::string& key) const;
  int64_t Get(const std::string& key) const { return std::stoll(Text(key)); }

  // "Settings (PATH):" and a line per key, in key order.
  void Print(std::FILE* out) const;

 private:
  std::string path_;
  std::map<std::string, std::string> values_;
};

}  // namespace Zel::Bench
