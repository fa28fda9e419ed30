// The recorded key-frame peek: the key frame for a time, for a callback given with the call.
#include "frame/zel_media_streamer.h"

namespace Zel {

void ZelMediaStreamer::PeekRecordedIFrame(const uint64_t*, IZelMediaStreamerCallbackEx*, uint32_t) {
  // Not built yet: nothing is delivered.
}

}  // namespace Zel
