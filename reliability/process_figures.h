// Figures of this process as the kernel reports them under /proc: its threads and its resident
// memory, for tests that prove nothing is left behind and nothing grows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Zel::Reliability {

// The threads of this process (entries of /proc/self/task); 0 when they cannot be read.
std::size_t ThreadCount();

// The resident set size of this process in bytes (VmRSS of /proc/self/status); 0 when it
// cannot be read.
uint64_t ResidentBytes();

// Waits until the process has at most `count` threads (threads that were told to end may take
// a moment to go); false when `patience` ran out first.
bool WaitForThreadCount(std::size_t count, std::chrono::milliseconds patience);

}  // namespace Zel::Reliability
