// A run's JPEG pictures through the run encoder: each drawn picture copied and encoded on the
// encoder's thread while the worker draws the next, then handed on in the run's order.
#include <cstring>
#include <new>
#include <utility>

#include "pipeline/frame_pipeline.h"

namespace Zel {

// The callers move their reference in, so taking it by value costs no extra reference count.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void FramePipeline::EncodeLater(Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver,
                                bool forceKeyFrame) {
  // As EncodeAndDeliver: nothing without an encoder in place or a configured buffer.
  if (encoder == 0 || !renderBuffer || renderBuffer->pitch == 0) return;
  const RenderBuffer& rendered = *renderBuffer;
  std::unique_ptr<RunEncode> picture = runEncoder.NewPicture();
  const auto pitch = static_cast<uint32_t>(rendered.pitch);
  const auto lines = static_cast<uint32_t>(rendered.lines);
  const std::size_t bytes = std::size_t{pitch} * lines * 3 / 2;
  if (picture->capacity < bytes) {
    picture->planes.reset(static_cast<uint8_t*>(::operator new[](bytes, std::align_val_t{32})));
    picture->capacity = bytes;
  }
  std::memcpy(picture->planes.get(), rendered.buffer.get(), bytes);
  picture->pitch = pitch;
  picture->lines = lines;
  picture->width = rendered.renderedWidth > 0 ? static_cast<uint32_t>(rendered.renderedWidth) : 0;
  picture->height =
      rendered.renderedHeight > 0 ? static_cast<uint32_t>(rendered.renderedHeight) : 0;
  picture->header = currentHeader;
  picture->picture = currentPicture;
  picture->info = deliveryInfo;
  picture->receiver = std::move(receiver);
  picture->keyFrame = forceKeyFrame ? 1 : 0;
  picture->status = 0;
  runEncoder.Submit(std::move(picture));
}

void FramePipeline::HandOnEncoded(bool all) {
  while (std::unique_ptr<RunEncode> picture = runEncoder.Take(all)) {
    try {
      const uint8_t* encoded = picture->encoded.empty() ? nullptr : picture->encoded.data();
      DeliverEncoded(picture->status, encoded, static_cast<int32_t>(picture->encoded.size()),
                     picture->keyFrame, picture->width, picture->height, kVideoEncoderJpeg,
                     picture->header, picture->picture, picture->info, picture->receiver);
    } catch (...) {
      // As on the worker's own encoding: a failure drops this picture only.
    }
    runEncoder.Recycle(std::move(picture));
  }
  if (all) runEncoder.Finish();
}

}  // namespace Zel
