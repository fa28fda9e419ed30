// Owners of the recording store handles that a playback run makes: its data set and packets.
#pragma once

#include <cstdint>
#include <utility>

#include "outside/zel_dbi.h"

namespace Zel {

// Owns one handle of the store and destroys it exactly once with `Destroy` (its result is
// ignored: the handle is given up in any case). A handle of 0 is none. Move-only.
template <uint8_t (*Destroy)(uint64_t)>
class StoreHandle {
 public:
  StoreHandle() noexcept = default;
  StoreHandle(StoreHandle&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  StoreHandle& operator=(StoreHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;
  ~StoreHandle() { reset(); }

  uint64_t get() const noexcept { return handle_; }
  // For the call that makes the handle; whatever was owned is destroyed first.
  uint64_t* receive() noexcept {
    reset();
    return &handle_;
  }
  void reset() noexcept {
    if (handle_ != 0) Destroy(std::exchange(handle_, 0));
  }

 private:
  uint64_t handle_ = 0;
};

using DataSetHandle = StoreHandle<&ZelDataSet_Destroy>;
using DataPacketHandle = StoreHandle<&ZelDataPacket_Destroy>;

}  // namespace Zel
