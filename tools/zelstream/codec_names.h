// Names of the sample codec types, as options take them and summaries show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Zelstream {

// "H.264", "H.265", "JPEG", "MPEG-4"; "codec N" for others.
std::string CodecName(uint8_t codecType);
// "h264", "h265", "mjpeg" (or "jpeg"), "mpeg4", for --codec.
std::optional<uint8_t> CodecFromOption(const std::string& name);
// File name extension of one picture of the type: "h264", "h265", "jpg", "m4v", "bin".
std::string PictureExtension(uint8_t codecType);

}  // namespace Zelstream
