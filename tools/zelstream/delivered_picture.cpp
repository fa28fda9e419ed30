// Copying a delivered picture's fixed parts, and the callback objects' interface query.
#include "tools/zelstream/delivered_picture.h"

#include <cstring>

namespace Zelstream {

void DeliveredFields::CopyFrom(const SampleHeader* sampleHeader, const PictureInfo* pictureInfo,
                               const Zel::DeliveryInfo* delivery) {
  if (sampleHeader != nullptr) header = *sampleHeader;
  // The description sits inside the sample's bytes, perhaps unaligned: copied as bytes.
  if (pictureInfo != nullptr) std::memcpy(&picture, pictureInfo, sizeof picture);
  if (delivery != nullptr) info = *delivery;
}

HRESULT QueryCallbackInterface(REFIID iid, void** object, IZelMediaStreamerCallback* basic,
                               Zel::IZelMediaStreamerCallbackEx* extended) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown || iid == IID_IZelMediaStreamerCallback) {
    *object = basic;
  } else if (extended != nullptr && iid == Zel::IID_IZelMediaStreamerCallbackEx) {
    *object = extended;
  } else {
    return E_NOINTERFACE;
  }
  basic->AddRef();
  return S_OK;
}

}  // namespace Zelstream
