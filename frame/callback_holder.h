// The adapter through which pictures and status codes reach the client's callback object.
#pragma once

#include "foundation/Utils/ComPointerUtils.h"
#include "frame/zel_media_streamer_api.h"

namespace Zel {

// Adapts the client's IZelMediaStreamerCallback to IZelMediaStreamerCallbackEx, the interface
// the frame pipeline calls. Its client is fixed for its life (null when none was registered);
// SetCallback makes a new holder for each registration. Wrapped as HolderObject.
class CallBackHolder : public IZelMediaStreamerCallbackEx {
 public:
  // Takes a reference of its own on client (when not null).
  explicit CallBackHolder(IZelMediaStreamerCallback* client);
  CallBackHolder(const CallBackHolder&) = delete;
  CallBackHolder& operator=(const CallBackHolder&) = delete;

  // Does nothing.
  HRESULT OnSampleArrived(int64_t channelId, const SampleHeader* header,
                          const PictureInfo* picture) override;
  // Pass the call on to the client; without one report "current != 0" and drop it.
  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const DeliveryInfo* info) override;
  HRESULT OnStatus(uint32_t status) override;

  Orlib::ComPtr<IZelMediaStreamerCallback> client;  // the client's callback, or null

 protected:
  // Releases client (emptied first).
  ~CallBackHolder() = default;
};

// The holder as a reference-counted COM object.
using HolderObject = Orlib::ComWrapper<CallBackHolder, IZelMediaStreamerCallbackEx>;

// A new holder for client, set up as the factory sets up a streamer, holding one reference.
Orlib::ComPtr<IZelMediaStreamerCallbackEx> MakeCallBackHolder(IZelMediaStreamerCallback* client);

}  // namespace Zel

template <>
inline constexpr const IID& Orlib::InterfaceIdOf<Zel::IZelMediaStreamerCallbackEx> =
    Zel::IID_IZelMediaStreamerCallbackEx;
