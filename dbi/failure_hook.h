// The failure hook for tests: ZelDBITest_FailCall makes the nth next call of an exported
// function fail with an error record, without doing anything.
#pragma once

#include <cstdint>

namespace Zel::DBI {

// Arms (nth > 0) or clears (nth 0) the hook of `function`; a null function clears every hook.
void ArmFailure(const char* function, uint32_t nth);
// Counts one call of `function`; true when this call is the one to fail.
bool ConsumeFailure(const char* function);

}  // namespace Zel::DBI
