// Debugger report of failures caught at interface slots.
#include "frame/slot_failure.h"

#include <string>

#include "platform/debug_output.h"

namespace Zel {

void ReportSlotFailure(const char* slot, const char* message) noexcept {
  try {
    std::string text = "ZelMediaStreamer::";
    text += slot;
    text += " exception: ";
    text += message != nullptr ? message : "";
    text += '\n';
    OutputDebugStringA(text.c_str());
  } catch (...) {
    OutputDebugStringA("ZelMediaStreamer: a slot failed\n");
  }
}

}  // namespace Zel
