// The live key-frame peek: one current live key frame for a callback given with the call.
#include "frame/zel_media_streamer.h"

namespace Zel {

int32_t ZelMediaStreamer::PeekLiveIFrame(const uint8_t*, IZelMediaStreamerCallbackEx*, uint32_t) {
  // Not built yet: no picture could be fetched.
  return 0;
}

}  // namespace Zel
