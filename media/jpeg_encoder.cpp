// JPEG encoding with libjpeg-turbo from 4:2:0 planes (or NV12, its chroma split), the range
// widened to the full range that JPEG decoders expect.
#include "media/jpeg_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/full_range.h"

namespace Zel::Media {
namespace {

// Encode handles each picture on its own: it splits the NV12 input into three planes without
// padding, widening the range by table lookup on the way, then compresses them in one call into a
// buffer kept for the next picture. SetTargetBitrate just stores a rate; the next Encode turns it
// into a quality for that picture's size through JpegQualityForBitrate. The bytes handed out
// belong to the encoder and are overwritten by its next Encode, so a caller copies or sends them
// before that.
constexpr int kDefaultQuality = 80;
constexpr double kAssumedFrameRate = 25.0;

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjPtr = std::unique_ptr<void, TjDeleter>;
struct TjBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TjBufferPtr = std::unique_ptr<unsigned char, TjBufferDeleter>;

// Widens `count` NV12 chroma samples (every second byte) into a row of their own.
void WidenInterleavedRow(const uint8_t* source, uint8_t* target, size_t count) {
  for (size_t x = 0; x < count; ++x) target[x] = WidenChroma(source[2 * x]);
}

class JpegEncoder final : public VideoEncoder {
 public:
  Status Encode(const Picture420& picture, bool forceKey, EncodedPicture* out) override;
  Status SetTargetBitrate(uint32_t mode, uint32_t a, uint32_t b) override;

 private:
  void WidenPlanes(const Picture420& picture);

  TjPtr handle_{tjInitCompress()};
  uint32_t bitrateKbps_ = 0;  // 0: the default quality
  std::vector<uint8_t> y_, u_, v_;
  TjBufferPtr output_;
  // Bytes allocated at output_, 0 while it is null. It grows with the largest picture seen and
  // does not shrink.
  unsigned long outputCapacity_ = 0;
};

// The picture in full range, in three planes of its own (an NV12 picture's chroma split).
void JpegEncoder::WidenPlanes(const Picture420& picture) {
  const uint32_t width = picture.width;
  const uint32_t height = picture.height;
  const uint32_t chromaWidth = width / 2;
  y_.resize(size_t{width} * height);
  u_.resize(size_t{chromaWidth} * (height / 2));
  v_.resize(u_.size());
  for (uint32_t row = 0; row < height; ++row) {
    WidenLumaRow(picture.planes[0] + size_t{row} * picture.pitches[0],
                 y_.data() + size_t{row} * width, width);
  }
  for (uint32_t row = 0; row < height / 2; ++row) {
    const uint8_t* u = picture.planes[1] + size_t{row} * picture.pitches[1];
    const uint8_t* v = picture.planes[2] + size_t{row} * picture.pitches[2];
    uint8_t* targetU = u_.data() + size_t{row} * chromaWidth;
    uint8_t* targetV = v_.data() + size_t{row} * chromaWidth;
    if (picture.interleaved) {
      WidenInterleavedRow(u, targetU, chromaWidth);
      WidenInterleavedRow(v, targetV, chromaWidth);
    } else {
      WidenChromaRow(u, targetU, chromaWidth);
      WidenChromaRow(v, targetV, chromaWidth);
    }
  }
}

Status JpegEncoder::Encode(const Picture420& picture, bool /*forceKey*/, EncodedPicture* out) {
  Status status = CheckPicture(picture);
  if (!status.ok()) return status;
  if (!handle_) return Status::LibraryError("libjpeg-turbo did not start");
  WidenPlanes(picture);
  const int width = static_cast<int>(picture.width);
  const int height = static_cast<int>(picture.height);
  const unsigned long needed = tjBufSize(width, height, TJSAMP_420);
  if (needed == static_cast<unsigned long>(-1)) return Status::InvalidArgument("picture too big");
  if (needed > outputCapacity_) {
    output_.reset(tjAlloc(static_cast<int>(needed)));
    outputCapacity_ = output_ ? needed : 0;
    if (!output_) return Status::LibraryError("out of memory");
  }
  const unsigned char* planes[3] = {y_.data(), u_.data(), v_.data()};
  const int strides[3] = {width, width / 2, width / 2};
  const int quality = bitrateKbps_ == 0
                          ? kDefaultQuality
                          : JpegQualityForBitrate(bitrateKbps_, picture.width, picture.height);
  unsigned char* buffer = output_.get();
  unsigned long size = outputCapacity_;
  // The buffer is big enough for the worst case, so libjpeg-turbo never replaces it.
  if (tjCompressFromYUVPlanes(handle_.get(), planes, width, strides, height, TJSAMP_420, &buffer,
                              &size, quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    return Status::LibraryError(std::string("JPEG encoding failed: ") +
                                tjGetErrorStr2(handle_.get()));
  }
  out->data = buffer;
  out->size = static_cast<int32_t>(size);
  out->keyFrame = true;
  return Status::Ok();
}

Status JpegEncoder::SetTargetBitrate(uint32_t mode, uint32_t a, uint32_t /*b*/) {
  if (mode > 1) return Status::InvalidArgument("bit rate mode must be 0 or 1");
  if (a == 0) return Status::InvalidArgument("average bit rate zero");
  // Each picture stands alone: the peak of mode 0 is the average for a JPEG stream.
  bitrateKbps_ = a;
  return Status::Ok();
}

}  // namespace

// Example: 3000 kbps at 640 x 480 is 120000 bits per picture, or 0.39 bit per pixel. That lies
// between the points 0.25 and 0.8, with t = ln(1.5625) / ln(3.2) = 0.38, so the quality is 20 +
// 0.38 * 40, rounded to 35.
int JpegQualityForBitrate(uint32_t kbps, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return kDefaultQuality;
  // The factors are doubles, so neither the rate in bits nor the pixel count can wrap at 32 bits.
  const double bitsPerPixel = kbps * 1000.0 / kAssumedFrameRate / (double(width) * height);
  // Measured on camera-like pictures: about 0.25 bit per pixel at quality 20, 0.8 at 60,
  // 1.5 at 85, 3 at 95; between those points the quality follows the logarithm.
  static constexpr std::array<std::pair<double, double>, 6> kPoints = {
      {{0.1, 5}, {0.25, 20}, {0.8, 60}, {1.5, 85}, {3.0, 95}, {6.0, 100}}};
  // Rates at or below the first point, zero included, stop here at quality 5, so the logarithm
  // below gets a ratio above 1.
  if (bitsPerPixel <= kPoints.front().first) return static_cast<int>(kPoints.front().second);
  for (size_t i = 1; i < kPoints.size(); ++i) {
    if (bitsPerPixel <= kPoints[i].first) {
      const double t = std::log(bitsPerPixel / kPoints[i - 1].first) /
                       std::log(kPoints[i].first / kPoints[i - 1].first);
      return static_cast<int>(
          std::lround(kPoints[i - 1].second + t * (kPoints[i].second - kPoints[i - 1].second)));
    }
  }
  return 100;
}

std::unique_ptr<VideoEncoder> MakeJpegEncoder() { return std::make_unique<JpegEncoder>(); }

}  // namespace Zel::Media
