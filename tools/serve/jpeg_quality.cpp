// The inverse of the JPEG encoder's bit-rate-to-quality mapping (bits per pixel at measured
// qualities, the logarithm between them).
#include "tools/serve/jpeg_quality.h"

#include <array>
#include <cmath>
#include <utility>

namespace ZelServe {

uint32_t JpegBitrateForQuality(uint32_t quality, uint32_t width, uint32_t height) {
  if (quality == 80 || width == 0 || height == 0) return 0;
  // (bits per pixel, quality), as the encoder measures them.
  static constexpr std::array<std::pair<double, double>, 6> kPoints = {
      {{0.1, 5}, {0.25, 20}, {0.8, 60}, {1.5, 85}, {3.0, 95}, {6.0, 100}}};
  const double wanted = quality;
  double bitsPerPixel = kPoints.front().first;
  if (wanted >= kPoints.back().second) {
    bitsPerPixel = kPoints.back().first;
  } else {
    for (size_t i = 1; i < kPoints.size(); ++i) {
      if (wanted <= kPoints[i].second) {
        const double t =
            wanted <= kPoints[i - 1].second
                ? 0
                : (wanted - kPoints[i - 1].second) / (kPoints[i].second - kPoints[i - 1].second);
        bitsPerPixel = kPoints[i - 1].first * std::pow(kPoints[i].first / kPoints[i - 1].first, t);
        break;
      }
    }
  }
  const double kbps = bitsPerPixel * width * height * 25.0 / 1000.0;
  return static_cast<uint32_t>(std::max(1.0, std::ceil(kbps)));
}

}  // namespace ZelServe
