// The per-thread error record behind ZelDBIGetLastError: set by every failing exported
// function, kept until the thread's next failure.
#pragma once

#include "dbi/status.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {

// The error class of every record this library sets.
inline constexpr uint32_t kZelDbiErrorClass = 100;

// Records `status` (a failure) of exported function `function` for the calling thread.
void RecordFailure(const char* function, const Status& status) noexcept;

// Fills `error` from the calling thread's record; false when it has none.
bool ReadLastFailure(ZelDBIError* error) noexcept;

}  // namespace Zel::DBI
