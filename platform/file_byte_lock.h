// Exclusive advisory locks on single bytes of a file, held by the process: the operating
// system drops them when the process ends, however it ends, so a lock never outlives its
// holder. Used to claim things (a channel of a store) for one process at a time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/export.h"

namespace Zel::Platform {

struct FileByteLockResult {
  bool taken = false;
  int holderProcess = 0;  // not taken: the process that holds the byte (0 when unknown)
  int errorNumber = 0;    // not taken and no holder: the system's error (opening the file)
};

// Takes byte `offset` (below 2^62) of the file at `path`, made when missing. Counted within
// the process: a byte the process holds already is taken again, and released after as many
// UnlockFileByte calls. Never waits.
ZEL_EXPORT FileByteLockResult TryLockFileByte(const std::string& path, uint64_t offset);
// Gives back one take of the byte.
ZEL_EXPORT void UnlockFileByte(const std::string& path, uint64_t offset);

// "zelstream record --channel 1" for a process of this machine: its command line, blanks
// between the words; empty when it cannot be read.
ZEL_EXPORT std::string ProcessCommandLine(int process);

}  // namespace Zel::Platform
