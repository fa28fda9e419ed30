// The encoder behind an encoder handle: 4:2:0 pictures in (three planes or NV12), one compressed
// picture out each.
#pragma once

#include <cstdint>

#include "media/status.h"

namespace Zel::Media {

// A 4:2:0 picture of limited range: width x height luma samples and two chroma planes of
// width / 2 x height / 2, each plane's rows pitches[i] bytes apart. Three planes
// (interleaved false), or NV12: Cb and Cr interleaved in one plane, planes[2] == planes[1] + 1.
struct Picture420 {
  const uint8_t* planes[3] = {};
  uint32_t pitches[3] = {};
  uint32_t width = 0;
  uint32_t height = 0;
  bool interleaved = false;

  // An NV12 picture: luma rows, then interleaved chroma rows, both `pitch` bytes apart.
  static Picture420 Nv12(const uint8_t* luma, const uint8_t* chroma, uint32_t width,
                         uint32_t height, uint32_t pitch) {
    return {{luma, chroma, chroma == nullptr ? nullptr : chroma + 1},
            {pitch, pitch, pitch},
            width,
            height,
            true};
  }
  // Bytes from one chroma sample of a plane to the next in its row.
  uint32_t chromaStep() const { return interleaved ? 2 : 1; }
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
  virtual Status Encode(const Picture420& picture, bool forceKey, EncodedPicture* out) = 0;
  // mode 1: average `a` kbit/s; mode 0: average `a` kbit/s with peak `b` kbit/s.
  virtual Status SetTargetBitrate(uint32_t mode, uint32_t a, uint32_t b) = 0;
};

// Checks what every encoder needs of a picture: planes, an even non-zero size, pitches that
// hold a row.
inline Status CheckPicture(const Picture420& picture) {
  if (picture.planes[0] == nullptr || picture.planes[1] == nullptr ||
      picture.planes[2] == nullptr) {
    return Status::InvalidArgument("picture planes missing");
  }
  if (picture.width == 0 || picture.height == 0 || (picture.width & 1) || (picture.height & 1) ||
      picture.width > 16384 || picture.height > 16384) {
    return Status::InvalidArgument("picture size must be even, non-zero and at most 16384");
  }
  const uint32_t chromaRow = picture.width / 2 * picture.chromaStep();
  if (picture.pitches[0] < picture.width || picture.pitches[1] < chromaRow ||
      picture.pitches[2] < chromaRow) {
    return Status::InvalidArgument("pitch shorter than a row");
  }
  return Status::Ok();
}

}  // namespace Zel::Media
