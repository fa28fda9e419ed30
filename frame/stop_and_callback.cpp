// Stop and SetCallback: giving back what a streamer holds, and registering the client callback.
#include <utility>

#include "frame/callback_holder.h"
#include "frame/slot_failure.h"
#include "frame/zel_media_streamer.h"
#include "outside/zel_dbi.h"
#include "platform/debug_output.h"

namespace Zel {

void ZelMediaStreamer::Stop() {
  GuardSlot("Stop", [this] { StopAndGiveBack(); });
}

void ZelMediaStreamer::StopAndGiveBack() {
  // A failure to stop the worker leaves everything else in place.
  StopWorker();
  uint64_t released = 0;
  {
    // A peek on another thread holds a reference of its own for its call: the handle stays
    // valid under it until that reference goes too.
    Platform::CriticalSectionLock lock(serverLock);
    released = std::exchange(server, 0);
  }
  if (released != 0) ZelServer_Destroy(released);
  pipeline.GiveBack();
  playControl.ReleaseCallback();
  OutputDebugStringW(u"ZelMediaStreamer.Stop()\n");
}

uint64_t ZelMediaStreamer::AddServerReference() noexcept {
  Platform::CriticalSectionLock lock(serverLock);
  if (server == 0 || ZelServer_AddRef(server) == 0) return 0;
  return server;
}

void ZelMediaStreamer::SetCallback(IZelMediaStreamerCallback* client) {
  GuardSlot("SetCallback", [this, client] {
    Orlib::ComPtr<IZelMediaStreamerCallback> newClient(client);
    // The holder is made first, so that a failure to make it changes nothing.
    Orlib::ComPtr<IZelMediaStreamerCallbackEx> newHolder = MakeCallBackHolder(client);
    playControl.SetCallbacks(std::move(newClient), std::move(newHolder));
  });
}

}  // namespace Zel
