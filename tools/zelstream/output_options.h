// How the component is asked to produce pictures: passed through as recorded, or transcoded
// (decoded, rendered at a smaller size or a zoom rectangle, and encoded again as JPEG or
// H.264 at a bit rate), and how often.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame/zel_media_streamer_api.h"
#include "tools/zelstream/option_values.h"
#include "tools/zelstream/summary.h"
#include "tools/zelstream/undecoded.h"

namespace CLI {
class App;
}

namespace Zelstream {

// The rounding the component applies to rendered sizes: up to a multiple of 16.
inline uint32_t RoundUpTo16(uint32_t value) { return (value + 15) / 16 * 16; }

class OutputOptions {
 public:
  // Adds --size, --zoom, --jpeg, --bitrate and --frame-interval.
  void Configure(CLI::App& app);
  // Reads the texts the parser kept; called once parsing is done.
  void Resolve();
  // Hands the requests to a streamer before it plays.
  void Apply(Zel::IZelMediaStreamer* streamer) const;
  // Whether any of them asks for transcoding.
  bool transcodes() const { return size_ || zoom_ || jpeg_ || bitrate_; }
  bool jpeg() const { return jpeg_; }
  // How the component picks the pictures it delivers.
  DeliveryRule deliveryRule() const { return {transcodes(), frameInterval_.value_or(40)}; }
  // The size pictures of `width` x `height` are delivered at: the requested size rounded up
  // to multiples of 16 when it is smaller in both directions, else the picture's own (whose
  // rendering is rounded up as well when it is transcoded).
  PictureSize DeliveredSize(uint32_t width, uint32_t height) const;
  // "passed through", or "JPEG at 640x368 (640x360 rounded up to multiples of 16)".
  void Describe(uint32_t width, uint32_t height, Summary& summary) const;

 private:
  std::string sizeText_, zoomText_;
  std::optional<PictureSize> size_;
  std::optional<ZoomRectangle> zoom_;
  bool jpeg_ = false;
  std::optional<uint32_t> bitrate_;
  std::optional<uint32_t> frameInterval_;
};

}  // namespace Zelstream
