// Making, stopping and releasing a streamer through the component's factory.
#include "tools/zelstream/streamer_session.h"

#include <cstdio>
#include <string>

#include "tools/zelstream/command_error.h"

namespace Zelstream {

StreamerSession::StreamerSession(uint64_t server, int64_t channelId, PictureClient& client) {
  const int32_t result = CreateZelMediaStreamerObject(&streamer_, server, channelId);
  if (result != S_OK || streamer_ == nullptr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    Fail(std::string("the component could not make a streamer (result ") + code + ")");
  }
  streamer_->SetCallback(client.callback());
}

StreamerSession::~StreamerSession() {
  Stop();
  // The release stops the worker once more; with no callback that second stop stays silent.
  streamer_->SetCallback(nullptr);
  streamer_->Release();
}

void StreamerSession::Stop() {
  if (stopped_) return;
  stopped_ = true;
  streamer_->SetPlayMode(Zel::PlayMode::Terminate, 1.0, u"", 0);
}

}  // namespace Zelstream
