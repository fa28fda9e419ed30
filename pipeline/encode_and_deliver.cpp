// EncodeAndDeliver: the rendered picture encoded and handed to the client under a rewritten
// header; and the re-show of the last rendered picture for the database playback.
#include <cstdio>

#include "outside/zel_media.h"
#include "pipeline/frame_pipeline.h"
#include "platform/debug_output.h"

namespace Zel {
namespace {

uint32_t RenderedSize(int64_t size) { return size > 0 ? static_cast<uint32_t>(size) : 0; }

// Said once for a run of failed encodes, so that a stream that cannot be encoded does not fill
// the debugger output.
void ReportEncoderFailure(FramePipeline& pipeline, int32_t status, uint32_t width, uint32_t height)
    ZEL_REQUIRES(pipeline.codecLock) {
  if (pipeline.encoderFailing) return;
  pipeline.encoderFailing = true;
  char text[200];
  std::snprintf(text, sizeof(text),
                "ZelMediaStreamer: the encoder failed (status %d) on a %u x %u picture; pictures "
                "are dropped until it succeeds\n",
                status, width, height);
  OutputDebugStringA(text);
}

}  // namespace

// The callers move their reference in, so taking it by value costs no extra reference count.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void FramePipeline::EncodeAndDeliver(Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver,
                                     bool forceKeyFrame, uint64_t lentEncoder) {
  Platform::CriticalSectionLock serial(deliverLock);
  Platform::CriticalSectionLock codec(codecLock);
  // A run's pictures still being encoded come first.
  if (runEncoder.pending()) HandOnEncoded(true);
  // A JPEG encoder lent for one picture encodes it; the playback's encoder stays as it is.
  const uint64_t coder = lentEncoder != 0 ? lentEncoder : encoder;
  const uint32_t coderKind = lentEncoder != 0 ? kVideoEncoderJpeg : encoderKind;
  if (coder == 0 || !renderBuffer || renderBuffer->pitch == 0) return;
  const RenderBuffer& rendered = *renderBuffer;
  const uint32_t width = RenderedSize(rendered.renderedWidth);
  const uint32_t height = RenderedSize(rendered.renderedHeight);
  // The planes as the decoder drew them: the encoders take three planes without a conversion.
  const PlaneLayout planes = PlanesOf(rendered.buffer.get(), static_cast<uint32_t>(rendered.pitch),
                                      static_cast<uint32_t>(rendered.lines));
  const uint8_t* const source[3] = {planes.planes[0], planes.planes[1], planes.planes[2]};
  uint8_t keyFrame = forceKeyFrame ? 1 : 0;
  const uint8_t* encoded = nullptr;
  int32_t encodedSize = 0;
  const int32_t status = VideoEncoder_EncodePlanes(coder, source, planes.pitches, width, height,
                                                   &encoded, &encodedSize, &keyFrame);
  DeliverEncoded(status, encoded, encodedSize, keyFrame, width, height, coderKind, currentHeader,
                 currentPicture, deliveryInfo, receiver);
}

void FramePipeline::DeliverEncoded(int32_t status, const uint8_t* encoded, int32_t encodedSize,
                                   uint8_t keyFrame, uint32_t width, uint32_t height,
                                   uint32_t coderKind, SampleHeader& header, PictureInfo& picture,
                                   const DeliveryInfo& info,
                                   const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver) {
  const bool delivered = status == 0 && encoded != nullptr && encodedSize > 0;
  // The attempt counts whatever came of it, and before the client's call.
  streamInfo.NoteEncodeAttempt(encodedSize > 0 ? static_cast<uint64_t>(encodedSize) : 0, width,
                               height);
  if (!delivered) {
    ReportEncoderFailure(*this, status, width, height);
    return;
  }
  encoderFailing = false;
  header.sampleLength = header.headerLength + static_cast<uint32_t>(encodedSize);
  // The label says what the encoder in place produced, whatever the flags say now.
  header.codecType = coderKind == kVideoEncoderJpeg ? kCodecJpeg : kCodecH264;
  picture.width = static_cast<uint16_t>(width);
  picture.height = static_cast<uint16_t>(height);
  picture.differentialType = keyFrame != 0 ? 0 : 1;
  if (receiver.ExpectNotEmpty()) {
    receiver->OnFrame(channelId, &header, &picture, encoded, static_cast<uint32_t>(encodedSize),
                      &info);
  }
}

void FramePipeline::ShowRenderedAgain(Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver,
                                      int32_t playMode) noexcept {
  try {
    Platform::CriticalSectionLock serial(deliverLock);
    if (!renderBuffer || renderBuffer->pitch == 0 || renderBuffer->frame.header == nullptr) return;
    RenderBuffer& rendered = *renderBuffer;
    ApplyZoom(rendered.pictureCopy.width, rendered.pictureCopy.height);
    {
      Platform::CriticalSectionLock codec(codecLock);
      if (decoder == 0) return;
      int32_t width = 0;
      int32_t height = 0;
      VideoDecoder_RenderImage(decoder, &rendered.frame, &width, &height);
      rendered.renderedWidth = width;
      rendered.renderedHeight = height;
      // The header handed out is the re-shown picture's, not that of a later decoded one.
      currentHeader = rendered.headerCopy;
      currentPicture = rendered.pictureCopy;
    }
    deliveryInfo.playMode = static_cast<uint32_t>(playMode);
    EncodeAndDeliver(std::move(receiver), true, 0);
  } catch (...) {
    // As in DeliverFrame: the picture is dropped.
  }
}

int64_t FramePipeline::LastRenderedSampleId() noexcept {
  Platform::CriticalSectionLock serial(deliverLock);
  return renderBuffer ? renderBuffer->sampleId : 0;
}

}  // namespace Zel
