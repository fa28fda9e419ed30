// GetOrlibTimerFrequency and its one call when the library is loaded.
#include <exception>

#include "foundation/orlib_date_time.h"
#include "foundation/orlib_exception.h"
#include "platform/debug_output.h"

namespace Orlib {

int64_t GetOrlibTimerFrequency() {
  LARGE_INTEGER frequency{};
  if (!QueryPerformanceFrequency(&frequency)) ThrowLastError("Orlib::GetOrlibTimerFrequency");
  if (frequency.QuadPart <= 0) OutputDebugStringA("Result.QuadPart > 0");
  return frequency.QuadPart;
}

namespace {

// Checks the counter once at load time. A failure is written to the debugger output instead
// of escaping static initialization, which would end the host process.
struct LoadTimeTimerCheck {
  LoadTimeTimerCheck() noexcept {
    try {
      GetOrlibTimerFrequency();
    } catch (const std::exception& failure) {
      OutputDebugStringA(failure.what());
    } catch (...) {
      OutputDebugStringA("Orlib::GetOrlibTimerFrequency failed");
    }
  }
};

const LoadTimeTimerCheck loadTimeTimerCheck;

}  // namespace
}  // namespace Orlib

// Referenced by the link options of ZelFoundation so that this object file, and with it the
// load-time check, is part of every binary that links the library.
extern "C" const int OrlibLoadTimeTimerCheckLinked = 1;
