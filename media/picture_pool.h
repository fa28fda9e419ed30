// Picture buffers for a libavcodec decoder from memory that the system clears as it is first
// written, instead of libavcodec clearing every new buffer before the decoder draws into it.
#pragma once

#include <array>
#include <mutex>

#include "media/av_owners.h"

namespace Zel::Media {

// A decoder's own picture buffers. Attach before avcodec_open2; the pool must outlive the
// context (pictures taken out of it may outlive both: their buffers go back to memory when
// the last one is unreferenced). Codecs that do not draw into caller-given buffers keep
// libavcodec's own.
class PicturePool {
 public:
  PicturePool() = default;
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;
  ~PicturePool();

  void Attach(AVCodecContext& context);

 private:
  static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags);
  // Sizes the plane pools for the frame's format and size as libavcodec's own would.
  int Configure(AVCodecContext* context, const AVFrame& frame);
  void Clear();

  // Frame threads ask for buffers at the same time.
  std::mutex lock_;
  int format_ = -1;
  int width_ = 0;
  int height_ = 0;
  std::array<int, 4> linesize_{};
  std::array<AVBufferPool*, 4> planes_{};
};

}  // namespace Zel::Media
