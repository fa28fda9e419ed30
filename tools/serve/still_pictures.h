// One JPEG picture of a channel for a request: the recorded key frame for a time (the
// component's recorded peek), the exact picture recorded at a time (a one-shot locate through
// a transcoding streamer) or the newest key frame (the live peek). Blocking: runs on the work
// pool, with a streamer of its own that it gives back before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/serve/store_reader.h"

namespace ZelServe {

struct StillRequest {
  enum class Kind { kKeyFrame, kExact, kLive } kind = Kind::kKeyFrame;
  StoreTime at = 0;    // kKeyFrame, kExact
  uint32_t width = 0;  // 0: the recorded size
  uint32_t height = 0;
};

struct StillPicture {
  std::vector<uint8_t> jpeg;
  int64_t sampleId = 0;
  StoreTime time = 0;
};

// Throws HttpError: 404 when there is no such picture, 503 when the component gives none in
// time.
StillPicture TakeStill(uint64_t server, const StoreReader& reader, int64_t channelId,
                       const StillRequest& request);

}  // namespace ZelServe
