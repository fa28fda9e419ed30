// The table of the counting allocator (alloc_counter.cpp, preloaded into a server process) as it
// lies in its shared file, and the benchmark's reading of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZelServeBench {

inline constexpr uint64_t kAllocMagic = 0x5a656c416c6c6f63ULL;
inline constexpr size_t kAllocThreads = 8192;  // threads beyond it share the last slot

// One thread's counts.
struct AllocThread {
  std::atomic<uint64_t> tid{0};
  std::atomic<uint64_t> allocs{0};   // malloc-family calls that gave memory
  std::atomic<uint64_t> frees{0};    // free calls of memory, and reallocs of a block
  std::atomic<uint64_t> bytes{0};    // asked for by the allocations
  std::atomic<uint64_t> foreign{0};  // frees of memory that another thread allocated
  std::atomic<uint64_t> spare{0};
};

struct AllocTable {
  std::atomic<uint64_t> magic{0};
  std::atomic<uint64_t> used{0};  // slots handed out
  AllocThread threads[kAllocThreads];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free && sizeof(std::atomic<uint64_t>) == 8);
static_assert(sizeof(AllocThread) == 48 && sizeof(AllocTable) == 16 + 48 * kAllocThreads);

// A reading of the table: each thread's counts, by slot.
struct AllocReading {
  struct Thread {
    uint64_t allocs = 0, frees = 0, bytes = 0, foreign = 0;
  };
  std::vector<Thread> threads;
};

// Reads the table's file; empty when there is none (the counter was not preloaded).
AllocReading ReadAllocCounts(const std::string& path);

// Between two readings: allocations in all, and frees of memory another thread allocated.
struct AllocFigures {
  uint64_t allocs = 0;
  uint64_t bytes = 0;
  uint64_t foreign = 0;
};
AllocFigures AllocBetween(const AllocReading& before, const AllocReading& after);

}  // namespace ZelServeBench
