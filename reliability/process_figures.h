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
// Of it, the anonymous memory (RssAnon: heap and stacks), without the pages of mapped files
// such as a store that SQLite reads through a memory map.
uint64_t AnonymousResidentBytes();

// The bytes the program has allocated and not freed (the allocator's own count: glibc's, or
// the sanitizer's in sanitizer builds); unlike the resident size it does not grow with memory
// that the allocator keeps after it was freed.
uint64_t HeapInUseBytes();
// Gives the allocator's free memory back to the system where the allocator can (glibc); the
// resident size then shows what is in use. False, doing nothing, in sanitizer builds, whose
// allocators keep freed memory on purpose.
bool ReturnFreeMemory();

// Waits until the process has at most `count` threads (threads that were told to end may take
// a moment to go); false when `patience` ran out first.
bool WaitForThreadCount(std::size_t count, std::chrono::milliseconds patience);

}  // namespace Zel::Reliability
