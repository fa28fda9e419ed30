// libavcodec's frame-threaded decoding of a run of pictures from a key frame: each picture
// comes out some packets after it went in, in order; a drain gets the rest out.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "media/av_owners.h"
#include "media/picture_pool.h"
#include "media/status.h"

namespace Zel::Media {

// Not thread-safe: its owner serialises the calls. The decoder's own threads live from Open to
// Close (or the object's end).
class FrameThreadDecoder {
 public:
  // One picture out of the decoder: a clean picture (status ok), a damaged one (its pts known),
  // or a failure of a packet the decoder does not name (pts unknown).
  struct Result {
    Status status;
    bool ptsKnown = false;
    int64_t pts = 0;
    FramePtr picture;  // set when status is ok
  };

  FrameThreadDecoder();

  // Whether the codec of codecType decodes on frame threads.
  static bool Threads(uint8_t codecType);
  // A decoder for codecType on frame threads (the core count, at most 8), ready for a key
  // frame; one already open for that type is flushed instead.
  Status Open(uint8_t codecType);
  bool open() const { return context_ != nullptr; }
  uint8_t codecType() const { return codecType_; }
  void Close();

  // Sends one payload (padded as libavcodec needs it) and collects what came out.
  void Send(const uint8_t* padded, uint32_t length, int64_t pts, bool keyFrame,
            std::deque<Result>& results);
  // Gets every picture still inside out, then flushes: the decoder then holds no reference
  // and takes a key frame next.
  void Drain(std::deque<Result>& results);

 private:
  void Collect(std::deque<Result>& results, bool toTheEnd);

  // The pool outlives the context that draws from it.
  std::unique_ptr<PicturePool> pool_;
  CodecContextPtr context_;
  uint8_t codecType_ = 0;
  PacketPtr packet_;
};

}  // namespace Zel::Media
