// Codec type names.
#include "tools/zelstream/codec_names.h"

#include "outside/zel_media.h"

namespace Zelstream {

// An unlisted type falls to the default branch, where std::to_string prints the byte as digits, so
// a summary always has something to show.
std::string CodecName(uint8_t codecType) {
  switch (codecType) {
    case kCodecH264:
      return "H.264";
    case kCodecH265:
      return "H.265";
    case kCodecJpeg:
      return "JPEG";
    case kCodecMpeg4Part2:
      return "MPEG-4";
    default:
      return "codec " + std::to_string(codecType);
  }
}

// The match is exact and case-sensitive: "H264" gives no value, and the caller has to handle that.
std::optional<uint8_t> CodecFromOption(const std::string& name) {
  if (name == "h264") return kCodecH264;
  if (name == "h265") return kCodecH265;
  if (name == "mjpeg" || name == "jpeg") return kCodecJpeg;
  if (name == "mpeg4") return kCodecMpeg4Part2;
  return std::nullopt;
}

// Unlisted types share "bin", so their pictures still get a usable extension.
std::string PictureExtension(uint8_t codecType) {
  switch (codecType) {
    case kCodecH264:
      return "h264";
    case kCodecH265:
      return "h265";
    case kCodecJpeg:
      return "jpg";
    case kCodecMpeg4Part2:
      return "m4v";
    default:
      return "bin";
  }
}

}  // namespace Zelstream
