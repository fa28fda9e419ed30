// The report of a failure caught at an interface slot that has no result.
#pragma once

#include <exception>

namespace Zel {

// Writes "ZelMediaStreamer::<slot> exception: <message>\n" to the debugger output, the
// message as plain text. Never throws.
void ReportSlotFailure(const char* slot, const char* message) noexcept;

// Runs body and reports whatever it throws under the slot's name; for slots without result.
template <class Body>
void GuardSlot(const char* slot, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& failure) {
    ReportSlotFailure(slot, failure.what());
  } catch (...) {
    ReportSlotFailure(slot, "Unknown exception");
  }
}

}  // namespace Zel
