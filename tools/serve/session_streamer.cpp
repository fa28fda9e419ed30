// Making and giving back a session's streamer.
#include "tools/serve/session_streamer.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace ZelServe {

SessionStreamer::SessionStreamer(uint64_t server, int64_t channelId,
                                 IZelMediaStreamerCallback* callback) {
  const int32_t result = CreateZelMediaStreamerObject(&streamer_, server, channelId);
  if (result != S_OK || streamer_ == nullptr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    throw std::runtime_error(std::string("the component could not make a streamer (result ") +
                             code + ")");
  }
  streamer_->SetCallback(callback);
}

SessionStreamer::~SessionStreamer() {
  streamer_->SetPlayMode(Zel::PlayMode::Terminate, 1.0, u"", 0);
  // With no callback the stop inside the release stays silent.
  streamer_->SetCallback(nullptr);
  streamer_->Release();
}

}  // namespace ZelServe
