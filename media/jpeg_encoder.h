// The "JPEG" encoder: baseline JPEG through libjpeg-turbo, from 4:2:0 planes or NV12.
#pragma once

#include <memory>

#include "media/video_encoder.h"

namespace Zel::Media {

// Every picture is a key frame. The bit rate maps to a quality through the bits each pixel may
// spend at 25 pictures per second; until a bit rate is set the quality is 80.
std::unique_ptr<VideoEncoder> MakeJpegEncoder();

// The quality (1..100) that an average of `kbps` gives pictures of width x height.
int JpegQualityForBitrate(uint32_t kbps, uint32_t width, uint32_t height);

}  // namespace Zel::Media
