// The frame pipeline's entry: every picture on its way to the client, passed through as it came
// or transcoded, and the output size requests it takes at key frames.
#include <cstddef>
#include <string>

#include "frame/zel_media_streamer.h"
#include "outside/zel_media.h"
#include "pipeline/sample_check.h"
#include "pipeline/stream_statistics.h"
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

bool OutputConfigured(const ZelMediaStreamer& streamer) ZEL_REQUIRES(streamer.deliverLock) {
  return streamer.renderBuffer && streamer.renderBuffer->pitch != 0;
}

// Takes a pending output size request at a key frame of W x H. An output size only ever scales
// down, and only when both dimensions shrink; otherwise the picture keeps its own size.
void TakeOutputSize(ZelMediaStreamer& streamer, uint32_t width, uint32_t height)
    ZEL_REQUIRES(streamer.deliverLock) {
  Platform::CriticalSectionLock lock(streamer.outputLock);
  const uint32_t outputWidth = streamer.outputWidth;
  const uint32_t outputHeight = streamer.outputHeight;
  const bool scaleDown =
      outputWidth != 0 && outputHeight != 0 && outputWidth < width && outputHeight < height;
  streamer.transcode = scaleDown;
  if (scaleDown) {
    streamer.ConfigureOutputBuffer(outputWidth, outputHeight);
  } else {
    streamer.ConfigureOutputBuffer(width, height);
  }
  NoteOutputSizeChange(streamer, scaleDown, width, height);
  streamer.outputChanged = true;
  streamer.outputSizeRequested.store(false, std::memory_order_relaxed);
  ResetEvent(streamer.outputSizeEvent.get());
  if (streamer.renderDemand.load() > 0) streamer.transcode = true;
}

void PassThrough(ZelMediaStreamer& streamer, const FrameRef& frame,
                 IZelMediaStreamerCallbackEx& receiver) ZEL_REQUIRES(streamer.deliverLock) {
  streamer.deliveryInfo.width = frame.picture->width;
  streamer.deliveryInfo.height = frame.picture->height;
  // Counted before the client's call, so that a client that fails still has its picture
  // counted.
  NotePassedThrough(streamer, frame.payloadLength);
  receiver.OnFrame(streamer.channelId, frame.header, frame.picture, frame.payload,
                   frame.payloadLength, &streamer.deliveryInfo);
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

// DeliverFrame's steps for one picture; may throw (the client's callbacks among others).
void DeliverPicture(ZelMediaStreamer& streamer, const FrameRef& frame, int64_t sampleId,
                    const Orlib::ComPtr<IZelMediaStreamerCallbackEx>& receiver) {
  char reason[160];
  if (frame.header == nullptr || frame.picture == nullptr) {
    SampleIsConsistent(frame, reason, sizeof(reason));
    ReportDropped(reason);
    return;
  }
  Platform::CriticalSectionLock serial(streamer.deliverLock);
  receiver->OnSampleArrived(streamer.channelId, frame.header, frame.picture);
  if (!SampleIsConsistent(frame, reason, sizeof(reason))) {
    ReportDropped(reason);
    return;
  }
  const uint32_t width = frame.picture->width;
  const uint32_t height = frame.picture->height;
  // A pending output size waits for a key frame; differential pictures keep the old way.
  if (frame.picture->differentialType == 0 &&
      streamer.outputSizeRequested.load(std::memory_order_acquire)) {
    TakeOutputSize(streamer, width, height);
  }
  const uint32_t flags = streamer.encoderFlags.load();
  if ((flags & kEncoderFlagJpeg) != 0) streamer.transcode = true;
  streamer.ApplyZoom(width, height);
  if (streamer.renderDemand.load() != 0 && !OutputConfigured(streamer)) {
    streamer.ConfigureOutputBuffer(width, height);
  }
  const uint8_t codecType = frame.header->codecType;
  if ((flags & kEncoderFlagOtherTypes) != 0 && codecType != kCodecH265 && codecType != kCodecH264 &&
      !streamer.transcode) {
    streamer.transcode = true;
    streamer.ConfigureOutputBuffer(width, height);
  }
  streamer.deliveryInfo.playMode = static_cast<uint32_t>(streamer.playMode.load());
  // Without a decoder or an encoder the picture goes out as it came.
  if (streamer.transcode && OutputConfigured(streamer) &&
      streamer.TranscodeFrame(frame, sampleId, receiver)) {
    return;
  }
  PassThrough(streamer, frame, *receiver.Get());
}

}  // namespace

void ZelMediaStreamer::SignalOutputSizeRequest() noexcept {
  outputSizeRequested.store(true, std::memory_order_release);
  SetEvent(outputSizeEvent.get());
}

void ZelMediaStreamer::DeliverFrame(const FrameRef& frame, int64_t sampleId,
                                    Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept {
  // No receiver is a call through an empty counted pointer: reported, nothing done.
  if (receiver.ExpectNotEmpty()) {
    try {
      DeliverPicture(*this, frame, sampleId, receiver);
    } catch (...) {
      // A failure while handling a picture, the client's included, drops that picture only.
    }
  }
  receiver.Reset();
}

}  // namespace Zel
