// Small helpers of the fuzz targets around the recording store's C interface: error texts,
// opening a store, bookmarks into strings, and the library's counts of live handles and blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace Zel::Fuzz {

// The calling thread's store error record as "class code: description", or "no error record".
std::string LastStoreError();

// Opens the store file at `file`, creating it when missing; ends the run when that fails.
uint64_t OpenStore(const std::filesystem::path& file);

// A bookmark callback that replaces the std::string named by target with the bytes.
void StoreBookmarkBytes(void* target, const void* bytes, uint32_t length);

// Handles and data blocks the store library counts as alive.
struct StoreCounts {
  uint64_t handles = 0;
  uint64_t blocks = 0;
  bool operator==(const StoreCounts&) const = default;
};
StoreCounts CurrentStoreCounts();
std::string Describe(const StoreCounts& counts);

}  // namespace Zel::Fuzz
