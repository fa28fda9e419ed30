// The frame pipeline's entry: every picture on its way to the client, passed through as it came
// or transcoded, and the output size requests it takes at key frames.
#include <cstddef>
#include <string>

#include "outside/zel_media.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/sample_check.h"
#include "platform/debug_output.h"

namespace Zel {
namespace {

// The records handed with every picture: DeliveryInfo 32 bytes; the sample's own records come
// with their checks from outside/.
static_assert(sizeof(DeliveryInfo) == 32);
static_assert(offsetof(DeliveryInfo, width) == 0);
static_assert(offsetof(DeliveryInfo, height) == 4);
static_assert(offsetof(DeliveryInfo, sampleId) == 8);
static_assert(offsetof(DeliveryInfo, keySampleId) == 16);
static_assert(offsetof(DeliveryInfo, flags) == 24);
static_assert(offsetof(DeliveryInfo, playMode) == 28);

constexpr uint32_t kEncoderFlagJpeg = 1;
constexpr uint32_t kEncoderFlagOtherTypes = 2;

// Takes a pending output size request at a key frame of W x H. An output size only ever scales
// down, and only when both dimensions shrink; otherwise the picture keeps its own size.
void TakeOutputSize(FramePipeline& pipeline, uint32_t width, uint32_t height)
    ZEL_REQUIRES(pipeline.deliverLock) {
  Platform::CriticalSectionLock lock(pipeline.outputLock);
  const uint32_t outputWidth = pipeline.outputWidth;
  const uint32_t outputHeight = pipeline.outputHeight;
  const bool scaleDown =
      outputWidth != 0 && outputHeight != 0 && outputWidth < width && outputHeight < height;
  pipeline.transcode = scaleDown;
  if (scaleDown) {
    pipeline.ConfigureOutputBuffer(outputWidth, outputHeight);
  } else {
    pipeline.ConfigureOutputBuffer(width, height);
  }
  pipeline.streamInfo.NoteOutputSizeChange(scaleDown, width, height);
  pipeline.outputChanged = true;
  pipeline.outputSizeRequested.store(false, std::memory_order_relaxed);
  ResetEvent(pipeline.outputSizeEvent.get());
  if (pipeline.renderDemand.load() > 0) pipeline.transcode = true;
}

void PassThrough(FramePipeline& pipeline, const FrameRef& frame,
                 IZelMediaStreamerCallbackEx& receiver) ZEL_REQUIRES(pipeline.deliverLock) {
  pipeline.deliveryInfo.width = frame.picture->width;
  pipeline.deliveryInfo.height = frame.picture->height;
  // Counted before the client's call, so that a client that fails still has its picture
  // counted.
  pipeline.streamInfo.NotePassedThrough(frame.payloadLength);
  receiver.OnFrame(pipeline.channelId, frame.header, frame.picture, frame.payload,
                   frame.payloadLength, &pipeline.deliveryInfo);
}

void ReportDropped(const char* reason) noexcept {
  try {
    std::string text = "ZelMediaStreamer::DeliverFrame: picture dropped: ";
    text += reason;
    text += '\n';
    OutputDebugStringA(text.c_str());
  } catch (...) {
    OutputDebugStringA("ZelMediaStreamer::DeliverFrame: picture dropped\n");
  }
}

}  // namespace

void FramePipeline::DeliverPicture(const FrameRef& frame, const PictureOrigin& origin,
                                   const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver,
                                   uint64_t lentEncoder) {
  FramePipeline& pipeline = *this;
  char reason[160];
  if (frame.header == nullptr || frame.picture == nullptr) {
    SampleIsConsistent(frame, reason, sizeof(reason));
    ReportDropped(reason);
    return;
  }
  Platform::CriticalSectionLock serial(pipeline.deliverLock);
  // Named again below only when the decoder takes the picture.
  pipeline.lastDecodedSampleId = 0;
  receiver->OnSampleArrived(pipeline.channelId, frame.header, frame.picture);
  if (!SampleIsConsistent(frame, reason, sizeof(reason))) {
    ReportDropped(reason);
    return;
  }
  const uint32_t width = frame.picture->width;
  const uint32_t height = frame.picture->height;
  // A pending output size waits for a key frame; differential pictures keep the old way.
  if (frame.picture->differentialType == 0 &&
      pipeline.outputSizeRequested.load(std::memory_order_acquire)) {
    TakeOutputSize(pipeline, width, height);
  }
  const uint32_t flags = pipeline.encoderFlags.load();
  if ((flags & kEncoderFlagJpeg) != 0) pipeline.transcode = true;
  pipeline.ApplyZoom(width, height);
  if (pipeline.renderDemand.load() != 0 && !pipeline.OutputConfigured()) {
    pipeline.ConfigureOutputBuffer(width, height);
  }
  const uint8_t codecType = frame.header->codecType;
  if ((flags & kEncoderFlagOtherTypes) != 0 && codecType != kCodecH265 && codecType != kCodecH264 &&
      !pipeline.transcode) {
    pipeline.transcode = true;
    pipeline.ConfigureOutputBuffer(width, height);
  }
  if (origin.record != nullptr) {
    pipeline.deliveryInfo.sampleId = origin.record->sampleId;
    pipeline.deliveryInfo.keySampleId = origin.record->keySampleId;
    pipeline.deliveryInfo.flags = origin.record->flags;
  }
  pipeline.deliveryInfo.playMode = static_cast<uint32_t>(origin.playMode);
  // Without a decoder or an encoder the picture goes out as it came.
  if (pipeline.transcode && pipeline.OutputConfigured() &&
      pipeline.TranscodeFrame(frame, origin, receiver, lentEncoder)) {
    pipeline.lastDecodedSampleId = origin.sampleId;
    return;
  }
  pipeline.FinishRun();
  PassThrough(pipeline, frame, *receiver.Get());
}

int64_t FramePipeline::LastDecodedSampleId() noexcept {
  Platform::CriticalSectionLock serial(deliverLock);
  return lastDecodedSampleId;
}

void FramePipeline::SignalOutputSizeRequest() noexcept {
  outputSizeRequested.store(true, std::memory_order_release);
  SetEvent(outputSizeEvent.get());
}

void FramePipeline::DeliverFrame(const FrameRef& frame, const PictureOrigin& origin,
                                 Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept {
  // No receiver is a call through an empty counted pointer: reported, nothing done.
  if (receiver.ExpectNotEmpty()) {
    try {
      DeliverPicture(frame, origin, receiver, 0);
    } catch (...) {
      // A failure while handling a picture, the client's included, drops that picture only.
    }
  }
  receiver.Reset();
}

}  // namespace Zel
