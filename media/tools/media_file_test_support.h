// Test helper: writes media files with libavformat the way other programs write them (global
// headers in MP4 and MKV, B-frames, open GOPs, codecs we do not record), for the packer tests.
#pragma once

#include <string>

#include "media/status.h"

namespace Zel::Media::Testing {

struct MediaFileRecipe {
  std::string format = "mp4";  // libavformat muxer: mp4, matroska, h264, hevc, ...
  std::string encoder = "libx264";
  std::string codecParams;  // x264-params or x265-params
  int maxBFrames = 0;
  int width = 160;
  int height = 96;
  int frames = 12;
  int frameRate = 25;
  int keyInterval = 6;
};

Status WriteMediaFile(const std::string& path, const MediaFileRecipe& recipe);

// A fresh path in the temporary folder, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace Zel::Media::Testing
