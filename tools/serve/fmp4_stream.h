// H.264 pass-through for players of fragmented MP4: recorded pictures in, an init segment and
// then one fragment per picture out, each as the bytes of one message, in buffers of the
// session's payload pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/tools/mp4_writer.h"
#include "tools/serve/session_callback.h"

namespace ZelServe {

class Fmp4Stream {
 public:
  struct Piece {
    bool init = false;  // the init segment, else a fragment
    Zelstream::Payload bytes;
  };

  explicit Fmp4Stream(std::shared_ptr<Zelstream::PayloadPool> payloads);
  // The pieces that `picture` completes, into `pieces` (emptied first): with the first key
  // frame the init segment and its fragment, then one fragment per picture. Pictures before
  // the first key frame give none. Throws std::runtime_error when the picture cannot go into
  // the stream (another codec or size than the stream's).
  void Add(const StreamerEvent& picture, std::vector<Piece>& pieces);
  bool started() const { return started_; }

 private:
  const std::shared_ptr<Zelstream::PayloadPool> payloads_;
  Zelstream::Payload pending_;  // bytes since the last piece; outlives writer_, which may write
                                // as it goes
  Zel::Media::Mp4Writer writer_;
  bool started_ = false;
};

}  // namespace ZelServe
