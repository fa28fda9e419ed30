// Exclusive advisory locks on single bytes of a file, held by the process: the operating
// system drops them when the process ends, however it ends, so a lock never outlives its
// holder. Used to claim things (a channel of a store) for one process at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/export.h"

extern "C" {
// Takes byte `offset` (below 2^62) of the file at `path`, made when missing. Counted within
// the process: a byte the process holds already is taken again, and released after as many
// ZelUnlockFileByte calls. Never waits. Returns 1 when taken; 0 when not, with *holderProcess
// the process that holds the byte (0 when unknown) and, when there is no holder, *errorNumber
// the system's error (opening the file; ENOMEM when memory ran out).
ZEL_EXPORT int ZelTryLockFileByte(const char* path, uint64_t offset, int* holderProcess,
                                  int* errorNumber);
// Gives back one take of the byte.
ZEL_EXPORT void ZelUnlockFileByte(const char* path, uint64_t offset);

// "zelstream record --channel 1" for a process of this machine: its command line, blanks
// between the words, written into `buffer` (cut to `size` - 1 bytes and terminated when size is
// not 0). Returns the length of the whole line; 0 when it cannot be read.
ZEL_EXPORT size_t ZelProcessCommandLine(int process, char* buffer, size_t size);
}

namespace Zel::Platform {

struct FileByteLockResult {
  bool taken = false;
  int holderProcess = 0;  // not taken: the process that holds the byte (0 when unknown)
  int errorNumber = 0;    // not taken and no holder: the system's error (opening the file)
};

inline FileByteLockResult TryLockFileByte(const std::string& path, uint64_t offset) {
  FileByteLockResult result;
  result.taken =
      ZelTryLockFileByte(path.c_str(), offset, &result.holderProcess, &result.errorNumber) != 0;
  return result;
}

inline void UnlockFileByte(const std::string& path, uint64_t offset) {
  ZelUnlockFileByte(path.c_str(), offset);
}

inline std::string ProcessCommandLine(int process) {
  std::string line(ZelProcessCommandLine(process, nullptr, 0), '\0');
  // Read again into room for the whole line (its terminator goes where std::string keeps
  // one); a line that changed in between is cut to the shorter length.
  const std::size_t whole = ZelProcessCommandLine(process, line.data(), line.size() + 1);
  line.resize(std::min(whole, line.size()));
  return line;
}

}  // namespace Zel::Platform
