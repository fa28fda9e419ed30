// Owns a data set or data packet handle of the store library until the scope ends.
#pragma once

#include <cstdint>

namespace Zelstream {

class LibraryHandle {
 public:
  using Destroy = uint8_t (*)(uint64_t);
  explicit LibraryHandle(Destroy destroy) : destroy_(destroy) {}
  ~LibraryHandle() {
    if (value_ != 0) destroy_(value_);
  }
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  uint64_t* out() { return &value_; }
  uint64_t get() const { return value_; }

 private:
  Destroy destroy_;
  uint64_t value_ = 0;
};

}  // namespace Zelstream
