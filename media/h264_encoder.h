// The default encoder: H.264 through libx264, or libopenh264 where x264 is absent.
#pragma once

#include <memory>

#include "media/video_encoder.h"

namespace Zel::Media {

// What every H.264 encoder here makes: no B-frames, one picture in and one out, SPS and PPS in
// front of every key frame (Annex B), a key frame at least every 50 pictures and whenever asked.
// Until a bit rate is set, a constant quality. A new picture size rebuilds the encoder, whose
// first picture is then a key frame.
//
// libx264 when the library was built with it; libopenh264 otherwise, or when the environment
// variable ZEL_H264_ENCODER is "openh264" and both were built in.
std::unique_ptr<VideoEncoder> MakeH264Encoder();

std::unique_ptr<VideoEncoder> MakeX264Encoder();
std::unique_ptr<VideoEncoder> MakeOpenH264Encoder();

}  // namespace Zel::Media
