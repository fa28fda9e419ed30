// The media library's own transcoding loop, the baseline of the media and pipeline benchmarks:
// on one thread, each sample decoded, rendered into a three-plane 4:2:0 buffer at the output
// size (as the streamer renders) and JPEG-encoded from it.
#pragma once

#include <cstdint>
#include <vector>

#include "media/tools/sample.h"

namespace Zel::Bench {

struct TranscodeResult {
  bool ok = false;  // every sample went through
  double wallSeconds = 0;
  double cpuSeconds = 0;  // of the process
  double bytes = 0;       // of the JPEG pictures
};

TranscodeResult TranscodeToJpeg(std::vector<Media::Sample>& samples, uint32_t outputWidth,
                                uint32_t outputHeight);

}  // namespace Zel::Bench
