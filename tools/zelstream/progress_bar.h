// Progress on standard error: a bar redrawn in place when standard error is a terminal, else a
// plain line every few seconds of a long run; none at all with --quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Zelstream {

// True when standard error is a terminal (so that a bar redrawn in place is readable).
bool StandardErrorIsTerminal();

// Turns every progress display of the process off (--quiet) or on.
void SetProgressShown(bool shown);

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
  bool terminal_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace Zelstream
