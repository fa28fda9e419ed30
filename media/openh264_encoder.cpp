// H.264 encoding with libopenh264, for builds without libx264: real-time camera mode, one
// thread, no frame skipping, key frames on request.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/h264_encoder.h"
#include <wels/codec_api.h>

namespace Zel::Media {
namespace {

// Encode drives the work: it checks the picture, opens a library encoder when one is needed, hands
// over the planes and joins the resulting NAL units into one buffer. SetTargetBitrate only stores
// the rates while no encoder exists and Open reads them later; on a running encoder it passes them
// on at once or sets reopen_ for the next Encode. Nothing here locks, so calls on one object must
// not overlap.
constexpr float kAssumedFrameRate = 25.0f;
constexpr unsigned kKeyInterval = 50;
// Constant quality until a bit rate is set: about what x264's default quality spends.
constexpr double kDefaultBitsPerPixel = 0.1;

// Also runs on an encoder that InitializeExt refused, because Open owns it from its creation.
struct EncoderDeleter {
  void operator()(ISVCEncoder* encoder) const {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};
using EncoderPtr = std::unique_ptr<ISVCEncoder, EncoderDeleter>;

// The library encoder is made by the first Encode, since only a picture tells the size.
class OpenH264Encoder final : public VideoEncoder {
 public:
  Status Encode(const Picture420& picture, bool forceKey, EncodedPicture* out) override;
  Status SetTargetBitrate(uint32_t mode, uint32_t a, uint32_t b) override;

 private:
  Status Open(uint32_t width, uint32_t height);

  EncoderPtr encoder_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t averageKbps_ = 0;  // 0: constant quality
  // Set in mode 0 only; 0 leaves the peak unspecified.
  uint32_t peakKbps_ = 0;
  // Makes the next Encode rebuild the encoder even at an unchanged size; cleared only when Open
  // succeeds.
  bool reopen_ = false;
  // Milliseconds; runs on across rebuilds.
  int64_t time_ = 0;
  std::vector<uint8_t> u_, v_;
  std::vector<uint8_t> output_;
};

Status OpenH264Encoder::Open(uint32_t width, uint32_t height) {
  // The old encoder goes first, so any failure below leaves encoder_ null and the next Encode
  // tries again.
  encoder_.reset();
  ISVCEncoder* made = nullptr;
  if (WelsCreateSVCEncoder(&made) != 0 || made == nullptr) {
    return Status::LibraryError("openh264 did not start");
  }
  EncoderPtr encoder(made);
  SEncParamExt param;
  encoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = static_cast<int>(width);
  param.iPicHeight = static_cast<int>(height);
  param.fMaxFrameRate = kAssumedFrameRate;
  // In bit/s: 640x352 gives 0.1 * 225280 * 25 = 563200.
  const int defaultBitrate =
      static_cast<int>(kDefaultBitsPerPixel * width * height * kAssumedFrameRate);
  param.iRCMode = averageKbps_ == 0 ? RC_QUALITY_MODE : RC_BITRATE_MODE;
  param.iTargetBitrate = averageKbps_ == 0 ? defaultBitrate : static_cast<int>(averageKbps_ * 1000);
  // A peak below the average is raised to it: average 2000 and peak 1500 kbit/s give a maximum of
  // 2000000 bit/s.
  param.iMaxBitrate = peakKbps_ == 0 ? UNSPECIFIED_BIT_RATE
                                     : static_cast<int>(std::max(peakKbps_, averageKbps_) * 1000);
  // Each call must yield a picture; Encode reports a skipped one as an error.
  param.bEnableFrameSkip = false;
  param.uiIntraPeriod = kKeyInterval;
  param.eSpsPpsIdStrategy = CONSTANT_ID;
  param.iMultipleThreadIdc = 1;
  param.iSpatialLayerNum = 1;
  param.iTemporalLayerNum = 1;
  // The single layer is the whole picture, so it repeats the size and rates set above.
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = param.iPicWidth;
  layer.iVideoHeight = param.iPicHeight;
  layer.fFrameRate = kAssumedFrameRate;
  layer.iSpatialBitrate = param.iTargetBitrate;
  layer.iMaxSpatialBitrate = param.iMaxBitrate;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  int logLevel = WELS_LOG_ERROR;
  // Set before InitializeExt so that its messages are limited to errors too.
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &logLevel);
  if (encoder->InitializeExt(&param) != 0) return Status::LibraryError("openh264 refused");
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  // Stored only after success, so width_ and height_ describe the encoder that is running.
  encoder_ = std::move(encoder);
  width_ = width;
  height_ = height;
  reopen_ = false;
  return Status::Ok();
}

// Takes kbit/s: `a` is the average and `b` the peak, which mode 1 ignores. A rebuild that this
// call asks for can fail only later, in Encode.
Status OpenH264Encoder::SetTargetBitrate(uint32_t mode, uint32_t a, uint32_t b) {
  if (mode > 1) return Status::InvalidArgument("bit rate mode must be 0 or 1");
  if (a == 0) return Status::InvalidArgument("average bit rate zero");
  const bool wasQuality = averageKbps_ == 0;
  averageKbps_ = a;
  peakKbps_ = mode == 0 ? b : 0;
  if (!encoder_) return Status::Ok();
  // Leaving constant quality rebuilds the encoder; a new rate is taken while running.
  if (wasQuality) {
    reopen_ = true;
    return Status::Ok();
  }
  SBitrateInfo average{SPATIAL_LAYER_ALL, static_cast<int>(averageKbps_ * 1000)};
  SBitrateInfo peak{SPATIAL_LAYER_ALL,
                    peakKbps_ == 0 ? UNSPECIFIED_BIT_RATE
                                   : static_cast<int>(std::max(peakKbps_, averageKbps_) * 1000)};
  // If either rate is refused, Open sets both afresh, at the price of a key frame.
  if (encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &peak) != 0 ||
      encoder_->SetOption(ENCODER_OPTION_BITRATE, &average) != 0) {
    reopen_ = true;
  }
  return Status::Ok();
}

// Writes `out` only on success.
Status OpenH264Encoder::Encode(const Picture420& picture, bool forceKey, EncodedPicture* out) {
  Status status = CheckPicture(picture);
  if (!status.ok()) return status;
  if (!encoder_ || reopen_ || picture.width != width_ || picture.height != height_) {
    status = Open(picture.width, picture.height);
    if (!status.ok()) return status;
    forceKey = true;
  }
  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = static_cast<int>(picture.width);
  source.iPicHeight = static_cast<int>(picture.height);
  // openh264 only reads the planes. It reads planar chroma only, and both chroma planes with
  // the same pitch (a Cr pitch of its own spoils the pictures after the first): NV12's chroma
  // is split, and planes of two pitches copied, into planes of its own.
  for (int plane = 0; plane < 3; ++plane) {
    source.pData[plane] = const_cast<uint8_t*>(picture.planes[plane]);
    source.iStride[plane] = static_cast<int>(picture.pitches[plane]);
  }
  if (picture.interleaved || picture.pitches[1] != picture.pitches[2]) {
    const uint32_t chromaWidth = picture.width / 2;
    const uint32_t chromaHeight = picture.height / 2;
    // u and v each start at their own first sample, so one step serves both components.
    const size_t step = picture.chromaStep();
    u_.resize(size_t{chromaWidth} * chromaHeight);
    v_.resize(u_.size());
    for (uint32_t row = 0; row < chromaHeight; ++row) {
      const uint8_t* u = picture.planes[1] + size_t{row} * picture.pitches[1];
      const uint8_t* v = picture.planes[2] + size_t{row} * picture.pitches[2];
      for (uint32_t x = 0; x < chromaWidth; ++x) {
        u_[size_t{row} * chromaWidth + x] = u[step * x];
        v_[size_t{row} * chromaWidth + x] = v[step * x];
      }
    }
    source.pData[1] = u_.data();
    source.pData[2] = v_.data();
    // The copies have no padding, so the pitch is the chroma width and equal for both planes.
    source.iStride[1] = source.iStride[2] = static_cast<int>(chromaWidth);
  }
  source.uiTimeStamp = time_;
  // Pictures are stamped 40 ms apart, whatever their real spacing.
  time_ += static_cast<int64_t>(1000 / kAssumedFrameRate);
  if (forceKey) encoder_->ForceIntraFrame(true);
  SFrameBSInfo info{};
  if (encoder_->EncodeFrame(&source, &info) != cmResultSuccess) {
    return Status::LibraryError("openh264 failed");
  }
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
    return Status::LibraryError("openh264 skipped the picture");
  }
  output_.clear();
  for (int i = 0; i < info.iLayerNum; ++i) {
    // A layer's NAL units lie one after another in pBsBuf, so lengths of 20 and 8 mean 28 bytes to
    // copy. Layers are joined in the order given, which keeps parameter sets ahead of the slices
    // that need them.
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      size += static_cast<size_t>(layer.pNalLengthInByte[n]);
    output_.insert(output_.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  if (output_.empty()) return Status::LibraryError("openh264 gave no bytes");
  // Points into output_, so the bytes last only until the next Encode or the encoder's end.
  out->data = output_.data();
  out->size = static_cast<int32_t>(output_.size());
  // Only an IDR picture counts; decoding can start there without earlier pictures.
  out->keyFrame = info.eFrameType == videoFrameTypeIDR;
  return Status::Ok();
}

}  // namespace

std::unique_ptr<VideoEncoder> MakeOpenH264Encoder() { return std::make_unique<OpenH264Encoder>(); }

}  // namespace Zel::Media
