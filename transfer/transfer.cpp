// The recording transfer: recorded pictures of a time range, chunk by chunk or time-lapse.
#include "frame/zel_media_streamer.h"

namespace Zel {

uint32_t ZelMediaStreamer::BeginTransfer(const uint64_t*, const uint64_t*, uint32_t, uint32_t,
                                         uint32_t) {
  // Not built yet: the transfer finds nothing.
  return 0;
}

uint8_t ZelMediaStreamer::TransferNext(uint32_t) {
  // Not built yet: no more records.
  return 0;
}

void ZelMediaStreamer::EndTransfer() {
  // Not built yet: a transfer holds nothing to give back.
}

}  // namespace Zel
