// The frame pipeline's making and giving back, and the settings that client threads change.
#include "pipeline/frame_pipeline.h"

#include "outside/zel_media.h"
#include "platform/debug_output.h"

namespace Zel {

FramePipeline::FramePipeline(int64_t channel) : channelId(channel) {
  VideoDecoder_Create(&decoder);
  VideoEncoder_Create(&encoder, kVideoEncoderDefault);
  try {
    renderBuffer = std::make_unique<RenderBuffer>();
  } catch (...) {
    if (encoder != 0) VideoEncoder_Destroy(encoder);
    if (decoder != 0) VideoDecoder_Destroy(decoder);
    throw;
  }
}

FramePipeline::~FramePipeline() { GiveBack(); }

void FramePipeline::GiveBack() noexcept {
  // A settings call of another client thread never finds a freed codec, and a picture that a
  // peek or a transfer is delivering on another thread is finished first.
  Platform::CriticalSectionLock delivering(deliverLock);
  Platform::CriticalSectionLock lock(codecLock);
  runPictures.clear();
  runEncoder.Release();
  if (encoder != 0) VideoEncoder_Destroy(encoder);
  if (decoder != 0) VideoDecoder_Destroy(decoder);
  decoder = 0;
  encoder = 0;
  renderBuffer.reset();
}

void FramePipeline::SetOutputSize(uint32_t width, uint32_t height) {
  Platform::CriticalSectionLock lock(outputLock);
  outputWidth = width;
  outputHeight = height;
  SignalOutputSizeRequest();
}

void FramePipeline::SetZoom(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) {
  Platform::CriticalSectionLock lock(outputLock);
  requestedZoom = ZoomRect{left, top, right, bottom};
  SignalZoomRequest();
}

void FramePipeline::SetTargetBitrate(int32_t mode, uint32_t first, uint32_t second) {
  Platform::CriticalSectionLock lock(codecLock);
  if (encoder != 0) VideoEncoder_SetTargetBitrate(encoder, mode, first, second);
  runEncoder.SetTargetBitrate(static_cast<uint32_t>(mode), first, second);
}

void FramePipeline::SetFrameInterval(uint32_t interval) {
  Platform::CriticalSectionLock lock(codecLock);
  frameInterval.store(interval);
}

void FramePipeline::RegisterDecompressorCallback(uint32_t identifier,
                                                 IZelDecompressorCallback* callback) {
  Platform::CriticalSectionLock lock(outputLock);
  renderDemand.fetch_add(1);
  if (decoder != 0) VideoDecoder_RegisterDecompressorCallback(decoder, identifier, callback);
  SignalOutputSizeRequest();
}

void FramePipeline::DeregisterDecompressorCallback(IZelDecompressorCallback* callback) {
  Platform::CriticalSectionLock lock(outputLock);
  if (decoder != 0) VideoDecoder_DeregisterDecompressorCallback(decoder, callback);
  renderDemand.fetch_sub(1);
  SignalOutputSizeRequest();
}

void FramePipeline::SetEncoderFlags(uint32_t flags) {
  Platform::CriticalSectionLock lock(codecLock);
  encoderFlags.store(flags);
  if ((flags & 1) == 0) return;
  renderDemand.fetch_add(1);
  // The JPEG encoder is made before the old one goes, so that a failure keeps a working
  // encoder in place instead of none.
  uint64_t jpeg = 0;
  if (VideoEncoder_Create(&jpeg, kVideoEncoderJpeg) != 0 || jpeg == 0) {
    if (jpeg != 0) VideoEncoder_Destroy(jpeg);
    OutputDebugStringA("ZelMediaStreamer::SetEncoderFlags: the JPEG encoder could not be made\n");
    return;
  }
  if (encoder != 0) VideoEncoder_Destroy(encoder);
  encoder = jpeg;
  encoderKind = kVideoEncoderJpeg;
  runEncoder.ForgetSettings();
}

}  // namespace Zel
