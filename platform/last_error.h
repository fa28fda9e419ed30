// The calling thread's last system error code, as the Win32-shaped functions report it.
#pragma once

#include "platform/export.h"
#include "platform/win_types.h"

extern "C" {
// The code the last failing platform function of this thread stored; each thread has its own.
ZEL_EXPORT DWORD GetLastError();
// Stores a code for this thread.
ZEL_EXPORT void SetLastError(DWORD code);
}
