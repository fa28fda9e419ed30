// What every host callback object keeps of a delivered picture: its header, picture
// description and delivery record copied out of the call (the component's pointers are valid
// only during it), and the interface query that such objects share.
#pragma once

#include <cstdint>

#include "frame/zel_media_streamer_api.h"

namespace Zelstream {

struct DeliveredFields {
  SampleHeader header{};
  PictureInfo picture{};
  Zel::DeliveryInfo info{};

  // Copies what the pointers show; a null pointer leaves its part zero.
  void CopyFrom(const SampleHeader* sampleHeader, const PictureInfo* pictureInfo,
                const Zel::DeliveryInfo* delivery);
  uint64_t time() const { return picture.timeStamp & 0xFFFFFFFFFFFFULL; }  // 48 bits
  bool keyFrame() const { return picture.differentialType == 0; }
};

// QueryInterface of a callback object: IUnknown and the client callback answer `basic`, the
// extended callback `extended` when the object has one (null: not offered). Adds a reference
// through `basic` for what it answers.
HRESULT QueryCallbackInterface(REFIID iid, void** object, IZelMediaStreamerCallback* basic,
                               Zel::IZelMediaStreamerCallbackEx* extended);

}  // namespace Zelstream
