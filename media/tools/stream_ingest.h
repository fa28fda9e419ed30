// Ingest from a camera through libavformat (RTSP, MJPEG over HTTP, or any input it opens):
// the video stream's pictures as samples stamped with the recording machine's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/status.h"
#include "media/tools/sample.h"

namespace Zel::Media {

enum class RtspTransport { kTcp, kUdp };
// What to do with a camera whose pictures have B-frames (they decode out of order).
enum class BFramePolicy { kReencode, kRefuse };

struct IngestOptions {
  std::string location;  // what libavformat opens, credentials included where there are any
  std::string shown;     // the same source as messages name it: never with a password
  RtspTransport transport = RtspTransport::kTcp;
  BFramePolicy bFrames = BFramePolicy::kReencode;
  std::chrono::milliseconds openLimit{10000};   // connecting and reading the stream's description
  std::chrono::milliseconds stallLimit{10000};  // the longest wait for the next picture
  // The arrival clock, UTC milliseconds since 1601; empty: the machine's clock.
  std::function<uint64_t()> clock;
  uint64_t notBefore = 0;  // stamps come after this (the channel's newest sample)
  int threads = 1;         // decoder and encoder threads when re-encoding
};

// What the open stream is.
struct IngestInfo {
  uint8_t codecType = 0;  // 9 H.264, 8 H.265, 6 JPEG, 3 MPEG-4 Part 2
  uint16_t width = 0;
  uint16_t height = 0;
  bool reencoded = false;  // B-frames: decoded and re-encoded without them
  std::string note;        // ignored streams, re-encoding: to be said once; empty otherwise
};

// One connection to one source. Open once, then Next until it fails; a new connection is a new
// StreamIngest. The first sample handed out is a key frame, every sample's time stamp is the
// arrival time, strictly above the one before (and above notBefore), whatever the camera's own
// clock says. Open and Next run on one thread; Stop may be called from any thread.
class StreamIngest {
 public:
  explicit StreamIngest(IngestOptions options);
  ~StreamIngest();
  StreamIngest(const StreamIngest&) = delete;
  StreamIngest& operator=(const StreamIngest&) = delete;

  // Connects and reads the stream's description: a dead address, a refused login, a source
  // without video, a codec samples cannot carry, B-frames under kRefuse each fail with a text
  // that says so.
  Status Open();
  const IngestInfo& info() const { return info_; }

  // The next picture. kEndOfData when the source ended its stream or Stop was called; kIoError
  // for a drop or a stall longer than stallLimit. `change`, when not null, receives a text when
  // this sample (a key frame) starts pictures of another size or kind, empty otherwise.
  Status Next(Sample* sample, std::string* change);

  // Makes a blocked Open or Next return soon with kEndOfData.
  void Stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }

 private:
  class Impl;
  IngestOptions options_;
  IngestInfo info_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<Impl> impl_;
};

// The machine's clock as a sample time: UTC milliseconds since 1601.
uint64_t MachineClockNow();

}  // namespace Zel::Media
