// The clip that the media and pipeline benchmarks transcode: the test pattern with a panning
// texture as a camera's 1080p stream records it.
#pragma once

#include <cstdint>

#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace Zel::Bench {

inline constexpr uint16_t kCameraClipWidth = 1920;
inline constexpr uint16_t kCameraClipHeight = 1080;
inline constexpr uint32_t kCameraClipPictures = 250;  // ten seconds at 25 pictures per second
inline constexpr uint32_t kCameraClipKbps = 6000;

// H.264 at the sizes above, a key frame every 50 pictures, no B-frames, encoded on all cores.
inline Media::TestPattern::Options CameraClipOptions() {
  Media::TestPattern::Options options;
  options.width = kCameraClipWidth;
  options.height = kCameraClipHeight;
  options.frameRate = 25;
  options.keyInterval = 50;
  options.codecType = kCodecH264;
  options.frames = kCameraClipPictures;
  options.bitrateKbps = kCameraClipKbps;
  options.texture = true;
  options.threads = 0;
  return options;
}

}  // namespace Zel::Bench
