// OutputDebugStringW/A: to the test sink, the file named by ZEL_DEBUG_OUTPUT, or standard error.
#include "platform/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/code_page.h"
#include "platform/no_destructor.h"

namespace {

using Zel::Platform::NoDestructor;

// Held (recursively, so a sink may write debugger output itself) while a text is delivered.
struct DebugOutput {
  std::recursive_mutex lock;
  ZelDebugOutputSink sink = nullptr;  // null: the default output
  void* context = nullptr;            // the sink's
  ZelDebugOutputRelease release = nullptr;
  std::string filePath;  // the file `file` was opened for
  std::FILE* file = nullptr;
};

DebugOutput& Output() {
  static NoDestructor<DebugOutput> output;
  return output.get();
}

void WriteToDefault(DebugOutput& output, std::string_view text) {
  const char* target = std::getenv("ZEL_DEBUG_OUTPUT");
  if (target == nullptr || *target == '\0') {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return;
  }
  if (std::strcmp(target, "none") == 0) return;
  if (output.file == nullptr || output.filePath != target) {
    if (output.file != nullptr) std::fclose(output.file);
    output.filePath = target;
    output.file = std::fopen(target, "ae");
  }
  std::FILE* file = output.file != nullptr ? output.file : stderr;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

void Deliver(std::string_view text) {
  DebugOutput& output = Output();
  std::lock_guard<std::recursive_mutex> held(output.lock);
  if (output.sink != nullptr) {
    output.sink(output.context, text.data(), text.size());
  } else {
    WriteToDefault(output, text);
  }
}

}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  try {
    Deliver(std::string_view(text));
  } catch (...) {
    // Diagnostics must never fail their caller; a throwing sink loses its text.
  }
}

void OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  try {
    Deliver(Zel::Platform::ToUtf8(std::u16string_view(text)));
  } catch (...) {
  }
}

void ZelSetDebugOutputSink(ZelDebugOutputSink sink, void* context, ZelDebugOutputRelease release) {
  DebugOutput& output = Output();
  void* oldContext = nullptr;
  ZelDebugOutputRelease oldRelease = nullptr;
  {
    std::lock_guard<std::recursive_mutex> held(output.lock);
    oldContext = std::exchange(output.context, sink != nullptr ? context : nullptr);
    oldRelease = std::exchange(output.release, sink != nullptr ? release : nullptr);
    output.sink = sink;
  }
  // Given back outside the lock: what it frees may write debugger output.
  if (oldRelease != nullptr) oldRelease(oldContext);
}
