// Turns a media file (H.264, H.265, MJPEG or MPEG-4 Part 2 video in MP4, MKV or a raw stream)
// into samples for the recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "media/status.h"
#include "media/tools/sample.h"

namespace Zel::Media {

struct PackOptions {
  uint64_t startTime = 0;  // time stamp of the file's first picture, UTC ms since 1601
  int threads = 1;         // decoder and encoder threads when re-encoding; 0: the codecs choose
};

// What packing found and did.
struct PackReport {
  uint8_t codecType = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint64_t pictures = 0;  // samples handed on
  uint64_t keyFrames = 0;
  bool reencoded = false;  // the file had B-frames or open GOPs
  std::string note;        // says why it was re-encoded, empty otherwise
};

// Recordings hold no B-frames and only closed GOPs, so that each picture decodes as it arrives
// and each key frame decodes alone. A file that keeps to that is copied picture by picture
// (H.264/H.265 as Annex B with the parameter sets in every key frame, MPEG-4 with its VOL
// header in every key frame); any other file is decoded and re-encoded with the same codec,
// key frames where the file had them, and the report says so.
class SamplePacker {
 public:
  explicit SamplePacker(PackOptions options) : options_(options) {}

  // Hands each sample to sink in order; a sink failure stops packing and is returned.
  Status PackFile(const std::string& path, const std::function<Status(Sample&&)>& sink,
                  PackReport* report);

 private:
  PackOptions options_;
};

}  // namespace Zel::Media
