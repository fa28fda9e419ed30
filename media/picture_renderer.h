// The drawing half of a decoder handle: crops a decoded picture to the zoom rectangle and
// scales it into the caller's 4:2:0 buffer, three planes or two (NV12): libyuv's box filter for
// the usual camera pictures shrunk by up to 3, libswscale (bicubic) for the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media/av_owners.h"
#include "media/plane_scaler.h"
#include "media/status.h"
#include "media/sws_scaler.h"
#include "outside/zel_media.h"

namespace Zel::Media {

// A rectangle in picture coordinates, right and bottom exclusive.
struct PictureRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
};

// Not thread-safe: its owner serialises the calls. Never writes outside the assigned buffer:
// a render that would not fit draws nothing.
class PictureRenderer {
 public:
  // The caller's buffer: `lines` luma rows of pitches[0] bytes at planes[0], and lines / 2 rows
  // of chroma: when planes[2] is planes[1], interleaved Cb/Cr (NV12) rows of pitches[1] bytes;
  // otherwise Cb rows of pitches[1] bytes at planes[1] and Cr rows of pitches[2] at planes[2].
  Status AssignBuffer(uint8_t* const planes[3], const uint32_t pitches[3], uint32_t lines);
  // Later renders draw width x height pixels; both even and non-zero.
  Status SetOutputSize(uint32_t width, uint32_t height);
  // null: no zoom; otherwise {-left, top, right, bottom}. An inverted rectangle removes the zoom.
  Status SetZoom(const int32_t* rectangle);

  // Draws the picture, cropped to the zoom, at the output size; reports the drawn size, 0 x 0
  // when nothing was drawn.
  Status Render(const AVFrame& picture, int32_t* width, int32_t* height);

  // The picture in NV12 at its own size, for the decompressor callbacks; valid until the next
  // call.
  Status ToNv12(const AVFrame& picture, ZelDecodedPicture* out);

 private:
  // Where a render draws: three planes, or NV12 (interleaved: planes[2] unused).
  struct Target {
    uint8_t* planes[3] = {};
    int pitches[3] = {};
    bool interleaved = false;
    uint32_t lines = 0;
  };

  // The part of the picture to draw: the zoom clamped to the picture, on chroma boundaries.
  std::optional<PictureRect> SourceRect(const AVFrame& picture) const;
  // Draws the source rectangle at width x height into the target.
  Status Scale(const AVFrame& picture, const PictureRect& source, const Target& target, int width,
               int height, CachedScaler* context);

  std::optional<Target> target_;
  uint32_t outputWidth_ = 0;
  uint32_t outputHeight_ = 0;
  std::optional<PictureRect> zoom_;
  CachedScaler renderScaler_;
  PlaneScaler planeScaler_;
  CachedScaler callbackScaler_;
  std::vector<uint8_t> callbackBuffer_;
  std::vector<uint8_t> scratchU_;  // planar chroma between libswscale and an NV12 buffer
  std::vector<uint8_t> scratchV_;
};

}  // namespace Zel::Media
