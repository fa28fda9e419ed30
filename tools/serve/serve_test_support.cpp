// Decoding checks and session logs for the server's tests.
#include "tools/serve/serve_test_support.h"

#include <gtest/gtest.h>

#include "outside/zel_media.h"

namespace ZelServe::Testing {

// Helpers with which the tests judge what a session sent: a search of its JSON texts for a status,
// a JPEG decoded to learn its size, and a time text turned into epoch milliseconds.
bool SessionLog::HasStatus(const std::string& status) const {
  for (const Json& text : texts) {
    if (text.is_object() && text.value("type", "") == "status" &&
        text.value("status", "") == status) {
      return true;
    }
  }
  return false;
}

std::optional<std::pair<uint32_t, uint32_t>> DecodedJpegSize(const std::string& jpeg) {
  uint64_t decoder = 0;
  if (VideoDecoder_Create(&decoder) != 0) return std::nullopt;
  SampleHeader header{};
  header.codecType = kCodecJpeg;
  header.headerLength = 64;
  // The sample length counts the 64 header bytes too: a JPEG of 1000 bytes gives 1064.
  header.sampleLength = static_cast<uint32_t>(64 + jpeg.size());
  PictureInfo picture{};
  FrameRef frame{};
  frame.payloadLength = static_cast<uint32_t>(jpeg.size());
  frame.payload = reinterpret_cast<const uint8_t*>(jpeg.data());
  frame.header = &header;
  frame.picture = &picture;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  RenderInfo info{};
  if (VideoDecoder_DecompressImage(decoder, &frame) == 0 &&
      VideoDecoder_GetRenderInfo(decoder, &info) == 0 && info.width > 0) {
    size = std::make_pair(info.width, info.height);
  }
  VideoDecoder_Destroy(decoder);
  return size;
}

// A text that does not parse becomes store time 0, so the result is the negative epoch value of
// 1601.
int64_t EpochOf(const std::string& iso) { return EpochMs(ParseRequestTime(iso).value_or(0)); }

}  // namespace ZelServe::Testing
