// ConfigureOutputBuffer: the output buffer's size, its allocation and its hand-over to the
// decoder.
#include "pipeline/output_buffer.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <new>

#include "outside/zel_media.h"
#include "pipeline/frame_pipeline.h"
#include "platform/debug_output.h"

namespace Zel {
namespace {

// Byte counts are computed as uint64_t but reach the allocators as std::size_t, so a narrower
// size_t would silently cut a large request.
static_assert(sizeof(std::size_t) == sizeof(uint64_t), "buffer sizes are 64-bit");

// The division drops the remainder after the value was pushed up by multiple - 1: 360 to 16 gives
// 375 / 16 = 23, times 16 = 368, while 352 stays 352.
constexpr uint64_t RoundUp(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// The nothrow form turns exhaustion into null, which the noexcept callers can test. Memory from
// this aligned form must go back through the matching aligned delete.
uint8_t* AllocateWithNew(std::size_t bytes) {
  return static_cast<uint8_t*>(::operator new[](bytes, std::align_val_t{32}, std::nothrow));
}

std::atomic<Testing::BufferAllocator> replacementAllocator{nullptr};

void ReportAllocationFailure(uint32_t width, uint32_t height, uint64_t bytes) noexcept {
  char text[200];
  std::snprintf(text, sizeof(text),
                "ZelMediaStreamer: no output buffer of %llu bytes for %u x %u; pictures pass "
                "through\n",
                static_cast<unsigned long long>(bytes), width, height);
  OutputDebugStringA(text);
}

}  // namespace

// For 360 x 240 the width becomes 368 and the pitch 384; luma takes 384 x 240 = 92160 bytes and
// chroma half as much, 138240 in all.
OutputLayout OutputLayoutFor(uint32_t width, uint32_t height) noexcept {
  if (width == 0 || height == 0) return {};
  const uint64_t renderWidth = RoundUp(width, 16);
  const uint64_t renderHeight = RoundUp(height, 16);
  const uint64_t pitch = RoundUp(renderWidth, 32);
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (pitch > kMax32 || renderHeight > kMax32) return {};
  uint64_t lumaBytes = 0;
  uint64_t allBytes = 0;
  // Two factors below 2^32 cannot overflow 64 bits, but adding the chroma half can when both sides
  // are close to 2^32.
  if (__builtin_mul_overflow(pitch, renderHeight, &lumaBytes) ||
      __builtin_add_overflow(lumaBytes, lumaBytes / 2, &allBytes)) {
    return {};
  }
  return {static_cast<uint32_t>(renderWidth), static_cast<uint32_t>(renderHeight),
          static_cast<uint32_t>(pitch), allBytes};
}

AlignedBuffer AllocateAlignedBuffer(uint64_t bytes) noexcept {
  // Loaded once, so the test and the call see the same function even if it is replaced in between.
  const Testing::BufferAllocator replacement = replacementAllocator.load();
  return AlignedBuffer(replacement != nullptr ? replacement(bytes) : AllocateWithNew(bytes));
}

Testing::BufferAllocator Testing::ReplaceBufferAllocator(BufferAllocator allocator) noexcept {
  return replacementAllocator.exchange(allocator);
}

void FramePipeline::ConfigureOutputBuffer(uint32_t width, uint32_t height) noexcept {
  Platform::CriticalSectionLock serial(deliverLock);
  Platform::CriticalSectionLock output(outputLock);
  if (!renderBuffer) return;  // stopped
  RenderBuffer& target = *renderBuffer;
  const OutputLayout layout = OutputLayoutFor(width, height);
  AlignedBuffer grown;
  if (layout.usable() && layout.bytes > target.capacity) {
    // The new buffer is had before the old one goes, so that a failure leaves the decoder
    // pointing at memory that is still ours.
    grown = AllocateAlignedBuffer(layout.bytes);
    if (!grown) ReportAllocationFailure(width, height, layout.bytes);
  }
  if (!layout.usable() || (layout.bytes > target.capacity && !grown)) {
    // Unconfigured: nothing is rendered or encoded until a later configuration succeeds.
    target.width = target.lines = target.pitch = 0;
    renderWidth = renderHeight = 0;
    return;
  }
  if (grown) {
    target.buffer = std::move(grown);
    target.capacity = layout.bytes;
    target.sampleId = target.renderedWidth = target.renderedHeight = 0;
  }
  target.width = layout.width;
  target.lines = layout.height;
  target.pitch = layout.pitch;
  renderWidth = layout.width;
  renderHeight = layout.height;
  if (decoder == 0) return;
  const PlaneLayout planes = PlanesOf(target.buffer.get(), layout.pitch, layout.height);
  VideoDecoder_AssignBuffer(decoder, planes.planes, planes.pitches, layout.height);
  VideoDecoder_SetOutputSize(decoder, layout.width, layout.height);
}

}  // namespace Zel
