// Frame-threaded decoding with libavcodec: packets in, pictures out in order, a drain at the end.
#include "media/frame_thread_decoder.h"

#include <algorithm>
#include <thread>

namespace Zel::Media {
namespace {

// One thread per core, at most 8: each picture waits for the rows of its reference that it
// reads, and at 1080p more threads than 8 only wait longer (measured: a 250-picture catch-up
// took 180-200 ms at 8 threads, 210-420 ms at 15).
constexpr unsigned kMostThreads = 8;

int ThreadCount() {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  return static_cast<int>(std::min(cores, kMostThreads));
}

bool IsDamaged(const AVFrame& frame) {
  return frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

}  // namespace

FrameThreadDecoder::FrameThreadDecoder() : packet_(av_packet_alloc()) {}

bool FrameThreadDecoder::Threads(uint8_t codecType) {
  const AVCodecID id = CodecIdOfType(codecType);
  if (id == AV_CODEC_ID_NONE) return false;
  const AVCodec* codec = avcodec_find_decoder(id);
  return codec != nullptr && (codec->capabilities & AV_CODEC_CAP_FRAME_THREADS) != 0 &&
         ThreadCount() > 1;
}

Status FrameThreadDecoder::Open(uint8_t codecType) {
  if (context_ && codecType == codecType_) {
    avcodec_flush_buffers(context_.get());
    return Status::Ok();
  }
  Close();
  const AVCodec* codec = avcodec_find_decoder(CodecIdOfType(codecType));
  if (codec == nullptr || !packet_) return Status::Unsupported("no decoder for the codec type");
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return Status::LibraryError("out of memory");
  // Frame threads only: libavcodec turns them off in low-delay mode, so that flag stays clear;
  // the recordings have no B-frames, so the pictures still come out in decoding order.
  context->thread_count = ThreadCount();
  context->thread_type = FF_THREAD_FRAME;
  context->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  pool_ = std::make_unique<PicturePool>();
  pool_->Attach(*context);
  const int result = avcodec_open2(context.get(), codec, nullptr);
  if (result < 0) return Status::LibraryError("cannot open decoder: " + AvErrorText(result));
  context_ = std::move(context);
  codecType_ = codecType;
  return Status::Ok();
}

void FrameThreadDecoder::Close() {
  context_.reset();
  pool_.reset();
  codecType_ = 0;
}

void FrameThreadDecoder::Send(const uint8_t* padded, uint32_t length, int64_t pts, bool keyFrame,
                              std::deque<Result>& results) {
  av_packet_unref(packet_.get());
  // libavcodec only reads the payload; the packet is unreferenced, so it copies what it keeps.
  packet_->data = const_cast<uint8_t*>(padded);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  packet_->size = static_cast<int>(length);
  packet_->pts = pts;
  packet_->flags = keyFrame ? AV_PKT_FLAG_KEY : 0;
  int sent = avcodec_send_packet(context_.get(), packet_.get());
  if (sent == AVERROR(EAGAIN)) {
    // Pictures waiting to be taken out hold the packet back: take them, then send it again.
    Collect(results, false);
    sent = avcodec_send_packet(context_.get(), packet_.get());
  }
  packet_->data = nullptr;
  packet_->size = 0;
  if (sent < 0) {
    // Either this payload was refused or a picture before it failed on its thread: the
    // failure is the oldest unnamed one's.
    Result failed;
    failed.status = Status(StatusCode::kCorruptData, "payload rejected: " + AvErrorText(sent));
    results.push_back(std::move(failed));
  }
  Collect(results, false);
}

void FrameThreadDecoder::Drain(std::deque<Result>& results) {
  if (!context_) return;
  avcodec_send_packet(context_.get(), nullptr);
  Collect(results, true);
  avcodec_flush_buffers(context_.get());
}

void FrameThreadDecoder::Collect(std::deque<Result>& results, bool toTheEnd) {
  // A failure does not stop a drain, but a decoder that fails again and again must not hold
  // the caller forever: each thread holds at most one picture, so this many failures in a row
  // end it.
  int failures = 0;
  const int mostFailures = context_->thread_count + 4;
  while (true) {
    FramePtr picture(av_frame_alloc());
    if (!picture) return;
    const int result = avcodec_receive_frame(context_.get(), picture.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    if (result < 0) {
      Result failed;
      failed.status =
          Status(StatusCode::kCorruptData, "payload did not decode: " + AvErrorText(result));
      results.push_back(std::move(failed));
      if (!toTheEnd || ++failures >= mostFailures) return;
      continue;
    }
    failures = 0;
    Result out;
    out.ptsKnown = true;
    out.pts = picture->pts;
    if (IsDamaged(*picture)) {
      out.status = Status(StatusCode::kCorruptData, "picture decoded with errors");
    } else {
      out.picture = std::move(picture);
    }
    results.push_back(std::move(out));
  }
}

}  // namespace Zel::Media
