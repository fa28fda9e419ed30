// Stop and SetCallback: giving back what a streamer holds, and registering the client callback.
#include <utility>

#include "frame/callback_holder.h"
#include "frame/slot_failure.h"
#include "frame/zel_media_streamer.h"
#include "outside/zel_dbi.h"
#include "outside/zel_media.h"
#include "platform/debug_output.h"

namespace Zel {

void ZelMediaStreamer::Stop() {
  GuardSlot("Stop", [this] { StopAndGiveBack(); });
}

void ZelMediaStreamer::StopAndGiveBack() {
  // A failure to stop the worker leaves everything else in place.
  StopWorker();
  if (server != 0) ZelServer_Destroy(server);
  {
    // A settings call of another client thread never finds a freed codec, and a picture that
    // a peek or a transfer is delivering on another thread is finished first.
    Platform::CriticalSectionLock delivering(deliverLock);
    Platform::CriticalSectionLock lock(codecLock);
    if (encoder != 0) VideoEncoder_Destroy(encoder);
    if (decoder != 0) VideoDecoder_Destroy(decoder);
    server = 0;
    decoder = 0;
    encoder = 0;
    renderBuffer.reset();
  }
  Orlib::ComPtr<IZelMediaStreamerCallback> released;
  {
    Platform::CriticalSectionLock lock(callbackLock);
    released = std::move(callback);
  }
  released.Reset();
  OutputDebugStringW(u"ZelMediaStreamer.Stop()\n");
}

void ZelMediaStreamer::SetCallback(IZelMediaStreamerCallback* client) {
  GuardSlot("SetCallback", [this, client] {
    Orlib::ComPtr<IZelMediaStreamerCallback> newClient(client);
    // The holder is made first, so that a failure to make it changes nothing.
    Orlib::ComPtr<IZelMediaStreamerCallbackEx> newHolder = MakeCallBackHolder(client);
    {
      // The worker copies both pointers under the same lock; the old ones are released after
      // it, outside, since a release may run the client's code.
      Platform::CriticalSectionLock lock(callbackLock);
      callback.Swap(newClient);
      callbackHolder.Swap(newHolder);
    }
  });
}

Orlib::ComPtr<IZelMediaStreamerCallback> ZelMediaStreamer::CopyCallback() const {
  Platform::CriticalSectionLock lock(callbackLock);
  return callback;
}

Orlib::ComPtr<IZelMediaStreamerCallbackEx> ZelMediaStreamer::CopyCallbackHolder() const {
  Platform::CriticalSectionLock lock(callbackLock);
  return callbackHolder;
}

}  // namespace Zel
