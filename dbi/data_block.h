// Data blocks: the buffers that hold samples (pooled, so that a steady stream of samples
// allocates nothing and no memory moves between threads' heaps), and the registry of blocks
// handed to clients: private, writable copies owned by the library until the client gives them
// back, registered by address so that a release is checked (an unknown or already released
// address is refused) and counted for ZelDBITest_Counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "dbi/status.h"

namespace Zel::DBI {

// A buffer of at least `size()` bytes from the pool; goes back to the pool when destroyed.
class PooledBytes {
 public:
  PooledBytes() = default;
  // A buffer for `length` bytes (its contents undefined).
  static PooledBytes Allocate(size_t length);
  PooledBytes(PooledBytes&& other) noexcept = default;
  PooledBytes& operator=(PooledBytes&& other) noexcept;
  PooledBytes(const PooledBytes&) = delete;
  PooledBytes& operator=(const PooledBytes&) = delete;
  ~PooledBytes();

  uint8_t* get() const { return data_.get(); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  PooledBytes(std::unique_ptr<uint8_t[]> data, size_t capacity)
      : data_(std::move(data)), capacity_(capacity) {}
  void GiveBack();

  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

// Who may give a block back: ZelDBI_ReleaseReference, or the live stream that handed it out.
enum class BlockOwner : uint8_t { kClient, kLiveStream };

class BlockRegistry {
 public:
  static BlockRegistry& Instance();

  // A new block holding a copy of `bytes`; returns its first byte (never null).
  uint8_t* Create(std::span<const uint8_t> bytes, BlockOwner owner);
  // Takes `bytes` (not empty) over as an outstanding block; returns its first byte.
  uint8_t* Adopt(PooledBytes bytes, BlockOwner owner);
  // Gives back the block at `address`; fails for an address that is not an outstanding block of
  // `owner`.
  Status Release(const void* address, BlockOwner owner);
  // Blocks handed out and not yet given back, of any owner.
  uint64_t Outstanding() const;
};

}  // namespace Zel::DBI
