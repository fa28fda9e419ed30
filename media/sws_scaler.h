// Makes libswscale scalers that know both ranges from the start, for the decoder's renderer and
// the file tools.
#pragma once

#include "media/av_owners.h"
#include "media/status.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace Zel::Media {

// The deprecated full-range formats of the JPEG codecs, as their plain format and a range.
inline AVPixelFormat PlainFormat(AVPixelFormat format, bool* fullRange) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      *fullRange = true;
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      *fullRange = true;
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      *fullRange = true;
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      *fullRange = true;
      return AV_PIX_FMT_YUV440P;
    default:
      return format;
  }
}

struct ScalerSide {
  int width = 0;
  int height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;  // a plain format; the range goes in fullRange
  bool fullRange = false;
  bool operator==(const ScalerSide&) const = default;
};

// The ranges must be known when the scaler is made: one made for equal ranges takes a copying
// path that ignores a later range change. The colour matrix is kept as it is.
inline Status MakeScaler(const ScalerSide& source, const ScalerSide& target, int flags,
                         SwsPtr* scaler) {
  SwsPtr made(sws_alloc_context());
  if (!made) return Status::LibraryError("out of memory");
  SwsContext* context = made.get();
  av_opt_set_int(context, "srcw", source.width, 0);
  av_opt_set_int(context, "srch", source.height, 0);
  av_opt_set_int(context, "src_format", source.format, 0);
  av_opt_set_int(context, "src_range", source.fullRange ? 1 : 0, 0);
  av_opt_set_int(context, "dstw", target.width, 0);
  av_opt_set_int(context, "dsth", target.height, 0);
  av_opt_set_int(context, "dst_format", target.format, 0);
  av_opt_set_int(context, "dst_range", target.fullRange ? 1 : 0, 0);
  av_opt_set_int(context, "sws_flags", flags, 0);
  if (sws_init_context(context, nullptr, nullptr) < 0) {
    return Status::Unsupported("cannot scale this picture");
  }
  *scaler = std::move(made);
  return Status::Ok();
}

// A scaler kept for as long as the pictures it is given look alike.
class CachedScaler {
 public:
  Status Get(const ScalerSide& source, const ScalerSide& target, int flags, SwsContext** scaler) {
    if (!scaler_ || !(source_ == source) || !(target_ == target) || flags_ != flags) {
      scaler_.reset();
      Status made = MakeScaler(source, target, flags, &scaler_);
      if (!made.ok()) return made;
      source_ = source;
      target_ = target;
      flags_ = flags;
    }
    *scaler = scaler_.get();
    return Status::Ok();
  }

 private:
  SwsPtr scaler_;
  ScalerSide source_;
  ScalerSide target_;
  int flags_ = 0;
};

}  // namespace Zel::Media
