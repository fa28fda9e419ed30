// libavcodec picture buffers from calloc: a fresh block's pages come zeroed from the system as
// they are first written, so a decoder's first pictures are not cleared up front. libavcodec
// clears each new buffer itself, which for frame threads happens one thread after the other
// (each thread's set-up waits for the one before) and took about 2 ms a 1080p picture.
#include "media/picture_pool.h"

#include <cstdint>
#include <cstdlib>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
}

namespace Zel::Media {
namespace {

// Plane starts as libavcodec's widest SIMD loads want them (and as its own buffers are).
constexpr std::size_t kAlign = 64;
// libavcodec's own buffers have this much more than the planes' size.
constexpr std::size_t kSlack = 16 + kAlign - 1;

void FreeBlock(void* block, uint8_t* /*data*/) { std::free(block); }

AVBufferRef* NewZeroedBuffer(void* /*opaque*/, std::size_t size) {
  // calloc hands a freshly mapped block out without writing it: the system zeroes each page
  // when the decoder first writes it.
  void* block = std::calloc(1, size + kAlign);
  if (block == nullptr) return nullptr;
  const std::uintptr_t start =
      (reinterpret_cast<std::uintptr_t>(block) + kAlign - 1) & ~(kAlign - 1);
  AVBufferRef* buffer =
      av_buffer_create(reinterpret_cast<uint8_t*>(start), size, &FreeBlock, block, 0);
  if (buffer == nullptr) std::free(block);
  return buffer;
}

}  // namespace

PicturePool::~PicturePool() { Clear(); }

void PicturePool::Clear() {
  // Buffers still in use keep their pool until they come back.
  for (AVBufferPool*& pool : planes_) av_buffer_pool_uninit(&pool);
  format_ = -1;
}

void PicturePool::Attach(AVCodecContext& context) {
  if (context.codec == nullptr || context.codec_type != AVMEDIA_TYPE_VIDEO ||
      (context.codec->capabilities & AV_CODEC_CAP_DR1) == 0) {
    return;
  }
  context.opaque = this;
  context.get_buffer2 = &PicturePool::GetBuffer;
}

int PicturePool::Configure(AVCodecContext* context, const AVFrame& frame) {
  if (format_ == frame.format && width_ == frame.width && height_ == frame.height) return 0;
  Clear();
  int width = frame.width;
  int height = frame.height;
  int strideAlign[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(context, &width, &height, strideAlign);
  const auto format = static_cast<AVPixelFormat>(frame.format);
  // Rows of every plane aligned, the planes' widths kept in their ratio (libavcodec widens
  // the picture until each plane's row is aligned rather than padding rows one by one).
  int linesize[4] = {};
  bool aligned = false;
  while (!aligned) {
    const int result = av_image_fill_linesizes(linesize, format, width);
    if (result < 0) return result;
    width += width & ~(width - 1);
    aligned = true;
    for (int i = 0; i < 4; ++i) {
      aligned = aligned && (strideAlign[i] == 0 || linesize[i] % strideAlign[i] == 0);
    }
  }
  ptrdiff_t rows[4] = {};
  for (int i = 0; i < 4; ++i) rows[i] = linesize[i];
  std::size_t sizes[4] = {};
  const int result = av_image_fill_plane_sizes(sizes, format, height, rows);
  if (result < 0) return result;
  for (std::size_t i = 0; i < 4; ++i) {
    linesize_[i] = linesize[i];
    if (sizes[i] == 0) continue;
    planes_[i] = av_buffer_pool_init2(sizes[i] + kSlack, nullptr, &NewZeroedBuffer, nullptr);
    if (planes_[i] == nullptr) {
      Clear();
      return AVERROR(ENOMEM);
    }
  }
  format_ = frame.format;
  width_ = frame.width;
  height_ = frame.height;
  return 0;
}

int PicturePool::GetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* pool = static_cast<PicturePool*>(context->opaque);
  if (pool == nullptr || context->hw_frames_ctx != nullptr) {
    return avcodec_default_get_buffer2(context, frame, flags);
  }
  std::lock_guard<std::mutex> hold(pool->lock_);
  const int configured = pool->Configure(context, *frame);
  if (configured < 0) return configured;
  for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
    frame->data[i] = nullptr;
    frame->linesize[i] = 0;
  }
  frame->extended_data = frame->data;
  for (std::size_t i = 0; i < 4 && pool->planes_[i] != nullptr; ++i) {
    frame->buf[i] = av_buffer_pool_get(pool->planes_[i]);
    if (frame->buf[i] == nullptr) {
      av_frame_unref(frame);
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = pool->linesize_[i];
  }
  return 0;
}

}  // namespace Zel::Media
