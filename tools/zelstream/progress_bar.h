// A progress bar on standard error, drawn only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Zelstream {

// True when standard error is a terminal (so that a bar redrawn in place is readable).
bool StandardErrorIsTerminal();

// Redraws one line in place, at most ten times a second. `total` 0 draws a count without a
// bar. Used from one thread; Finish (or the destructor) clears the line.
class ProgressBar {
 public:
  ProgressBar(std::string label, uint64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(uint64_t done);
  void SetTotal(uint64_t total) { total_ = total; }
  void Finish();

 private:
  void Draw(uint64_t done);

  std::string label_;
  uint64_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace Zelstream
