// Decode, draw, encode: the re-encoding of an export.
#include "tools/zelstream/reencoder.h"

#include "outside/zel_media.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/output_options.h"

namespace Zelstream {

Reencoder::Reencoder(uint32_t width, uint32_t height)
    : width_(RoundUpTo16(width)), height_(RoundUpTo16(height)) {
  // NV12 takes a full plane of luma and a half-size plane of chroma: a size of 1920x1088 needs
  // 2088960 + 1044480 = 3133440 bytes. The cast makes the product a size_t before it can wrap in
  // 32 bits.
  buffer_.resize(static_cast<size_t>(width_) * height_ * 3 / 2);
  if (VideoDecoder_Create(&decoder_) != 0 || VideoEncoder_Create(&encoder_, kVideoEncoderDefault)) {
    Fail("the media processor could not make a decoder and an H.264 encoder for --reencode");
  }
  // The second and third plane share one address because NV12 interleaves both chroma components
  // in one plane behind the luma. The decoder draws into this memory on each Convert, so buffer_
  // must keep its size and place from here on.
  uint8_t* const planes[3] = {buffer_.data(),
                              buffer_.data() + static_cast<size_t>(width_) * height_,
                              buffer_.data() + static_cast<size_t>(width_) * height_};
  const uint32_t pitches[3] = {width_, width_, width_};
  if (VideoDecoder_AssignBuffer(decoder_, planes, pitches, height_) != 0 ||
      VideoDecoder_SetOutputSize(decoder_, width_, height_) != 0) {
    Fail("the media processor could not draw at " + std::to_string(width_) + "x" +
         std::to_string(height_));
  }
}

Reencoder::~Reencoder() {
  if (encoder_ != 0) VideoEncoder_Destroy(encoder_);
  if (decoder_ != 0) VideoDecoder_Destroy(decoder_);
}

std::optional<Zel::Media::Sample> Reencoder::Convert(Zel::Media::Sample sample,
                                                     uint64_t timeStamp) {
  const FrameRef frame = sample.Ref();
  if (VideoDecoder_DecompressImage(decoder_, &frame) != 0) return std::nullopt;
  int32_t drawnWidth = 0, drawnHeight = 0;
  VideoDecoder_RenderImage(decoder_, &frame, &drawnWidth, &drawnHeight);
  // Both sizes start at 0, so a render call that leaves them untouched also ends here, before an
  // old picture in buffer_ could be encoded again.
  if (drawnWidth <= 0 || drawnHeight <= 0) return std::nullopt;
  const uint8_t* encoded = nullptr;
  int32_t encodedSize = 0;
  // The first picture, and every recorded key frame, is a key frame of the new stream too.
  uint8_t keyFrame = (first_ || sample.keyFrame()) ? 1 : 0;
  const uint8_t* luma = buffer_.data();
  const uint8_t* chroma = buffer_.data() + static_cast<size_t>(width_) * height_;
  if (VideoEncoder_Encode(encoder_, luma, chroma, width_, height_, width_, &encoded, &encodedSize,
                          &keyFrame) != 0 ||
      encoded == nullptr || encodedSize <= 0) {
    return std::nullopt;
  }
  // Cleared only after a successful encode: if the first picture fails, the next one is still
  // requested as a key frame.
  first_ = false;
  Zel::Media::SampleDescription description;
  description.codecType = kCodecH264;
  description.timeStamp = timeStamp;
  description.width = static_cast<uint16_t>(width_);
  description.height = static_cast<uint16_t>(height_);
  // Read after the encoder had the variable's address, so what it wrote there counts, not the
  // request.
  description.keyFrame = keyFrame != 0;
  return Zel::Media::Sample::Build(
      description, std::span<const uint8_t>(encoded, static_cast<size_t>(encodedSize)));
}

}  // namespace Zelstream
