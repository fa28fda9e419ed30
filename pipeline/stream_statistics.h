// The delivery statistics behind GetStreamInfo, changed by the pipeline under statsLock.
#pragma once

#include <cstdint>

namespace Zel {

class ZelMediaStreamer;

// An output size change was taken for a W x H picture: the new way, the source size, and no
// encoded size until the next encode.
void NoteOutputSizeChange(ZelMediaStreamer& streamer, bool transcoding, uint32_t sourceWidth,
                          uint32_t sourceHeight) noexcept;
// A zoom request was taken: whether a zoom is now in effect.
void NoteZoom(ZelMediaStreamer& streamer, bool active) noexcept;
// A picture passed through with `bytes` of payload.
void NotePassedThrough(ZelMediaStreamer& streamer, uint64_t bytes) noexcept;
// A picture is about to be encoded: the way is transcoding from now on.
void NoteTranscoding(ZelMediaStreamer& streamer) noexcept;
// An encode was attempted: `bytes` encoded (0 when it failed), the rendered size.
void NoteEncodeAttempt(ZelMediaStreamer& streamer, uint64_t bytes, uint32_t width,
                       uint32_t height) noexcept;

}  // namespace Zel
