// The decoding half of a decoder handle: one libavcodec decoder, chosen by the sample's codec
// type, run in low-delay mode, one picture in and one picture out.
#pragma once

#include <cstdint>
#include <vector>

#include "media/av_owners.h"
#include "media/status.h"
#include "outside/zel_media.h"

namespace Zel::Media {

// Not thread-safe: its owner serialises the calls. After a failure the decoder holds no picture
// and refuses differential pictures until the next key frame, so nothing is drawn from damaged
// references.
class VideoDecoder {
 public:
  VideoDecoder();

  // Decodes one sample. An all-zero FrameRef resets the decoder (codec closed, counters zero).
  Status Decompress(const FrameRef& frame);
  void Reset();

  // The last picture that decoded cleanly, or null after a reset or a failure.
  const AVFrame* picture() const { return havePicture_ ? picture_.get() : nullptr; }
  bool lastWasKeyFrame() const { return info_.keyFrame != 0; }
  const RenderInfo& info() const { return info_; }

 private:
  Status Open(uint8_t codecType);
  Status Decode(const FrameRef& frame, bool keyFrame);
  Status Fail(Status status);

  CodecContextPtr context_;
  uint8_t codecType_ = 0;
  bool needKeyFrame_ = true;
  PacketPtr packet_;
  FramePtr received_;
  FramePtr picture_;
  bool havePicture_ = false;
  std::vector<uint8_t> padded_;  // the payload with the zero padding libavcodec reads past it
  RenderInfo info_{};
};

}  // namespace Zel::Media
