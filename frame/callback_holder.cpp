// The callback holder: passes pictures and status codes on to the client's callback.
#include "frame/callback_holder.h"

namespace Zel {

// Stores the client once and offers no setter, so the forwarding methods below can test and use it
// without a lock.
CallBackHolder::CallBackHolder(IZelMediaStreamerCallback* clientCallback)
    : client(clientCallback) {}

HRESULT CallBackHolder::OnSampleArrived(int64_t, const SampleHeader*, const PictureInfo*) {
  return S_OK;
}

HRESULT CallBackHolder::OnFrame(int64_t channelId, const SampleHeader* header,
                                const PictureInfo* picture, const uint8_t* payload,
                                uint32_t payloadLength, const DeliveryInfo* info) {
  // A missing client still yields S_OK, so the caller cannot tell a dropped picture from a
  // delivered one by the result.
  if (!client.ExpectNotEmpty()) return S_OK;
  return client->OnFrame(channelId, header, picture, payload, payloadLength, info);
}

HRESULT CallBackHolder::OnStatus(uint32_t status) {
  if (!client.ExpectNotEmpty()) return S_OK;
  return client->OnStatus(status);
}

Orlib::ComPtr<IZelMediaStreamerCallbackEx> MakeCallBackHolder(IZelMediaStreamerCallback* client) {
  // The returned pointer keeps the holder alive; dropping the last reference also releases the
  // client.
  return Orlib::ComPtr<IZelMediaStreamerCallbackEx>(Orlib::CreateZeroFilled<HolderObject>(client));
}

}  // namespace Zel
