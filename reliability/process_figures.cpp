// Thread count and resident memory read from /proc.
#include "reliability/process_figures.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_SANITIZER_ALLOCATOR 1
#endif

#ifdef ZEL_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#else
// glibc's allocator statistics; the one place that asks the allocator itself.
#include <malloc.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace Zel::Reliability {

std::size_t ThreadCount() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/self/task", error), end;
       !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return error ? 0 : count;
}

namespace {

// A "Name:   12345 kB" line of /proc/self/status, in bytes.
uint64_t StatusBytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
        line[name.size()] != ':') {
      continue;
    }
    return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

uint64_t ResidentBytes() { return StatusBytes("VmRSS"); }

uint64_t AnonymousResidentBytes() { return StatusBytes("RssAnon"); }

uint64_t HeapInUseBytes() {
#ifdef ZEL_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // Bytes in use in the arenas and in blocks of their own mapping.
  return info.uordblks + info.hblkhd;
#endif
}

bool ReturnFreeMemory() {
#ifdef ZEL_SANITIZER_ALLOCATOR
  return false;
#else
  malloc_trim(0);
  return true;
#endif
}

bool WaitForThreadCount(std::size_t count, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (ThreadCount() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace Zel::Reliability
