// H.264 encoding with libx264: zero latency, key frames on request, rate control by bit rate.
#include <algorithm>
#include <cstdint>

#include "media/h264_encoder.h"

extern "C" {
#include <x264.h>
}

namespace Zel::Media {
namespace {

// The picture rate that rate control assumes: pictures arrive without times of their own.
constexpr int kAssumedFrameRate = 25;
// A key frame at least every two seconds, so that a receiver that joins late gets a picture.
constexpr int kKeyInterval = 2 * kAssumedFrameRate;
constexpr float kDefaultQuality = 23.0f;

struct X264Deleter {
  void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};
using X264Ptr = std::unique_ptr<x264_t, X264Deleter>;

struct RateControl {
  uint32_t averageKbps = 0;  // 0: constant quality
  uint32_t peakKbps = 0;     // 0: no peak
};

class X264Encoder final : public VideoEncoder {
 public:
  Status Encode(const Picture420& picture, bool forceKey, EncodedPicture* out) override;
  Status SetTargetBitrate(uint32_t mode, uint32_t a, uint32_t b) override;

 private:
  Status Open(uint32_t width, uint32_t height);
  void ApplyRate(x264_param_t* param) const;

  X264Ptr encoder_;
  x264_param_t param_{};
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int64_t pts_ = 0;
  RateControl rate_;
  bool reopen_ = false;  // a rate change that x264 cannot take while running
};

void X264Encoder::ApplyRate(x264_param_t* param) const {
  if (rate_.averageKbps == 0) {
    param->rc.i_rc_method = X264_RC_CRF;
    param->rc.f_rf_constant = kDefaultQuality;
    param->rc.i_bitrate = 0;
    param->rc.i_vbv_max_bitrate = 0;
    param->rc.i_vbv_buffer_size = 0;
    return;
  }
  // Always with a peak buffer: x264 takes a new bit rate while running only when one is set.
  // Without a peak of its own the average is the peak, over one second.
  const uint32_t peak = std::max(rate_.peakKbps, rate_.averageKbps);
  param->rc.i_rc_method = X264_RC_ABR;
  param->rc.i_bitrate = static_cast<int>(rate_.averageKbps);
  param->rc.i_vbv_max_bitrate = static_cast<int>(peak);
  param->rc.i_vbv_buffer_size = static_cast<int>(peak);
}

Status X264Encoder::Open(uint32_t width, uint32_t height) {
  encoder_.reset();
  x264_param_t param;
  if (x264_param_default_preset(&param, "veryfast", "zerolatency") < 0) {
    return Status::LibraryError("x264 preset missing");
  }
  param.i_threads = 1;
  param.b_sliced_threads = 0;
  param.i_width = static_cast<int>(width);
  param.i_height = static_cast<int>(height);
  param.i_csp = X264_CSP_NV12;
  param.i_bframe = 0;
  param.b_open_gop = 0;
  param.i_keyint_max = kKeyInterval;
  param.i_keyint_min = kKeyInterval;
  param.i_scenecut_threshold = 0;
  param.i_fps_num = kAssumedFrameRate;
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = kAssumedFrameRate;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_log_level = X264_LOG_ERROR;
  param.vui.b_fullrange = 0;
  ApplyRate(&param);
  if (x264_param_apply_profile(&param, "high") < 0) {
    return Status::LibraryError("x264 profile rejected");
  }
  encoder_.reset(x264_encoder_open(&param));
  if (!encoder_) return Status::LibraryError("x264 did not open");
  param_ = param;
  width_ = width;
  height_ = height;
  pts_ = 0;
  reopen_ = false;
  return Status::Ok();
}

Status X264Encoder::SetTargetBitrate(uint32_t mode, uint32_t a, uint32_t b) {
  if (mode > 1) return Status::InvalidArgument("bit rate mode must be 0 or 1");
  if (a == 0) return Status::InvalidArgument("average bit rate zero");
  const RateControl before = rate_;
  rate_.averageKbps = a;
  rate_.peakKbps = mode == 0 ? b : 0;
  if (!encoder_) return Status::Ok();
  // x264 cannot switch from constant quality to a bit rate while running: that rebuilds the
  // encoder at the next picture (a key frame).
  if (before.averageKbps == 0) {
    reopen_ = true;
    return Status::Ok();
  }
  x264_param_t param = param_;
  ApplyRate(&param);
  if (x264_encoder_reconfig(encoder_.get(), &param) < 0) {
    reopen_ = true;
    return Status::Ok();
  }
  param_ = param;
  return Status::Ok();
}

Status X264Encoder::Encode(const Picture420& picture, bool forceKey, EncodedPicture* out) {
  Status status = CheckPicture(picture);
  if (!status.ok()) return status;
  if (!encoder_ || reopen_ || picture.width != width_ || picture.height != height_) {
    status = Open(picture.width, picture.height);
    if (!status.ok()) return status;
  }
  x264_picture_t input;
  x264_picture_init(&input);
  // x264 copies either layout into its own NV12 picture, and only reads the planes.
  input.img.i_csp = picture.interleaved ? X264_CSP_NV12 : X264_CSP_I420;
  input.img.i_plane = picture.interleaved ? 2 : 3;
  for (int plane = 0; plane < input.img.i_plane; ++plane) {
    input.img.plane[plane] = const_cast<uint8_t*>(picture.planes[plane]);
    input.img.i_stride[plane] = static_cast<int>(picture.pitches[plane]);
  }
  input.i_type = forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
  input.i_pts = pts_++;

  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  x264_picture_t output;
  const int size = x264_encoder_encode(encoder_.get(), &nals, &nalCount, &input, &output);
  if (size < 0) return Status::LibraryError("x264 failed");
  if (size == 0 || nalCount == 0) return Status::LibraryError("x264 held the picture back");
  // The NAL payloads lie one after another in x264's buffer, valid until its next call, which
  // is our next Encode.
  out->data = nals[0].p_payload;
  out->size = size;
  out->keyFrame = output.b_keyframe != 0;
  return Status::Ok();
}

}  // namespace

std::unique_ptr<VideoEncoder> MakeX264Encoder() { return std::make_unique<X264Encoder>(); }

}  // namespace Zel::Media
