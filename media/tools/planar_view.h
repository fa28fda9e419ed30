// A drawn test-pattern picture as the view the 4:2:0 scalers read.
#pragma once

#include "media/plane_scaler.h"
#include "media/tools/test_pattern.h"

namespace Zel::Media {

inline PlanarView ViewOf(const PlanarPicture& picture) {
  PlanarView view;
  view.planes[0] = picture.y.data();
  view.planes[1] = picture.u.data();
  view.planes[2] = picture.v.data();
  view.strides[0] = static_cast<int>(picture.width);
  view.strides[1] = view.strides[2] = static_cast<int>(picture.chromaWidth());
  view.width = static_cast<int>(picture.width);
  view.height = static_cast<int>(picture.height);
  return view;
}

}  // namespace Zel::Media
