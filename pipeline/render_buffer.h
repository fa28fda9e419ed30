// The streamer's render buffer: the decoder's 4:2:0 output in three planes, which the encoders
// take as they are, and the last rendered picture; and the zoom rectangle record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "outside/sample_records.h"

namespace Zel {

// A zoom rectangle in picture coordinates; empty when right <= left or bottom <= top.
struct ZoomRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// Frees a picture buffer allocated with 32-byte alignment.
struct AlignedBufferFree {
  void operator()(uint8_t* buffer) const noexcept {
    ::operator delete[](buffer, std::align_val_t{32});
  }
};
using AlignedBuffer = std::unique_ptr<uint8_t[], AlignedBufferFree>;

// Where the planes of a 4:2:0 buffer of `lines` luma rows of `pitch` bytes lie: the luma plane,
// then lines / 2 rows of pitch / 2 bytes of Cb, then as many of Cr; pitch x lines x 3 / 2 bytes
// in all. `pitch` and `lines` are even.
struct PlaneLayout {
  uint8_t* planes[3] = {};
  uint32_t pitches[3] = {};
};
inline PlaneLayout PlanesOf(uint8_t* buffer, uint32_t pitch, uint32_t lines) noexcept {
  PlaneLayout layout;
  const uint64_t lumaBytes = uint64_t{pitch} * lines;
  const uint64_t chromaBytes = uint64_t{pitch / 2} * (lines / 2);
  layout.planes[0] = buffer;
  layout.planes[1] = buffer + lumaBytes;
  layout.planes[2] = buffer + lumaBytes + chromaBytes;
  layout.pitches[0] = pitch;
  layout.pitches[1] = layout.pitches[2] = pitch / 2;
  return layout;
}

// The decoder's output buffer and the last picture rendered into it. Made value-initialized
// (all zero) with the streamer; unconfigured while pitch is 0.
struct RenderBuffer {
  int64_t width;            // renderWidth of the last configuration
  int64_t lines;            // renderHeight of the last configuration: rows of the luma plane
  int64_t pitch;            // bytes per row; 0 while never configured
  AlignedBuffer buffer;     // one 32-byte-aligned allocation of capacity bytes
  std::size_t capacity;     // bytes allocated for buffer; it never shrinks
  int64_t sampleId;         // sampleId of the last rendered picture
  int64_t renderedWidth;    // width of the last rendered picture as the decoder reports it
  int64_t renderedHeight;   // height of the last rendered picture
  SampleHeader headerCopy;  // header of the last rendered picture
  PictureInfo pictureCopy;  // picture description of the last rendered picture
  FrameRef frame;           // {0, null, &headerCopy, &pictureCopy} once a picture is rendered
};

}  // namespace Zel
