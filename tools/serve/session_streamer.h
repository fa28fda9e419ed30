// A viewer session's streamer, made through the component's factory with the session's
// callback registered; stopped and released exactly once when it goes.
#pragma once

#include <cstdint>

#include "frame/zel_media_streamer_api.h"

namespace ZelServe {

// Made and destroyed on the session's strand, never inside a callback (the last release joins
// the streamer's worker). The callback object must outlive it.
class SessionStreamer {
 public:
  // Throws std::runtime_error when the component cannot make a streamer.
  SessionStreamer(uint64_t server, int64_t channelId, IZelMediaStreamerCallback* callback);
  ~SessionStreamer();
  SessionStreamer(const SessionStreamer&) = delete;
  SessionStreamer& operator=(const SessionStreamer&) = delete;

  Zel::IZelMediaStreamer* operator->() const { return streamer_; }

 private:
  Zel::IZelMediaStreamer* streamer_ = nullptr;
};

}  // namespace ZelServe
