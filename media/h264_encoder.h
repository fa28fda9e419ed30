// The default encoder: H.264 through libx264, tuned for low latency.
#pragma once

#include <memory>

#include "media/video_encoder.h"

namespace Zel::Media {

// Baseline of every stream it makes: no B-frames, no lookahead, one picture in and one out,
// SPS and PPS in front of every key frame (Annex B). Until a bit rate is set, a constant
// quality. The encoder is rebuilt when the picture size changes; its first picture is a key
// frame then.
std::unique_ptr<VideoEncoder> MakeH264Encoder();

}  // namespace Zel::Media
