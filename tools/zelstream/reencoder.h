// Pictures decoded, drawn at one size and encoded again as H.264, for an export into one file
// whatever the recording's codecs and sizes (export --reencode WxH); through the media
// processor's decoder, renderer and encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media/tools/sample.h"

namespace Zelstream {

class Reencoder {
 public:
  // Draws at `width` x `height` rounded up to multiples of 16, as the renderer draws. Fails
  // with a CommandError when the decoder or the encoder cannot be made.
  Reencoder(uint32_t width, uint32_t height);
  ~Reencoder();
  Reencoder(const Reencoder&) = delete;
  Reencoder& operator=(const Reencoder&) = delete;

  // The picture re-encoded, with the time stamp `timeStamp`; nothing when it could not be
  // decoded, drawn or encoded (the next key frame starts afresh).
  std::optional<Zel::Media::Sample> Convert(Zel::Media::Sample sample, uint64_t timeStamp);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  uint32_t width_, height_;
  uint64_t decoder_ = 0;
  uint64_t encoder_ = 0;
  std::vector<uint8_t> buffer_;  // NV12, width_ x height_
  bool first_ = true;
};

}  // namespace Zelstream
