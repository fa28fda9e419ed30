// Database playback of the streamer's channel, run by the worker in every database mode.
#include "frame/zel_media_streamer.h"

namespace Zel {

void ZelMediaStreamer::PlayDatabase() {
  // Not built yet: returns at once, and the worker rests before it asks again.
}

}  // namespace Zel
