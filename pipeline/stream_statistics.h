// The delivery statistics behind GetStreamInfo: kept by the pipeline, read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/zel_media_streamer_api.h"

namespace Zel {

// The fields of StreamInfo, each an atomic of its own. Written only by the pipeline under the
// streamer's deliverLock (so one writer at a time, and no read-modify-write is needed); read by
// GetStreamInfo at any time, which may see a record that is being updated.
struct StreamStatistics {
  std::atomic<uint8_t> transcoding{0};   // way of the last output size change; 1 once encoded
  std::atomic<uint8_t> zoomActive{0};    // 1 while a non-empty zoom is in effect
  std::atomic<uint64_t> frames{0};       // pictures passed through plus encode attempts
  std::atomic<uint64_t> bytes{0};        // payload bytes passed through plus encoded bytes
  std::atomic<uint32_t> sourceWidth{0};  // picture size at the last output size change
  std::atomic<uint32_t> sourceHeight{0};
  std::atomic<uint32_t> encodedWidth{0};  // rendered size of the last encode; 0 after a change
  std::atomic<uint32_t> encodedHeight{0};

  // The record as GetStreamInfo hands it out.
  StreamInfo Snapshot() const noexcept;

  // An output size change was taken for a W x H picture: the new way, the source size, and no
  // encoded size until the next encode.
  void NoteOutputSizeChange(bool transcodingWay, uint32_t width, uint32_t height) noexcept;
  // A zoom request was taken: whether a zoom is now in effect.
  void NoteZoom(bool active) noexcept;
  // A picture passed through with `bytes` of payload.
  void NotePassedThrough(uint64_t amount) noexcept;
  // A picture is about to be encoded: the way is transcoding from now on.
  void NoteTranscoding() noexcept;
  // An encode was attempted: `bytes` encoded (0 when it failed), the rendered size.
  void NoteEncodeAttempt(uint64_t amount, uint32_t width, uint32_t height) noexcept;
};

}  // namespace Zel
