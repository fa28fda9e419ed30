// The settings slots: client record, output size, zoom, bit rate, frame interval, buffer
// level, decompressor callbacks, statistics, encoder flags and live stream parameters. Each
// stores the request under the lock its consumer uses and signals the consumer's event.
#include <cstring>

#include "frame/slot_failure.h"
#include "frame/zel_media_streamer.h"
#include "outside/zel_media.h"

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
  pipeline.SetOutputSize(width, height);
  SetEvent(playControl.wakeEvent.get());
}

void ZelMediaStreamer::SetZoom(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) {
  pipeline.SetZoom(left, top, right, bottom);
}

void ZelMediaStreamer::SetTargetBitrate(uint32_t bitrate) {
  pipeline.SetTargetBitrate(1, bitrate, 0);
}

void ZelMediaStreamer::SetTargetBitrateEx(uint32_t first, uint32_t second) {
  pipeline.SetTargetBitrate(0, second, first);
}

void ZelMediaStreamer::SetFrameInterval(uint32_t interval) {
  pipeline.SetFrameInterval(interval);
  if (playControl.Mode() == PlayMode::Live) SetEvent(playControl.wakeEvent.get());
}

void ZelMediaStreamer::SetBufferLevel(uint32_t, uint32_t, int32_t level) {
  database.SetBufferLevel(level, PresendMinLvl);
}

void ZelMediaStreamer::RegisterDecompressorCallback(uint32_t identifier, IUnknown* object) {
  GuardSlot("RegisterDecompressorCallback", [&] {
    // The client's QueryInterface, and the release of what it gave, run outside our lock.
    Orlib::ComPtr<IZelDecompressorCallback> decompressor = DecompressorCallbackOf(object);
    pipeline.RegisterDecompressorCallback(identifier, decompressor.Get());
  });
}

void ZelMediaStreamer::DeregisterDecompressorCallback(IUnknown* object) {
  GuardSlot("DeregisterDecompressorCallback", [&] {
    Orlib::ComPtr<IZelDecompressorCallback> decompressor = DecompressorCallbackOf(object);
    pipeline.DeregisterDecompressorCallback(decompressor.Get());
  });
}

void ZelMediaStreamer::GetStreamInfo(StreamInfo* info) {
  if (info == nullptr) return;
  const StreamInfo snapshot = pipeline.GetStreamInfo();
  std::memcpy(info, &snapshot, sizeof(snapshot));
}

void ZelMediaStreamer::SetEncoderFlags(uint32_t flags) { pipeline.SetEncoderFlags(flags); }

void ZelMediaStreamer::SetStreamParameter(uint32_t value1, uint32_t value2) {
  live.SetStreamParameter(value1, value2);
}

}  // namespace Zel
