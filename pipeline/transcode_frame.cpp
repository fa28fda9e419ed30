// TranscodeFrame: decode every picture, render and encode the due ones; and the transcoding
// state a jump of the playback resets.
#include <utility>

#include "outside/zel_media.h"
#include "pipeline/frame_interval.h"
#include "pipeline/frame_pipeline.h"

namespace Zel {
namespace {

// Draws the decoded picture into the output buffer and remembers it as the last rendered one.
void RenderPicture(FramePipeline& pipeline, const FrameRef& frame, int64_t sampleId)
    ZEL_REQUIRES(pipeline.deliverLock, pipeline.codecLock) {
  int32_t width = 0;
  int32_t height = 0;
  VideoDecoder_RenderImage(pipeline.decoder, &frame, &width, &height);
  RenderBuffer& rendered = *pipeline.renderBuffer;
  rendered.sampleId = sampleId;
  rendered.renderedWidth = width;
  rendered.renderedHeight = height;
  rendered.headerCopy = *frame.header;
  rendered.pictureCopy = *frame.picture;
  rendered.frame = FrameRef{0, 0, nullptr, &rendered.headerCopy, &rendered.pictureCopy};
}

}  // namespace

bool FramePipeline::TranscodeFrame(const FrameRef& frame, const PictureOrigin& origin,
                                   Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver,
                                   uint64_t lentEncoder) {
  Platform::CriticalSectionLock serial(deliverLock);
  // Held for the whole picture, the client's OnFrame included, so that no bit rate, frame
  // interval or encoder changes in the middle of it.
  Platform::CriticalSectionLock codec(codecLock);
  if (decoder == 0 || (encoder == 0 && lentEncoder == 0) || !renderBuffer) return false;
  currentHeader = *frame.header;
  currentPicture = *frame.picture;
  const uint64_t time = currentPicture.timeStamp;
  const bool due = IsDue(time, lastDeliveredTime, frameInterval.load());
  // Every picture is decoded, due or not, so that differential pictures keep decoding.
  VideoDecoder_DecompressImage(decoder, &frame);
  RenderInfo info{};
  VideoDecoder_GetRenderInfo(decoder, &info);
  deliveryInfo.width = info.width;
  deliveryInfo.height = info.height;
  // The lead-in of a jump (from a key frame up to the target) is decoded, neither drawn nor
  // encoded, whatever asks for every picture drawn: only the target, the first picture shown,
  // is drawn. The decompressor callbacks have each picture from the decoding.
  if (!origin.decodeOnly && (due || renderDemand.load() != 0)) {
    RenderPicture(*this, frame, origin.sampleId);
  }
  if (origin.decodeOnly || !due) return true;
  streamInfo.NoteTranscoding();
  // Settled before the client is called, so that a client that fails leaves the spacing and
  // the key-frame request as a successful delivery does.
  const bool forceKeyFrame = std::exchange(outputChanged, false);
  lastDeliveredTime = time;
  EncodeAndDeliver(std::move(receiver), forceKeyFrame, lentEncoder);
  return true;
}

void FramePipeline::RestartEncoding(bool dueAtOnce) noexcept {
  Platform::CriticalSectionLock serial(deliverLock);
  outputChanged = true;
  if (dueAtOnce) lastDeliveredTime = 0;
}

void FramePipeline::ResetDecoder() noexcept {
  Platform::CriticalSectionLock serial(deliverLock);
  Platform::CriticalSectionLock coding(codecLock);
  if (decoder == 0) return;
  // An all-zero reference resets the decoder; its result does not matter.
  const FrameRef none{};
  VideoDecoder_DecompressImage(decoder, &none);
}

}  // namespace Zel
