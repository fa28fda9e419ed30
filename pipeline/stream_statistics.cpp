// The delivery statistics behind GetStreamInfo.
#include "pipeline/stream_statistics.h"

#include "frame/zel_media_streamer.h"

namespace Zel {

void NoteOutputSizeChange(ZelMediaStreamer& streamer, bool transcoding, uint32_t sourceWidth,
                          uint32_t sourceHeight) noexcept {
  Platform::CriticalSectionLock lock(streamer.statsLock);
  StreamInfo& info = streamer.streamInfo;
  info.transcoding = transcoding ? 1 : 0;
  info.sourceWidth = sourceWidth;
  info.sourceHeight = sourceHeight;
  info.encodedWidth = 0;
  info.encodedHeight = 0;
}

void NoteZoom(ZelMediaStreamer& streamer, bool active) noexcept {
  Platform::CriticalSectionLock lock(streamer.statsLock);
  streamer.streamInfo.zoomActive = active ? 1 : 0;
}

void NotePassedThrough(ZelMediaStreamer& streamer, uint64_t bytes) noexcept {
  Platform::CriticalSectionLock lock(streamer.statsLock);
  streamer.streamInfo.frames += 1;
  streamer.streamInfo.bytes += bytes;
}

void NoteTranscoding(ZelMediaStreamer& streamer) noexcept {
  Platform::CriticalSectionLock lock(streamer.statsLock);
  streamer.streamInfo.transcoding = 1;
}

void NoteEncodeAttempt(ZelMediaStreamer& streamer, uint64_t bytes, uint32_t width,
                       uint32_t height) noexcept {
  Platform::CriticalSectionLock lock(streamer.statsLock);
  StreamInfo& info = streamer.streamInfo;
  info.frames += 1;
  info.bytes += bytes;
  info.encodedWidth = width;
  info.encodedHeight = height;
}

}  // namespace Zel
