// The batch arena's growth.
#include "dbi/batch.h"

#include <algorithm>
#include <cstring>

namespace Zel::DBI {

// Appends bytes to one growing buffer and returns the offset where they start, which stays right
// when growth moves the buffer, unlike a pointer.
size_t ByteArena::Append(std::span<const uint8_t> bytes) {
  const size_t offset = size_;
  if (size_ + bytes.size() > capacity_) {
    // Doubling keeps copies rare: one byte beyond a full 65536 gives 131072.
    const size_t capacity = std::max({size_ + bytes.size(), capacity_ * 2, size_t{64 * 1024}});
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  if (!bytes.empty()) std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return offset;
}

}  // namespace Zel::DBI
