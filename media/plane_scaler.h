// Scales 8-bit 4:2:0 planar pictures of limited range into three-plane or two-plane (NV12) 4:2:0
// buffers, with libyuv or with libswscale, for the renderer and for the benchmark that compares
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/status.h"

namespace Zel::Media {

enum class ScaleFilter {
  kSwsBicubic,   // libswscale, bicubic
  kSwsBilinear,  // libswscale, bilinear
  kSwsArea,      // libswscale, area averaging
  kYuvBox,       // libyuv, box filter (area averaging when shrinking)
  kYuvBilinear,  // libyuv, bilinear
};

// A picture's three planes (or a crop of them: the plane pointers at its first pixel).
struct PlanarView {
  const uint8_t* planes[3] = {};
  int strides[3] = {};
  int width = 0;
  int height = 0;
};

// A two-plane 4:2:0 buffer: `height` luma rows, then height / 2 rows of interleaved chroma.
struct Nv12View {
  uint8_t* luma = nullptr;
  int lumaPitch = 0;
  uint8_t* chroma = nullptr;
  int chromaPitch = 0;
  int width = 0;   // even
  int height = 0;  // even
};

// A three-plane 4:2:0 buffer: `height` luma rows, and height / 2 rows of width / 2 samples in
// each chroma plane.
struct I420View {
  uint8_t* planes[3] = {};
  int strides[3] = {};
  int width = 0;   // even
  int height = 0;  // even
};

// Keeps what the scalers need between pictures (libswscale contexts, planar chroma scratch).
// Not thread-safe.
class PlaneScaler {
 public:
  PlaneScaler();
  ~PlaneScaler();
  PlaneScaler(const PlaneScaler&) = delete;
  PlaneScaler& operator=(const PlaneScaler&) = delete;

  // Into three planes the scaler writes straight; into NV12 through two scratch chroma planes
  // that are then interleaved.
  Status Scale(const PlanarView& source, const I420View& target, ScaleFilter filter);
  Status Scale(const PlanarView& source, const Nv12View& target, ScaleFilter filter);

 private:
  struct SwsState;
  Status ScaleWithSws(const PlanarView& source, const I420View& target, int flags);
  Status ScaleWithYuv(const PlanarView& source, const I420View& target, bool box);

  std::unique_ptr<SwsState> sws_;
  std::vector<uint8_t> scratchU_;  // planar chroma before it is interleaved
  std::vector<uint8_t> scratchV_;
};

// Interleaves two chroma planes of width x height into one NV12 chroma plane.
void InterleaveChroma(const uint8_t* u, const uint8_t* v, int sourcePitch, uint8_t* chroma,
                      int chromaPitch, int width, int height);

}  // namespace Zel::Media
