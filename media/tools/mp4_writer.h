// Writes samples into an MP4 file by stream copy, for exports: no picture is decoded. Or, as
// fragmented MP4, into a sink as it goes: for streaming an export and for players that take
// fragments (an init segment, then one fragment per Flush).
#pragma once

#include <functional>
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

  // Receives the bytes of a fragmented file as they are written; false stops the writer (the
  // write in progress fails).
  using Sink = std::function<bool(std::span<const uint8_t>)>;

  // Creates or truncates the file; nothing is written until the first key frame.
  Status Open(const std::string& path);
  // A fragmented file into `sink`: the init segment (ftyp, moov) reaches the sink within the
  // first Write, each fragment (moof, mdat) within Flush or Close.
  Status OpenFragmented(Sink sink);
  // Fragmented: ends the fragment of the samples written since the last one.
  Status Flush();
  Status Write(const Sample& sample);
  // Writes the index; the file is complete only after it.
  Status Close();

  uint64_t written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Zel::Media
