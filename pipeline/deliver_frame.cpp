// The frame pipeline's entry: every picture on its way to the client.
#include "frame/zel_media_streamer.h"

namespace Zel {

void ZelMediaStreamer::DeliverFrame(const FrameRef&, int64_t,
                                    Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept {
  // Not built yet: the picture is dropped and the callback reference given back.
  receiver.Reset();
}

}  // namespace Zel
