// Keeps standard output for what the user asked for (the summary) while the component's trace,
// which it prints to the process's standard output, goes to a log file or nowhere.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace Zelstream {

// While it lives, the C library's standard output stream (which the component's trace writes
// to) is a log file or a sink that discards; the summary is written to the stream that was
// standard output before. Made on the main thread before any component object exists, and
// destroyed after the last one is gone.
class StandardOutputSplit {
 public:
  // `traceFile` empty: the trace is discarded. A log file that cannot be opened fails with a
  // CommandError.
  explicit StandardOutputSplit(const std::string& traceFile);
  ~StandardOutputSplit();
  StandardOutputSplit(const StandardOutputSplit&) = delete;
  StandardOutputSplit& operator=(const StandardOutputSplit&) = delete;

  // Writes to the original standard output.
  void WriteSummary(std::string_view text);

 private:
  std::FILE* original_;
  std::FILE* trace_ = nullptr;
};

}  // namespace Zelstream
