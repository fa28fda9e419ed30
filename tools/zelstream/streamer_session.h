// One streamer of the component for one channel of an open store, with the host's callback
// object registered; stopped and released when the session ends.
#pragma once

#include <cstdint>

#include "frame/zel_media_streamer_api.h"
#include "tools/zelstream/picture_client.h"

namespace Zelstream {

// Made and destroyed on the command's thread (never inside a callback, since the release of
// the last reference joins the worker). The client must outlive the session.
class StreamerSession {
 public:
  StreamerSession(uint64_t server, int64_t channelId, PictureClient& client);
  ~StreamerSession();
  StreamerSession(const StreamerSession&) = delete;
  StreamerSession& operator=(const StreamerSession&) = delete;

  Zel::IZelMediaStreamer* operator->() const { return streamer_; }
  Zel::IZelMediaStreamer* get() const { return streamer_; }
  // Stops the worker (the client then receives its closing status codes); idempotent.
  void Stop();

 private:
  Zel::IZelMediaStreamer* streamer_ = nullptr;
  bool stopped_ = false;
};

}  // namespace Zelstream
