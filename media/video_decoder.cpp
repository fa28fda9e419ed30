// Decodes samples with libavcodec: codec by codec type, low delay, recovery at key frames.
#include "media/video_decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "media/ffmpeg_log.h"

namespace Zel::Media {

namespace {

// A JPEG picture runs from its start marker to its end marker; the decoder would draw a cut
// one with its missing part filled in, so it is refused here. Some cameras pad after the end
// marker, so it is looked for near the end; entropy-coded data never holds it.
bool IsWholeJpeg(const uint8_t* data, size_t size) {
  constexpr size_t kTail = 64;
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  for (size_t i = size - 1; i >= 3 && i + kTail >= size; --i) {
    if (data[i - 1] == 0xFF && data[i] == 0xD9) return true;
  }
  return false;
}

bool IsAllZero(const FrameRef& frame) {
  return frame.payloadLength == 0 && frame.payload == nullptr && frame.header == nullptr &&
         frame.picture == nullptr;
}

}  // namespace

VideoDecoder::VideoDecoder()
    : packet_(av_packet_alloc()),
      received_(av_frame_alloc()),
      decoded_(av_frame_alloc()),
      picture_(av_frame_alloc()) {
  ConfigureFfmpegLog();
}

VideoDecoder::~VideoDecoder() { TakeBackThreads(); }

void VideoDecoder::Reset() {
  WaitForReplay(true);
  DropRuns(false);
  context_.reset();
  codecType_ = 0;
  needKeyFrame_ = true;
  havePicture_ = false;
  if (picture_) av_frame_unref(picture_.get());
  info_ = RenderInfo{};
}

Status VideoDecoder::Fail(Status status) {
  // A picture lost in a chain of references spoils the ones after it: wait for a key frame.
  needKeyFrame_ = true;
  havePicture_ = false;
  return status;
}

Status VideoDecoder::Open(uint8_t codecType) {
  context_.reset();
  codecType_ = 0;
  needKeyFrame_ = true;
  const AVCodecID id = CodecIdOfType(codecType);
  if (id == AV_CODEC_ID_NONE) {
    return Status::Unsupported("unknown codec type " + std::to_string(codecType));
  }
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return Status::Unsupported("no decoder for the codec type");
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return Status::LibraryError("out of memory");
  // One picture in, one picture out, on the caller's thread: no frame threads, no reordering.
  context->thread_count = 1;
  context->thread_type = 0;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->err_recognition |= AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  const int result = avcodec_open2(context.get(), codec, nullptr);
  if (result < 0) return Status::LibraryError("cannot open decoder: " + AvErrorText(result));
  context_ = std::move(context);
  codecType_ = codecType;
  contextDecoded_ = false;
  return Status::Ok();
}

Status VideoDecoder::Decompress(const FrameRef& frame) {
  if (IsAllZero(frame)) {
    Reset();
    return Status::Ok();
  }
  // Steady decoding is this decoder's own: a run still queued is given up, and a run decoded
  // on frame threads is decoded here once more when this sample goes on from it.
  WaitForReplay(false);
  if (frame.header == nullptr || frame.picture == nullptr) {
    DropRuns(false);
    return Fail(Status::InvalidArgument("sample without header or picture description"));
  }
  DropRuns(frame.picture->differentialType != 0);
  Status status = DecodeHere(frame, decoded_);
  if (!status.ok()) return Fail(std::move(status));
  Show(decoded_, frame.picture->timeStamp, frame.picture->differentialType == 0,
       frame.header->codecType);
  return Status::Ok();
}

Status VideoDecoder::DecodeHere(const FrameRef& frame, FramePtr& out) {
  if (frame.header == nullptr || frame.picture == nullptr) {
    needKeyFrame_ = true;
    return Status::InvalidArgument("sample without header or picture description");
  }
  if (frame.payload == nullptr || frame.payloadLength == 0) {
    needKeyFrame_ = true;
    return Status(StatusCode::kCorruptData, "empty payload");
  }
  const uint8_t codecType = frame.header->codecType;
  if (!context_ || codecType != codecType_) {
    Status opened = Open(codecType);
    if (!opened.ok()) return opened;
  }
  const bool keyFrame = frame.picture->differentialType == 0;
  if (needKeyFrame_ && !keyFrame) {
    return Status(StatusCode::kWaitingForKeyFrame, "differential picture without its key");
  }
  if (needKeyFrame_ && contextDecoded_) {
    // Drop what the failed pictures left in the decoder before starting afresh.
    avcodec_flush_buffers(context_.get());
  }
  if (codecType == kCodecJpeg && !IsWholeJpeg(frame.payload, frame.payloadLength)) {
    needKeyFrame_ = true;
    return Status(StatusCode::kCorruptData, "JPEG picture cut short");
  }
  padded_.resize(size_t{frame.payloadLength} + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(padded_.data(), frame.payload, frame.payloadLength);
  std::fill(padded_.begin() + frame.payloadLength, padded_.end(), 0);
  av_packet_unref(packet_.get());
  packet_->data = padded_.data();
  packet_->size = static_cast<int>(frame.payloadLength);
  packet_->pts = static_cast<int64_t>(frame.picture->timeStamp & 0x7FFFFFFFFFFFFFFFULL);
  packet_->flags = keyFrame ? AV_PKT_FLAG_KEY : 0;

  int result = avcodec_send_packet(context_.get(), packet_.get());
  packet_->data = nullptr;
  packet_->size = 0;
  if (result < 0) {
    needKeyFrame_ = true;
    return Status(StatusCode::kCorruptData, "payload rejected: " + AvErrorText(result));
  }
  bool got = false;
  while (true) {
    result = avcodec_receive_frame(context_.get(), received_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
    if (result < 0) {
      needKeyFrame_ = true;
      return Status(StatusCode::kCorruptData, "payload did not decode: " + AvErrorText(result));
    }
    const bool damaged =
        received_->decode_error_flags != 0 || (received_->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    if (damaged) {
      av_frame_unref(received_.get());
      needKeyFrame_ = true;
      return Status(StatusCode::kCorruptData, "picture decoded with errors");
    }
    av_frame_unref(out.get());
    av_frame_move_ref(out.get(), received_.get());
    got = true;
  }
  if (!got) {
    // A low-delay decoder gives each picture back at once; nothing means the payload held none.
    needKeyFrame_ = true;
    return Status(StatusCode::kCorruptData, "payload held no picture");
  }
  needKeyFrame_ = false;
  contextDecoded_ = true;
  return Status::Ok();
}

void VideoDecoder::Show(FramePtr& decoded, uint64_t timeStamp, bool keyFrame, uint8_t codecType) {
  av_frame_unref(picture_.get());
  av_frame_move_ref(picture_.get(), decoded.get());
  havePicture_ = true;
  // Counted afresh for a new codec.
  if (info_.codecType != codecType) info_ = RenderInfo{};
  info_.codecType = codecType;
  info_.pixelFormat = static_cast<uint32_t>(picture_->format);
  info_.decodedFrames += 1;
  info_.timeStamp = timeStamp;
  info_.width = static_cast<uint32_t>(picture_->width);
  info_.height = static_cast<uint32_t>(picture_->height);
  info_.keyFrame = (keyFrame || picture_->key_frame) ? 1 : 0;
}

}  // namespace Zel::Media
