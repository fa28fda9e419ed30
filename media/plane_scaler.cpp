// The two scalers of 4:2:0 pictures: libyuv's and libswscale's, chroma interleaved by libyuv.
#include "media/plane_scaler.h"

#include <memory>

#include "media/sws_scaler.h"
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

namespace Zel::Media {

// Defined here, so plane_scaler.h needs only a forward declaration and does not include
// sws_scaler.h.
struct PlaneScaler::SwsState {
  CachedScaler scaler;
};

PlaneScaler::PlaneScaler() : sws_(std::make_unique<SwsState>()) {}
// Must stay in this file: the unique_ptr deletes SwsState, which is an incomplete type in the
// header.
PlaneScaler::~PlaneScaler() = default;

// Both source planes share one pitch. The width counts chroma samples, so each output row takes
// twice as many bytes: 320 samples fill 640.
void InterleaveChroma(const uint8_t* u, const uint8_t* v, int sourcePitch, uint8_t* chroma,
                      int chromaPitch, int width, int height) {
  libyuv::MergeUVPlane(u, sourcePitch, v, sourcePitch, chroma, chromaPitch, width, height);
}

Status PlaneScaler::Scale(const PlanarView& source, const I420View& target, ScaleFilter filter) {
  // Only the target has to be even; a 353 x 289 source is accepted. The NV12 overload relies on
  // this check too.
  if (source.width < 2 || source.height < 2 || target.width < 2 || target.height < 2 ||
      (target.width & 1) || (target.height & 1)) {
    return Status::InvalidArgument("sizes to scale between must be at least 2 and even");
  }
  switch (filter) {
    case ScaleFilter::kSwsBicubic:
      return ScaleWithSws(source, target, SWS_BICUBIC);
    case ScaleFilter::kSwsBilinear:
      return ScaleWithSws(source, target, SWS_BILINEAR);
    case ScaleFilter::kSwsArea:
      return ScaleWithSws(source, target, SWS_AREA);
    case ScaleFilter::kYuvBox:
      return ScaleWithYuv(source, target, true);
    case ScaleFilter::kYuvBilinear:
      return ScaleWithYuv(source, target, false);
  }
  // Reached only when the filter holds a value outside the enumerators.
  return Status::InvalidArgument("unknown scale filter");
}

Status PlaneScaler::Scale(const PlanarView& source, const Nv12View& target, ScaleFilter filter) {
  // Luma straight into the buffer; chroma through the scratch planes, then interleaved.
  const int pitch = (target.width / 2 + 31) & ~31;
  // The size check comes later, in the three-plane Scale, so a zero or negative height must give 0
  // here; a negative one converted to size_t would ask for a huge buffer. For a width of 350 the
  // pitch is 175 rounded up to 192.
  const size_t bytes = size_t(pitch) * (target.height > 0 ? target.height / 2 : 0);
  scratchU_.resize(bytes);
  scratchV_.resize(bytes);
  // Built after the resizes, which may move the scratch storage.
  const I420View planar{{target.luma, scratchU_.data(), scratchV_.data()},
                        {target.lumaPitch, pitch, pitch},
                        target.width,
                        target.height};
  Status status = Scale(source, planar, filter);
  // On failure the target's chroma is left untouched.
  if (!status.ok()) return status;
  InterleaveChroma(scratchU_.data(), scratchV_.data(), pitch, target.chroma, target.chromaPitch,
                   target.width / 2, target.height / 2);
  return Status::Ok();
}

Status PlaneScaler::ScaleWithSws(const PlanarView& source, const I420View& target, int flags) {
  SwsContext* scaler = nullptr;
  Status made =
      sws_->scaler.Get({source.width, source.height, AV_PIX_FMT_YUV420P, false},
                       {target.width, target.height, AV_PIX_FMT_YUV420P, false}, flags, &scaler);
  if (!made.ok()) return made;
  // libswscale's arrays have room for four planes; YUV420P uses three, so the last entry is null
  // with a stride of 0.
  uint8_t* destination[4] = {target.planes[0], target.planes[1], target.planes[2], nullptr};
  const int destinationStrides[4] = {target.strides[0], target.strides[1], target.strides[2], 0};
  const uint8_t* planes[4] = {source.planes[0], source.planes[1], source.planes[2], nullptr};
  const int strides[4] = {source.strides[0], source.strides[1], source.strides[2], 0};
  // The whole picture goes in as one slice from row 0, so success means that all target rows come
  // back; a negative error code fails the same comparison.
  const int rows =
      sws_scale(scaler, planes, strides, 0, source.height, destination, destinationStrides);
  if (rows != target.height) return Status::LibraryError("scaling failed");
  return Status::Ok();
}

Status PlaneScaler::ScaleWithYuv(const PlanarView& source, const I420View& target, bool box) {
  // Only luma sizes are passed; libyuv derives the chroma sizes, rounding odd ones up, so a width
  // of 353 has 177 chroma samples.
  const int failed = libyuv::I420Scale(
      source.planes[0], source.strides[0], source.planes[1], source.strides[1], source.planes[2],
      source.strides[2], source.width, source.height, target.planes[0], target.strides[0],
      target.planes[1], target.strides[1], target.planes[2], target.strides[2], target.width,
      target.height, box ? libyuv::kFilterBox : libyuv::kFilterBilinear);
  if (failed != 0) return Status::LibraryError("scaling failed");
  return Status::Ok();
}

}  // namespace Zel::Media
