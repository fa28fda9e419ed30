// Internal to the file tools (FFmpeg types, not for the host): encodes pictures with libavcodec
// into one of the sample codecs, with no B-frames, closed GOPs and parameter sets in every key
// frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/av_owners.h"
#include "media/status.h"
#include "media/sws_scaler.h"

namespace Zel::Media {

struct EncodedPacket {
  std::vector<uint8_t> data;
  int64_t pts = 0;  // in the encoder's time base
  bool key = false;
};

class StreamEncoder {
 public:
  struct Settings {
    uint8_t codecType = 9;
    int width = 0;
    int height = 0;
    AVRational timeBase{1, 25};  // of the frames' pts
    AVRational frameRate{25, 1};
    int keyInterval = 25;      // the longest run between key frames
    uint32_t bitrateKbps = 0;  // 0: a fixed default quality
    int threads = 1;
  };

  static Status Create(const Settings& settings, std::unique_ptr<StreamEncoder>* encoder);
  // The settings of a re-encoding: pictures in milliseconds, key frames where the source had
  // them (forced) and at least every ten seconds.
  static Settings Reencoding(uint8_t codecType, int width, int height, AVRational frameRate,
                             int threads);

  // Encodes one picture of any pixel format at the configured size (converted as needed);
  // forceKey asks for a key frame. Appends what the encoder gives back.
  Status Encode(const AVFrame& frame, bool forceKey, std::vector<EncodedPacket>* out);
  // Drains the encoder at the end of the stream.
  Status Flush(std::vector<EncodedPacket>* out);

 private:
  StreamEncoder() = default;
  Status Receive(std::vector<EncodedPacket>* out);

  CodecContextPtr context_;
  CachedScaler converter_;
  FramePtr converted_;
  PacketPtr packet_;
};

}  // namespace Zel::Media
