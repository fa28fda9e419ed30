// The delivery statistics behind GetStreamInfo.
#include "pipeline/stream_statistics.h"

#include <cstddef>

#include "frame/zel_media_streamer.h"

namespace Zel {
namespace {

// The record GetStreamInfo hands out: 34 bytes, packed without gaps.
static_assert(sizeof(StreamInfo) == 34);
// The two flags take one byte each, so the 8-byte counters start at 2 and 10 and the four 4-byte
// sizes at 18 to 30. Natural alignment would move frames to 8; a lost packing or a reordered field
// stops the build here.
static_assert(offsetof(StreamInfo, transcoding) == 0);
static_assert(offsetof(StreamInfo, zoomActive) == 1);
static_assert(offsetof(StreamInfo, frames) == 2);
static_assert(offsetof(StreamInfo, bytes) == 10);
static_assert(offsetof(StreamInfo, sourceWidth) == 18);
static_assert(offsetof(StreamInfo, sourceHeight) == 22);
static_assert(offsetof(StreamInfo, encodedWidth) == 26);
static_assert(offsetof(StreamInfo, encodedHeight) == 30);

// Relaxed order keeps each value whole but promises nothing between fields.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The only writer adds: a plain load and store, no locked instruction on the hot path.
void Add(std::atomic<uint64_t>& counter, uint64_t amount) noexcept {
  // Two writers at once would lose a count: both could load 5 and both store 6. Callers therefore
  // need to hold the deliverLock.
  counter.store(counter.load(kRelaxed) + amount, kRelaxed);
}

}  // namespace

// The fields are loaded one after another, so a picture counted meanwhile may show in bytes but
// not yet in frames.
StreamInfo StreamStatistics::Snapshot() const noexcept {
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

// The frames and bytes counters are left alone, so they run on across size changes.
void NoteOutputSizeChange(ZelMediaStreamer& streamer, bool transcoding, uint32_t sourceWidth,
                          uint32_t sourceHeight) noexcept {
  StreamStatistics& statistics = streamer.streamInfo;
  statistics.transcoding.store(transcoding ? 1 : 0, kRelaxed);
  statistics.sourceWidth.store(sourceWidth, kRelaxed);
  statistics.sourceHeight.store(sourceHeight, kRelaxed);
  statistics.encodedWidth.store(0, kRelaxed);
  statistics.encodedHeight.store(0, kRelaxed);
}

void NoteZoom(ZelMediaStreamer& streamer, bool active) noexcept {
  streamer.streamInfo.zoomActive.store(active ? 1 : 0, kRelaxed);
}

void NotePassedThrough(ZelMediaStreamer& streamer, uint64_t bytes) noexcept {
  Add(streamer.streamInfo.frames, 1);
  Add(streamer.streamInfo.bytes, bytes);
}

// Sets the flag only; it goes back to 0 when NoteOutputSizeChange is called with transcoding
// false.
void NoteTranscoding(ZelMediaStreamer& streamer) noexcept {
  streamer.streamInfo.transcoding.store(1, kRelaxed);
}

// A failed encode still counts as a frame: attempts of 4000 and 0 bytes add 2 to frames and 4000
// to bytes. The size is stored either way.
void NoteEncodeAttempt(ZelMediaStreamer& streamer, uint64_t bytes, uint32_t width,
                       uint32_t height) noexcept {
  StreamStatistics& statistics = streamer.streamInfo;
  Add(statistics.frames, 1);
  Add(statistics.bytes, bytes);
  statistics.encodedWidth.store(width, kRelaxed);
  statistics.encodedHeight.store(height, kRelaxed);
}

}  // namespace Zel
