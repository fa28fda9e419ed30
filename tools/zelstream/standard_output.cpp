// The split of standard output: the C library's stream is pointed elsewhere for the component.
#include "tools/zelstream/standard_output.h"

#include "tools/zelstream/command_error.h"

namespace Zelstream {

// The GNU C library declares stdin, stdout and stderr as ordinary variables that a program may
// set; everything that prints through stdout (the component's trace among it) then writes to
// the new stream, while the descriptor 1 and the stream saved here stay the user's.
StandardOutputSplit::StandardOutputSplit(const std::string& traceFile) : original_(stdout) {
  std::fflush(original_);
  trace_ = std::fopen(traceFile.empty() ? "/dev/null" : traceFile.c_str(), "we");
  if (trace_ == nullptr) Fail("cannot write the trace file '" + traceFile + "'");
  stdout = trace_;
}

StandardOutputSplit::~StandardOutputSplit() {
  stdout = original_;
  std::fclose(trace_);
  std::fflush(original_);
}

void StandardOutputSplit::WriteSummary(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), original_);
  std::fflush(original_);
}

}  // namespace Zelstream
