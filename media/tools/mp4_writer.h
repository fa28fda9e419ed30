// Writes samples into an MP4 file by stream copy, for exports: no picture is decoded.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "media/status.h"
#include "media/tools/sample.h"

namespace Zel::Media {

// One video track. The first sample written must be a key frame; later samples must carry the
// same codec type and size (an MP4 track cannot switch). Picture times come from the samples'
// time stamps, relative to the first, in milliseconds. Not thread-safe.
class Mp4Writer {
 public:
  Mp4Writer();
  ~Mp4Writer();  // closes the file as Close does, when it is still open
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Creates or truncates the file; nothing is written until the first key frame.
  Status Open(const std::string& path);
  Status Write(const Sample& sample);
  // Writes the index; the file is complete only after it.
  Status Close();

  uint64_t written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Zel::Media
