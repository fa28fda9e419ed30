// The settings slots: client record, output size, zoom, bit rate, frame interval, buffer
// level, decompressor callbacks, statistics, encoder flags and live stream parameters. Each
// stores the request under the lock its consumer uses and signals the consumer's event.
#include <cstring>

#include "frame/mutex_lock.h"
#include "frame/slot_failure.h"
#include "frame/zel_media_streamer.h"
#include "outside/zel_media.h"
#include "platform/debug_output.h"

namespace Zel {
namespace {

// The decompressor callback interface of an object, or null.
Orlib::ComPtr<IZelDecompressorCallback> DecompressorCallbackOf(IUnknown* object) {
  IZelDecompressorCallback* found = nullptr;
  if (object != nullptr && object->QueryInterface(IID_IZelDecompressorCallback,
                                                  reinterpret_cast<void**>(&found)) != S_OK) {
    found = nullptr;
  }
  return Orlib::ComPtr<IZelDecompressorCallback>::Attach(found);
}

}  // namespace

void ZelMediaStreamer::SetClientData(const ClientData* data) {
  if (data != nullptr) std::memcpy(&clientData, data, sizeof(clientData));
}

void ZelMediaStreamer::GetClientData(ClientData* data) {
  if (data != nullptr) std::memcpy(data, &clientData, sizeof(clientData));
}

void ZelMediaStreamer::SetOutputSize(uint32_t width, uint32_t height) {
  {
    Platform::CriticalSectionLock lock(outputLock);
    outputWidth = width;
    outputHeight = height;
    SignalOutputSizeRequest();
  }
  SetEvent(wakeEvent.get());
}

void ZelMediaStreamer::SetZoom(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) {
  Platform::CriticalSectionLock lock(outputLock);
  requestedZoom = ZoomRect{left, top, right, bottom};
  SignalZoomRequest();
}

void ZelMediaStreamer::SetTargetBitrate(uint32_t bitrate) {
  Platform::CriticalSectionLock lock(codecLock);
  if (encoder != 0) VideoEncoder_SetTargetBitrate(encoder, 1, bitrate, 0);
}

void ZelMediaStreamer::SetTargetBitrateEx(uint32_t first, uint32_t second) {
  Platform::CriticalSectionLock lock(codecLock);
  if (encoder != 0) VideoEncoder_SetTargetBitrate(encoder, 0, second, first);
}

void ZelMediaStreamer::SetFrameInterval(uint32_t interval) {
  Platform::CriticalSectionLock lock(codecLock);
  frameInterval.store(interval);
  if (playMode.load() == PlayMode::Live) SetEvent(wakeEvent.get());
}

void ZelMediaStreamer::SetBufferLevel(uint32_t, uint32_t, int32_t level) {
  // The level is stored before flowState is read, and the database playback sets FlowHeld
  // before it reads the level again: one of the two always sees the other, so a drained
  // buffer is never missed.
  clientBufferLevel.store(level);
  if (level >= PresendMinLvl) return;
  // Only a fetch that is still held is resumed, and only once: the playback may already have
  // resumed it itself (clearing the word) after seeing this level.
  uint32_t state = flowState.load();
  while ((state & FlowHeld) != 0 && (state & FlowResume) == 0) {
    if (flowState.compare_exchange_weak(state, state | FlowResume)) {
      SetEvent(flowEvent.get());
      return;
    }
  }
}

void ZelMediaStreamer::RegisterDecompressorCallback(uint32_t identifier, IUnknown* object) {
  GuardSlot("RegisterDecompressorCallback", [&] {
    // The client's QueryInterface, and the release of what it gave, run outside our lock.
    Orlib::ComPtr<IZelDecompressorCallback> decompressor = DecompressorCallbackOf(object);
    Platform::CriticalSectionLock lock(outputLock);
    renderDemand.fetch_add(1);
    if (decoder != 0) {
      VideoDecoder_RegisterDecompressorCallback(decoder, identifier, decompressor.Get());
    }
    SignalOutputSizeRequest();
  });
}

void ZelMediaStreamer::DeregisterDecompressorCallback(IUnknown* object) {
  GuardSlot("DeregisterDecompressorCallback", [&] {
    Orlib::ComPtr<IZelDecompressorCallback> decompressor = DecompressorCallbackOf(object);
    Platform::CriticalSectionLock lock(outputLock);
    if (decoder != 0) VideoDecoder_DeregisterDecompressorCallback(decoder, decompressor.Get());
    renderDemand.fetch_sub(1);
    SignalOutputSizeRequest();
  });
}

void ZelMediaStreamer::GetStreamInfo(StreamInfo* info) {
  if (info == nullptr) return;
  const StreamInfo snapshot = streamInfo.Snapshot();
  std::memcpy(info, &snapshot, sizeof(snapshot));
}

void ZelMediaStreamer::SetEncoderFlags(uint32_t flags) {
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
}

void ZelMediaStreamer::SetStreamParameter(uint32_t value1, uint32_t value2) {
  MutexLock lock(streamParamMutex.get());
  streamParams = StreamParameters{24, value1, value2, 0, 1, 1, 0, 0};
  streamParamPending.exchange(true);
}

}  // namespace Zel
