// Memory for the one wake that a session has on its way at a time: the streamer's thread posts
// the wake with this allocator and the network loop gives the memory back when it runs it, so
// that a wake allocates nothing (otherwise each would be allocated on the streamer's thread and
// freed on the loop's). A second wake while the first is still queued gets memory of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace ZelServe {

class WakeMemory {
 public:
  void* Allocate(size_t size) {
    if (size <= sizeof storage_ && !inUse_.exchange(true, std::memory_order_acquire)) {
      return storage_;
    }
    return ::operator new(size);
  }
  void Deallocate(void* pointer) noexcept {
    if (pointer == storage_) {
      inUse_.store(false, std::memory_order_release);
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[256];
  std::atomic<bool> inUse_{false};
};

// The allocator a wake's handler names as its own; it keeps the memory alive until the loop has
// given it back.
template <typename T>
class WakeAllocator {
 public:
  using value_type = T;

  explicit WakeAllocator(std::shared_ptr<WakeMemory> memory) : memory_(std::move(memory)) {}
  template <typename U>
  WakeAllocator(const WakeAllocator<U>& other) : memory_(other.memory()) {}  // NOLINT: rebinding

  T* allocate(size_t n) { return static_cast<T*>(memory_->Allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, size_t) noexcept { memory_->Deallocate(pointer); }
  const std::shared_ptr<WakeMemory>& memory() const { return memory_; }

  template <typename U>
  bool operator==(const WakeAllocator<U>& other) const {
    return memory_ == other.memory();
  }
  template <typename U>
  bool operator!=(const WakeAllocator<U>& other) const {
    return memory_ != other.memory();
  }

 private:
  std::shared_ptr<WakeMemory> memory_;
};

}  // namespace ZelServe
