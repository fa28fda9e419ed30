// The encoder behind an encoder handle: NV12 pictures in, one compressed picture out each.
#pragma once

#include <cstdint>

#include "media/status.h"

namespace Zel::Media {

// An NV12 picture: luma rows then interleaved chroma rows, both `pitch` bytes apart.
struct Nv12Picture {
  const uint8_t* luma = nullptr;
  const uint8_t* chroma = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
};

struct EncodedPicture {
  const uint8_t* data = nullptr;  // owned by the encoder, valid until its next Encode
  int32_t size = 0;
  bool keyFrame = false;
};

// Not thread-safe: its owner serialises the calls.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Encodes one picture; forceKey asks for a key frame.
  virtual Status Encode(const Nv12Picture& picture, bool forceKey, EncodedPicture* out) = 0;
  // mode 1: average `a` kbit/s; mode 0: average `a` kbit/s with peak `b` kbit/s.
  virtual Status SetTargetBitrate(uint32_t mode, uint32_t a, uint32_t b) = 0;
};

// Checks what every encoder needs of a picture: planes, an even non-zero size, a pitch that
// holds a row.
inline Status CheckPicture(const Nv12Picture& picture) {
  if (picture.luma == nullptr || picture.chroma == nullptr) {
    return Status::InvalidArgument("picture planes missing");
  }
  if (picture.width == 0 || picture.height == 0 || (picture.width & 1) || (picture.height & 1) ||
      picture.width > 16384 || picture.height > 16384) {
    return Status::InvalidArgument("picture size must be even, non-zero and at most 16384");
  }
  if (picture.pitch < picture.width) return Status::InvalidArgument("pitch shorter than a row");
  return Status::Ok();
}

}  // namespace Zel::Media
