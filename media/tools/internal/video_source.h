// Internal to the file tools (FFmpeg types): the video stream of an input that libavformat
// opens (a file, an RTSP or HTTP address), its packets in Annex B form for H.264 and H.265.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "media/av_owners.h"
#include "media/status.h"

namespace Zel::Media {

class VideoSource {
 public:
  // How to open: libavformat options (name, value) and a callback that, returning non-zero,
  // makes a blocked open or read give up (for stalls and stop requests).
  struct OpenSettings {
    std::vector<std::pair<std::string, std::string>> options;
    AVIOInterruptCB interrupt{nullptr, nullptr};
  };

  // `location` is what libavformat opens; `shown` names it in messages (it never carries a
  // password).
  Status Open(const std::string& location, const std::string& shown, const OpenSettings& settings);
  Status Open(const std::string& path) { return Open(path, path, OpenSettings{}); }

  // The next packet of the video stream; kEndOfData at the end.
  Status Next(AVPacket** packet);

  // The stream's parameters in the form its packets come out in (Annex B for H.264/H.265).
  const AVCodecParameters& parameters() const { return bsf_ ? *bsf_->par_out : *stream_->codecpar; }
  // Parameter sets or VOL headers from the container, in the form the packets use.
  std::span<const uint8_t> Configuration() const;
  // The packet's time in milliseconds from the start, or fallback when it has none.
  int64_t Milliseconds(const AVPacket& packet, int64_t fallback);

  AVStream* stream() const { return stream_; }
  uint8_t codecType() const { return codecType_; }
  // Streams other than the chosen video, by kind ("audio", "data", ...), one word each.
  const std::vector<std::string>& ignoredStreams() const { return ignored_; }
  AVRational frameRate() const;
  int64_t FrameMilliseconds(uint64_t index) const;

 private:
  InputFormatPtr format_;
  AVStream* stream_ = nullptr;
  uint8_t codecType_ = 0;
  BsfPtr bsf_;
  bool flushed_ = false;
  PacketPtr packet_;
  int64_t firstTime_ = AV_NOPTS_VALUE;
  std::vector<std::string> ignored_;
  std::string shown_;
};

}  // namespace Zel::Media
