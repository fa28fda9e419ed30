// One entry of a reverse group: a recorded picture waiting for its key frame in backward play.
#pragma once

#include <cstdint>
#include <utility>

#include "outside/sample_records.h"

namespace Zel {

// Owns the reference on the data block that frame.header points to (from
// ZelDataPacket_AsBlob) and gives it back with ZelDBI_ReleaseReference exactly once, when the
// entry is destroyed or Release is called. Move-only.
class ReverseGroupEntry {
 public:
  ReverseGroupEntry(const FrameRef& picture, int64_t id) noexcept : frame(picture), sampleId(id) {}
  ReverseGroupEntry(ReverseGroupEntry&& other) noexcept
      : frame(std::exchange(other.frame, FrameRef{})), sampleId(other.sampleId) {}
  ReverseGroupEntry& operator=(ReverseGroupEntry&& other) noexcept {
    if (this != &other) {
      Release();
      frame = std::exchange(other.frame, FrameRef{});
      sampleId = other.sampleId;
    }
    return *this;
  }
  ReverseGroupEntry(const ReverseGroupEntry&) = delete;
  ReverseGroupEntry& operator=(const ReverseGroupEntry&) = delete;
  ~ReverseGroupEntry() { Release(); }

  // Gives the block back now (once); a failed release is reported on the debugger output.
  void Release() noexcept;

  FrameRef frame;    // the picture; frame.header is the block
  int64_t sampleId;  // its full SampleId (the picture description keeps only the low 32 bits)
};

}  // namespace Zel
