// One referenced data block of the SampleData column and the frame reference made from it.
#pragma once

#include <cstdint>
#include <utility>

#include "outside/sample_records.h"

namespace Zel {

// Owns one reference on a data block from ZelDataPacket_AsBlob and gives it back with
// ZelDBI_ReleaseReference exactly once: at Release or destruction. frame().header is the
// block's address; the other FrameRef fields are set only for a block that passed the sample
// checks (valid()). Move-only; used by one thread at a time.
class SampleBlock {
 public:
  SampleBlock() noexcept = default;
  // Takes over the reference on `block` (null for none), not yet checked.
  explicit SampleBlock(uint8_t* block) noexcept {
    frame_.header = reinterpret_cast<SampleHeader*>(block);
  }
  SampleBlock(SampleBlock&& other) noexcept
      : frame_(std::exchange(other.frame_, FrameRef{})),
        valid_(std::exchange(other.valid_, false)) {}
  SampleBlock& operator=(SampleBlock&& other) noexcept {
    if (this != &other) {
      Release();
      frame_ = std::exchange(other.frame_, FrameRef{});
      valid_ = std::exchange(other.valid_, false);
    }
    return *this;
  }
  SampleBlock(const SampleBlock&) = delete;
  SampleBlock& operator=(const SampleBlock&) = delete;
  ~SampleBlock() { Release(); }

  // The block passed the checks: frame() points at its header, picture and payload.
  bool valid() const noexcept { return valid_; }
  bool holdsBlock() const noexcept { return frame_.header != nullptr; }
  const FrameRef& frame() const noexcept { return frame_; }
  // The picture description inside the (writable, private) block; only when valid().
  PictureInfo& picture() const noexcept { return *frame_.picture; }

  // Marks the block as checked and fills the frame reference: picture at offset 24, payload
  // at `headerLength`, `payloadLength` bytes.
  void Accept(uint16_t headerLength, uint32_t payloadLength) noexcept;

  // Gives the block back now (once). A failed release is reported on the debugger output; it
  // is not expected from the library and cannot be passed on from the places that release.
  void Release() noexcept;

 private:
  FrameRef frame_{};
  bool valid_ = false;
};

}  // namespace Zel
