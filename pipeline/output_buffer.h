// The output buffer's layout for a size (64-bit sizes, rows padded for the encoders) and its
// 32-byte-aligned allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/render_buffer.h"

namespace Zel {

// The decoder's output for one size: a luma plane of `height` rows of `pitch` bytes, then two
// chroma planes of height / 2 rows of pitch / 2 bytes each (PlanesOf).
struct OutputLayout {
  uint32_t width = 0;   // the requested width rounded up to a multiple of 16
  uint32_t height = 0;  // the requested height rounded up to a multiple of 16
  uint32_t pitch = 0;   // width rounded up to a multiple of 32
  uint64_t bytes = 0;   // pitch x height x 3 / 2
  bool usable() const noexcept { return bytes != 0; }
};

// The layout for width x height, computed in 64 bits. Not usable (all zero) when either
// dimension is 0 or the rounded sizes do not fit the decoder's 32-bit arguments.
OutputLayout OutputLayoutFor(uint32_t width, uint32_t height) noexcept;

// A new allocation of `bytes` bytes aligned to 32, or empty when it cannot be had.
AlignedBuffer AllocateAlignedBuffer(uint64_t bytes) noexcept;

namespace Testing {
// Replaces the allocation behind AllocateAlignedBuffer (null restores the real one) and returns
// the previous replacement. Lets tests show what a failed allocation does; the replacement must
// return memory that AlignedBufferFree can free, or null.
using BufferAllocator = uint8_t* (*)(std::size_t bytes);
BufferAllocator ReplaceBufferAllocator(BufferAllocator allocator) noexcept;
}  // namespace Testing

}  // namespace Zel
