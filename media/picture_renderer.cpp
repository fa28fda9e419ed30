// Crops and scales decoded pictures into NV12 buffers with libyuv or libswscale.
#include "media/picture_renderer.h"

#include <algorithm>
#include <cstdint>

#include "media/sws_scaler.h"

namespace Zel::Media {

namespace {

// Draws decoded pictures as 8-bit 4:2:0 through two entry points that share Scale. Render draws
// the zoomed part of a picture into the caller's buffer and needs AssignBuffer and SetOutputSize
// to have succeeded first, in either order. ToNv12 ignores zoom, output size and assigned buffer
// and converts the whole picture into a buffer of the renderer's own. Each setter drops its old
// value before it checks the new one, so a refused call leaves the setting empty. Scale moves the
// plane pointers to the crop, then picks libyuv or libswscale.
int32_t AlignDown(int32_t value, int32_t alignment) { return value / alignment * alignment; }

// The largest shrink (in each direction, in tenths) that libyuv's box filter draws: up to it its
// luma SSIM against a full-precision reference stays at 0.98 or more (1080 -> 352 lines is
// 3.07; a shrink by 4 falls to 0.977).
constexpr int kMostBoxShrinkTenths = 31;

}  // namespace

// Keeps the pointers, not the bytes: the memory stays the caller's and must live as long as Render
// may draw into it. `lines` counts luma rows; chroma has half as many.
Status PictureRenderer::AssignBuffer(uint8_t* const planes[3], const uint32_t pitches[3],
                                     uint32_t lines) {
  target_.reset();
  if (planes == nullptr || pitches == nullptr || planes[0] == nullptr || planes[1] == nullptr) {
    return Status::InvalidArgument("buffer planes missing");
  }
  // A missing third plane, or one equal to the second, means NV12.
  const bool interleaved = planes[2] == nullptr || planes[2] == planes[1];
  if (pitches[0] == 0 || pitches[1] == 0 || (!interleaved && pitches[2] == 0) || lines == 0) {
    return Status::InvalidArgument("buffer pitch or lines zero");
  }
  // Pitches are kept as int for the scaling libraries; a larger value would turn negative.
  constexpr uint32_t kMostPitch = INT32_MAX;
  if (pitches[0] > kMostPitch || pitches[1] > kMostPitch ||
      (!interleaved && pitches[2] > kMostPitch)) {
    return Status::InvalidArgument("buffer pitch too large");
  }
  // Each plane's bytes as [begin, end): none may overlap another.
  const auto overlap = [](const uint8_t* a, size_t aBytes, const uint8_t* b, size_t bBytes) {
    const auto begin = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
    // Planes may touch: 1000 luma bytes from address 0 allow chroma at 1000 but not at 999. The
    // addresses are compared as integers because `<` on pointers into unrelated arrays has no
    // specified result.
    return begin(a) < begin(b) + bBytes && begin(b) < begin(a) + aBytes;
  };
  // Widened before multiplying: 65536 * 65536 would be 0 in 32 bits.
  const size_t lumaBytes = size_t{pitches[0]} * lines;
  const size_t firstChromaBytes = size_t{pitches[1]} * (lines / 2);
  // With one line the chroma has no bytes; counting at least one still refuses a chroma pointer
  // equal to the luma pointer.
  if (overlap(planes[0], lumaBytes, planes[1], std::max<size_t>(firstChromaBytes, 1))) {
    return Status::InvalidArgument("chroma plane overlaps the luma plane");
  }
  if (!interleaved) {
    const size_t secondChromaBytes = std::max<size_t>(size_t{pitches[2]} * (lines / 2), 1);
    if (overlap(planes[0], lumaBytes, planes[2], secondChromaBytes) ||
        overlap(planes[1], firstChromaBytes, planes[2], secondChromaBytes)) {
      return Status::InvalidArgument("chroma planes overlap");
    }
  }
  Target target;
  target.planes[0] = planes[0];
  target.planes[1] = planes[1];
  // NV12 repeats its chroma plane and pitch in the third entry, so Render can check all the
  // pitches the same way for both layouts.
  target.planes[2] = interleaved ? planes[1] : planes[2];
  target.pitches[0] = static_cast<int>(pitches[0]);
  target.pitches[1] = static_cast<int>(pitches[1]);
  target.pitches[2] = interleaved ? target.pitches[1] : static_cast<int>(pitches[2]);
  target.interleaved = interleaved;
  target.lines = lines;
  target_ = target;
  return Status::Ok();
}

// Even sizes make the chroma exactly half in both directions. Whether the size fits the buffer is
// left to Render, as the buffer may be assigned later.
Status PictureRenderer::SetOutputSize(uint32_t width, uint32_t height) {
  outputWidth_ = outputHeight_ = 0;
  if (width == 0 || height == 0 || (width & 1) || (height & 1) || width > 16384 || height > 16384) {
    return Status::InvalidArgument("output size must be even, non-zero and at most 16384");
  }
  outputWidth_ = width;
  outputHeight_ = height;
  return Status::Ok();
}

// The four values are the negated left edge, then top, right and bottom: {-100, 50, 300, 200} is
// the 200x150 area at (100, 50). Null removes the zoom, and so does a refused rectangle, after
// which whole pictures are drawn. Fitting it to the picture waits for SourceRect, because picture
// sizes may change.
Status PictureRenderer::SetZoom(const int32_t* rectangle) {
  zoom_.reset();
  if (rectangle == nullptr) return Status::Ok();
  // The left edge arrives negated; widen before negating so that INT32_MIN cannot overflow.
  const int64_t left = -int64_t{rectangle[0]};
  const PictureRect rect{static_cast<int32_t>(std::clamp<int64_t>(left, INT32_MIN, INT32_MAX)),
                         rectangle[1], rectangle[2], rectangle[3]};
  // Compares the unclamped left edge, so INT32_MIN, which stands for 2147483648, is refused
  // whatever the right edge is.
  if (int64_t{rect.right} <= left || rect.bottom <= rect.top) {
    return Status::InvalidArgument("zoom rectangle is empty or inverted");
  }
  zoom_ = rect;
  return Status::Ok();
}

// The part of this picture to draw, worked out afresh for each one; nullopt when less than 2x2
// pixels remain.
std::optional<PictureRect> PictureRenderer::SourceRect(const AVFrame& picture) const {
  PictureRect full{0, 0, picture.width, picture.height};
  if (!zoom_) return full;
  PictureRect rect;
  rect.left = std::clamp(zoom_->left, 0, picture.width);
  rect.top = std::clamp(zoom_->top, 0, picture.height);
  rect.right = std::clamp(zoom_->right, 0, picture.width);
  rect.bottom = std::clamp(zoom_->bottom, 0, picture.height);
  // Chroma planes are subsampled: start on a chroma sample, end on one or at the picture's edge.
  const AVPixFmtDescriptor* descriptor =
      av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture.format));
  // 4:2:0 has a shift of 1 in both directions, giving 2; an unknown format is treated the same
  // way.
  const int32_t alignX = descriptor ? 1 << descriptor->log2_chroma_w : 2;
  const int32_t alignY = descriptor ? 1 << descriptor->log2_chroma_h : 2;
  // Rounds outwards so that no requested pixel is lost: in 4:2:0, 101..199 becomes 100..200. In a
  // picture 1921 wide, a right edge of 1921 rounds to 1922 and is cut back to 1921.
  rect.left = AlignDown(rect.left, alignX);
  rect.top = AlignDown(rect.top, alignY);
  rect.right = std::min(picture.width, AlignDown(rect.right + alignX - 1, alignX));
  rect.bottom = std::min(picture.height, AlignDown(rect.bottom + alignY - 1, alignY));
  // A zoom wholly outside the picture ends here too, since clamping puts both its edges on the
  // same border.
  if (rect.width() < 2 || rect.height() < 2) return std::nullopt;
  return rect;
}

// `source` must lie inside the picture and start on a chroma sample, or the chroma would shift
// against the luma. Both callers see to that.
Status PictureRenderer::Scale(const AVFrame& picture, const PictureRect& source,
                              const Target& target, int width, int height, CachedScaler* context) {
  bool fullRange = picture.color_range == AVCOL_RANGE_JPEG;
  const AVPixelFormat format = PlainFormat(static_cast<AVPixelFormat>(picture.format), &fullRange);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  // The offsets below need samples at whole byte addresses in ordinary memory, which bit-packed,
  // palette and hardware formats do not offer.
  if (descriptor == nullptr ||
      (descriptor->flags &
       (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) != 0) {
    return Status::Unsupported("picture format cannot be drawn");
  }
  // Offsets of the crop in each plane; components tell which plane they live in and the step.
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  for (int plane = 0; plane < 4; ++plane) {
    planes[plane] = picture.data[plane];
    strides[plane] = picture.linesize[plane];
  }
  bool offsetDone[4] = {};
  for (int c = 0; c < descriptor->nb_components; ++c) {
    const AVComponentDescriptor& component = descriptor->comp[c];
    // Components may share a plane, as U and V do in NV12; moving it once per component would
    // double the offset.
    if (offsetDone[component.plane] || planes[component.plane] == nullptr) continue;
    // With fewer than three components the second is alpha, which has full size, so no chroma
    // shift applies.
    const bool chromaComponent = (c == 1 || c == 2) && descriptor->nb_components >= 3;
    const int shiftX = chromaComponent ? descriptor->log2_chroma_w : 0;
    const int shiftY = chromaComponent ? descriptor->log2_chroma_h : 0;
    // A crop at left 100, top 50 of an NV12 picture moves luma by 50 rows and 100 bytes, and
    // chroma by 25 rows and 50 * 2 bytes.
    planes[component.plane] += ptrdiff_t{source.top >> shiftY} * strides[component.plane] +
                               ptrdiff_t{source.left >> shiftX} * component.step;
    offsetDone[component.plane] = true;
  }

  // Limited-range 8-bit 4:2:0, shrunk by at most kMostBoxShrinkTenths: libyuv's box filter,
  // nearly four times as fast as libswscale's bicubic at 1080p -> 640x352 (bench/media/
  // scale_bench); larger shrinks lose detail with it, and other formats and ranges need
  // libswscale's conversions.
  if (format == AV_PIX_FMT_YUV420P && !fullRange && width <= source.width() &&
      height <= source.height() && source.width() * 10 <= kMostBoxShrinkTenths * width &&
      source.height() * 10 <= kMostBoxShrinkTenths * height) {
    // 1920x1080 to 640x352 comes here, as 19200 <= 19840 and 10800 <= 10912. To 640x320 it goes to
    // libswscale, as 10800 > 9920.
    PlanarView view;
    for (int plane = 0; plane < 3; ++plane) {
      view.planes[plane] = planes[plane];
      view.strides[plane] = strides[plane];
    }
    view.width = source.width();
    view.height = source.height();
    if (target.interleaved) {
      return planeScaler_.Scale(view,
                                Nv12View{target.planes[0], target.pitches[0], target.planes[1],
                                         target.pitches[1], width, height},
                                ScaleFilter::kYuvBox);
    }
    return planeScaler_.Scale(view,
                              I420View{{target.planes[0], target.planes[1], target.planes[2]},
                                       {target.pitches[0], target.pitches[1], target.pitches[2]},
                                       width,
                                       height},
                              ScaleFilter::kYuvBox);
  }

  // libswscale writes planar chroma faster than interleaved: into an NV12 buffer, luma goes
  // straight in and chroma through two scratch planes that are then interleaved.
  SwsContext* scaler = nullptr;
  Status made = context->Get({source.width(), source.height(), format, fullRange},
                             {width, height, AV_PIX_FMT_YUV420P, false}, SWS_BICUBIC, &scaler);
  if (!made.ok()) return made;
  const int chromaWidth = width / 2;
  const int chromaHeight = height / 2;
  uint8_t* destination[4] = {target.planes[0], target.planes[1], target.planes[2], nullptr};
  int destinationStrides[4] = {target.pitches[0], target.pitches[1], target.pitches[2], 0};
  if (target.interleaved) {
    // Rounded up to a multiple of 32: a width of 352 has 176 chroma samples and a pitch of 192.
    const int scratchPitch = (chromaWidth + 31) & ~31;
    scratchU_.resize(size_t(scratchPitch) * chromaHeight);
    scratchV_.resize(scratchU_.size());
    destination[1] = scratchU_.data();
    destination[2] = scratchV_.data();
    destinationStrides[1] = destinationStrides[2] = scratchPitch;
  }
  // The slice starts at row 0 because the plane pointers already stand at the crop. Any result but
  // the full height, negative errors included, is a failure.
  const int rows =
      sws_scale(scaler, planes, strides, 0, source.height(), destination, destinationStrides);
  if (rows != height) return Status::LibraryError("scaling failed");
  if (target.interleaved) {
    InterleaveChroma(destination[1], destination[2], destinationStrides[1], target.planes[1],
                     target.pitches[1], chromaWidth, chromaHeight);
  }
  return Status::Ok();
}

// The sizes stay 0 on every failure, so a caller can tell from them that nothing was drawn in
// full.
Status PictureRenderer::Render(const AVFrame& picture, int32_t* width, int32_t* height) {
  *width = 0;
  *height = 0;
  if (!target_) return Status(StatusCode::kNotReady, "no buffer assigned");
  if (outputWidth_ == 0 || outputHeight_ == 0) {
    return Status(StatusCode::kNotReady, "no output size");
  }
  // An NV12 chroma row holds width samples; a plane's width / 2.
  const uint64_t chromaRow = target_->interleaved ? outputWidth_ : outputWidth_ / 2;
  // Checked for each picture, as buffer and size are set separately. A 640x352 output needs a
  // chroma pitch of 640 in NV12 but 320 in planar form.
  if (outputWidth_ > uint64_t(target_->pitches[0]) || chromaRow > uint64_t(target_->pitches[1]) ||
      chromaRow > uint64_t(target_->pitches[2]) || outputHeight_ > target_->lines) {
    return Status::InvalidArgument("output size exceeds the assigned buffer");
  }
  const std::optional<PictureRect> source = SourceRect(picture);
  if (!source) return Status::InvalidArgument("zoom rectangle lies outside the picture");
  Status status = Scale(picture, *source, *target_, static_cast<int>(outputWidth_),
                        static_cast<int>(outputHeight_), &renderScaler_);
  if (!status.ok()) return status;
  *width = static_cast<int32_t>(outputWidth_);
  *height = static_cast<int32_t>(outputHeight_);
  return Status::Ok();
}

// The planes in `out` point into callbackBuffer_ and last only until the next ToNv12 or the
// renderer's end. On failure `out` is left as it was.
Status PictureRenderer::ToNv12(const AVFrame& picture, ZelDecodedPicture* out) {
  // NV12 needs even sizes; an odd last row or column is left out.
  const int width = picture.width & ~1;
  const int height = picture.height & ~1;
  if (width < 2 || height < 2) return Status::Unsupported("picture too small");
  const int pitch = (width + 31) & ~31;
  // Luma takes pitch * height and chroma half of that: 1920x1080 needs 3110400 bytes. The height
  // is even, so the division is exact.
  callbackBuffer_.resize(size_t(pitch) * height * 3 / 2);
  uint8_t* luma = callbackBuffer_.data();
  uint8_t* chroma = luma + size_t(pitch) * height;
  // Source and output sizes are equal, so Scale only converts format and range here.
  const PictureRect source{0, 0, width, height};
  Target target;
  target.planes[0] = luma;
  target.planes[1] = target.planes[2] = chroma;
  target.pitches[0] = target.pitches[1] = target.pitches[2] = pitch;
  target.interleaved = true;
  target.lines = static_cast<uint32_t>(height);
  // Uses a scaler of its own, apart from the one Render uses for its different sizes.
  Status status = Scale(picture, source, target, width, height, &callbackScaler_);
  if (!status.ok()) return status;
  *out = ZelDecodedPicture{};
  out->luma = luma;
  out->chroma = chroma;
  out->lumaPitch = static_cast<uint32_t>(pitch);
  out->chromaPitch = static_cast<uint32_t>(pitch);
  out->width = static_cast<uint32_t>(width);
  out->height = static_cast<uint32_t>(height);
  return Status::Ok();
}

}  // namespace Zel::Media
