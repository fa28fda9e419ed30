// The delivery statistics behind GetStreamInfo.
#include "pipeline/stream_statistics.h"

#include <cstddef>

namespace Zel {
namespace {

// The record GetStreamInfo hands out: 34 bytes, packed without gaps.
static_assert(sizeof(StreamInfo) == 34);
// The two flag bytes come first, so the 8-byte counters sit unaligned at 2 and 10. Four 4-byte
// sizes follow from 18, and the last ends at 30 + 4 = 34, the whole record.
static_assert(offsetof(StreamInfo, transcoding) == 0);
static_assert(offsetof(StreamInfo, zoomActive) == 1);
static_assert(offsetof(StreamInfo, frames) == 2);
static_assert(offsetof(StreamInfo, bytes) == 10);
static_assert(offsetof(StreamInfo, sourceWidth) == 18);
static_assert(offsetof(StreamInfo, sourceHeight) == 22);
static_assert(offsetof(StreamInfo, encodedWidth) == 26);
static_assert(offsetof(StreamInfo, encodedHeight) == 30);

// Relaxed order keeps each field whole but orders none against another; no field announces that
// others are ready.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The only writer adds: a plain load and store, no locked instruction on the hot path.
void Add(std::atomic<uint64_t>& counter, uint64_t amount) noexcept {
  // Correct only with one writer at a time: two threads that both load 5 and add 1 would both
  // store 6.
  counter.store(counter.load(kRelaxed) + amount, kRelaxed);
}

}  // namespace

StreamInfo StreamStatistics::Snapshot() const noexcept {
  // Each field is loaded by itself, so a call during NoteEncodeAttempt may pair the new frame
  // count with the old byte total.
  StreamInfo info{};
  info.transcoding = transcoding.load(kRelaxed);
  info.zoomActive = zoomActive.load(kRelaxed);
  info.frames = frames.load(kRelaxed);
  info.bytes = bytes.load(kRelaxed);
  info.sourceWidth = sourceWidth.load(kRelaxed);
  info.sourceHeight = sourceHeight.load(kRelaxed);
  info.encodedWidth = encodedWidth.load(kRelaxed);
  info.encodedHeight = encodedHeight.load(kRelaxed);
  return info;
}

void StreamStatistics::NoteOutputSizeChange(bool transcodingWay, uint32_t width,
                                            uint32_t height) noexcept {
  transcoding.store(transcodingWay ? 1 : 0, kRelaxed);
  sourceWidth.store(width, kRelaxed);
  sourceHeight.store(height, kRelaxed);
  // Only the encoded size is cleared; frames and bytes run on across size changes.
  encodedWidth.store(0, kRelaxed);
  encodedHeight.store(0, kRelaxed);
}

void StreamStatistics::NoteZoom(bool active) noexcept {
  zoomActive.store(active ? 1 : 0, kRelaxed);
}

void StreamStatistics::NotePassedThrough(uint64_t amount) noexcept {
  Add(frames, 1);
  Add(bytes, amount);
}

void StreamStatistics::NoteTranscoding() noexcept { transcoding.store(1, kRelaxed); }

void StreamStatistics::NoteEncodeAttempt(uint64_t amount, uint32_t width,
                                         uint32_t height) noexcept {
  // A failed encode still counts as a frame: amount 0 raises frames by one and leaves bytes as it
  // was.
  Add(frames, 1);
  Add(bytes, amount);
  encodedWidth.store(width, kRelaxed);
  encodedHeight.store(height, kRelaxed);
}

}  // namespace Zel
