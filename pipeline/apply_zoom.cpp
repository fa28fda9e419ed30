// ApplyZoom: a pending zoom request taken to the decoder, on any picture.
#include "outside/zel_media.h"
#include "pipeline/frame_pipeline.h"

namespace Zel {

void FramePipeline::SignalZoomRequest() noexcept {
  zoomRequested.store(true, std::memory_order_release);
  SetEvent(zoomEvent.get());
}

void FramePipeline::ApplyZoom(uint32_t width, uint32_t height) {
  if (!zoomRequested.load(std::memory_order_acquire)) return;
  Platform::CriticalSectionLock serial(deliverLock);
  Platform::CriticalSectionLock output(outputLock);
  activeZoom = requestedZoom;
  const bool empty = activeZoom.right <= activeZoom.left || activeZoom.bottom <= activeZoom.top;
  if (empty) {
    if (decoder != 0) VideoDecoder_SetZoom(decoder, nullptr);
    streamInfo.NoteZoom(false);
    // Back to the way the output size gives: transcoding while the buffer is configured.
    transcode = renderWidth != 0;
  } else {
    transcode = true;
    streamInfo.NoteZoom(true);
    // The decoder takes the left edge negated.
    const int32_t rectangle[4] = {-activeZoom.left, activeZoom.top, activeZoom.right,
                                  activeZoom.bottom};
    if (decoder != 0) VideoDecoder_SetZoom(decoder, rectangle);
    if (!renderBuffer || renderBuffer->pitch == 0) ConfigureOutputBuffer(width, height);
  }
  zoomRequested.store(false, std::memory_order_relaxed);
  ResetEvent(zoomEvent.get());
}

}  // namespace Zel
