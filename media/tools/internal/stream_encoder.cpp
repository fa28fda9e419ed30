// Encoding through libavcodec for the file tools: libx264, libx265, mjpeg and mpeg4, each set
// up so that pictures come out in the order they go in and every key frame decodes alone.
#include "media/tools/internal/stream_encoder.h"

#include <algorithm>
#include <string>

#include "media/sws_scaler.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace Zel::Media {

namespace {

// Compresses raw pictures into packets of codec types 9, 8, 6 and 3 through libavcodec. Create
// chooses an encoder, fills its context and opens it. Encode then sends one picture at a time,
// converted first when its pixel format differs, and like Flush it ends in Receive, which moves
// finished packets into the caller's vector. The context, the conversion frame and the packet are
// shared by these calls and reused from picture to picture. Flush comes last, because libavcodec
// takes no more pictures once it is draining.
const AVCodec* FindEncoder(uint8_t codecType) {
  switch (codecType) {
    case 9:
      // The order is the preference: libopenh264 is tried only when libavcodec was built without
      // libx264. SetCodecOptions has no branch for it, so it runs on the context's general
      // settings alone.
      for (const char* name : {"libx264", "libopenh264"}) {
        if (const AVCodec* codec = avcodec_find_encoder_by_name(name)) return codec;
      }
      return nullptr;
    case 8:
      return avcodec_find_encoder_by_name("libx265");
    case 6:
      return avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    case 3:
      return avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    default:
      return nullptr;
  }
}

// Codec-private options; libx264 and libx265 take their own parameter strings.
void SetCodecOptions(const AVCodec& codec, const StreamEncoder::Settings& settings,
                     AVCodecContext* context) {
  const std::string name = codec.name;
  const std::string keyint = std::to_string(settings.keyInterval);
  if (name == "libx264") {
    av_opt_set(context->priv_data, "preset", "veryfast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    av_opt_set(context->priv_data, "x264-params", "bframes=0:scenecut=0:open-gop=0", 0);
  } else if (name == "libx265") {
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
    // x265 gets the key interval in its own string as well, so an interval of 250 gives
    // "keyint=250:min-keyint=250". repeat-headers puts VPS, SPS and PPS in front of each key
    // frame, and bframes=0 keeps packets in input order.
    std::string params = "bframes=0:open-gop=0:scenecut=0:repeat-headers=1:keyint=" + keyint +
                         ":min-keyint=" + keyint + ":log-level=error";
    // x265 runs a thread pool of its own unless told not to.
    if (settings.threads == 1) params += ":pools=none:frame-threads=1:lookahead-threads=0";
    av_opt_set(context->priv_data, "x265-params", params.c_str(), 0);
  }
}

}  // namespace

StreamEncoder::Settings StreamEncoder::Reencoding(uint8_t codecType, int width, int height,
                                                  AVRational frameRate, int threads) {
  Settings settings;
  settings.codecType = codecType;
  settings.width = width;
  settings.height = height;
  settings.timeBase = AVRational{1, 1000};
  settings.frameRate = frameRate;
  // Ten seconds' worth of pictures, rounded down: 25/1 gives 250 and 30000/1001 gives 299. A very
  // slow rate such as 1/20 would give 0, which Create refuses, hence the lower bound of 1.
  settings.keyInterval = std::max(1, static_cast<int>(av_q2d(frameRate) * 10));
  settings.threads = threads;
  return settings;
}

Status StreamEncoder::Create(const Settings& settings, std::unique_ptr<StreamEncoder>* encoder) {
  if (settings.width <= 0 || settings.height <= 0 || settings.keyInterval <= 0) {
    return Status::InvalidArgument("encoder size or key interval not positive");
  }
  const AVCodec* codec = FindEncoder(settings.codecType);
  if (codec == nullptr) {
    return Status::Unsupported("no encoder for codec type " + std::to_string(settings.codecType));
  }
  // The constructor is private, so std::make_unique cannot reach it. Until the last step the
  // object belongs to this function, so an early return frees it and leaves *encoder untouched.
  std::unique_ptr<StreamEncoder> made(new StreamEncoder());
  made->context_.reset(avcodec_alloc_context3(codec));
  made->packet_.reset(av_packet_alloc());
  made->converted_.reset(av_frame_alloc());
  if (!made->context_ || !made->packet_ || !made->converted_) {
    return Status::LibraryError("out of memory");
  }
  AVCodecContext* context = made->context_.get();
  context->width = settings.width;
  context->height = settings.height;
  context->time_base = settings.timeBase;
  context->framerate = settings.frameRate;
  context->gop_size = settings.keyInterval;
  context->keyint_min = settings.keyInterval;
  context->max_b_frames = 0;
  context->thread_count = settings.threads;
  // Encode reads this format and range back to decide whether and how to convert, so they must
  // describe what the encoder really takes: full range for JPEG, limited range for the others.
  if (settings.codecType == 6) {
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->color_range = AVCOL_RANGE_JPEG;
  } else {
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->color_range = AVCOL_RANGE_MPEG;
  }
  if (settings.bitrateKbps > 0) {
    // Widened before multiplying, as the product of a large 32-bit bitrate would wrap; 2000 kbps
    // becomes 2000000 bits per second.
    context->bit_rate = int64_t{settings.bitrateKbps} * 1000;
  } else if (settings.codecType == 6 || settings.codecType == 3) {
    context->flags |= AV_CODEC_FLAG_QSCALE;
    // Quality is given in lambda units, so a quantiser of 3 is scaled by FF_QP2LAMBDA (118) to
    // 354. It takes effect only together with the QSCALE flag.
    context->global_quality = FF_QP2LAMBDA * 3;
  }
  // Private options must be in place before avcodec_open2, which reads them while it starts the
  // codec.
  SetCodecOptions(*codec, settings, context);
  const int result = avcodec_open2(context, codec, nullptr);
  if (result < 0) {
    return Status::LibraryError(std::string("cannot open encoder ") + codec->name + ": " +
                                AvErrorText(result));
  }
  *encoder = std::move(made);
  return Status::Ok();
}

Status StreamEncoder::Encode(const AVFrame& frame, bool forceKey, std::vector<EncodedPacket>* out) {
  AVCodecContext* context = context_.get();
  if (frame.width != context->width || frame.height != context->height) {
    return Status::InvalidArgument("picture size differs from the encoder's");
  }
  // When no conversion is needed the caller's own frame is sent, so whatever is changed on it
  // below has to be put back.
  AVFrame* input = const_cast<AVFrame*>(&frame);
  // The formats are compared as they stand: a full-range YUV420P picture for the MJPEG encoder
  // still goes through the scaler, although PlainFormat maps both sides to the same format and
  // range.
  if (frame.format != context->pix_fmt) {
    bool sourceFull = frame.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat sourceFormat =
        PlainFormat(static_cast<AVPixelFormat>(frame.format), &sourceFull);
    bool targetFull = context->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat targetFormat = PlainFormat(context->pix_fmt, &targetFull);
    SwsContext* converter = nullptr;
    Status made = converter_.Get({frame.width, frame.height, sourceFormat, sourceFull},
                                 {context->width, context->height, targetFormat, targetFull},
                                 SWS_BICUBIC, &converter);
    if (!made.ok()) return made;
    // The encoder may still hold a reference to the previous picture's buffer, so each picture
    // gets a new one. Unreferencing also clears format and size, which av_frame_get_buffer needs
    // set again.
    av_frame_unref(converted_.get());
    converted_->format = context->pix_fmt;
    converted_->width = context->width;
    converted_->height = context->height;
    if (av_frame_get_buffer(converted_.get(), 0) < 0) return Status::LibraryError("out of memory");
    sws_scale(converter, frame.data, frame.linesize, 0, frame.height, converted_->data,
              converted_->linesize);
    input = converted_.get();
  }
  // The encoder reads the picture type and pts; the caller's frame keeps its own.
  const AVPictureType savedType = input->pict_type;
  const int64_t pts = frame.pts;
  input->pts = pts;
  // A decoded picture still carries the type it had in its source; clearing it to NONE lets the
  // encoder choose instead of repeating that type.
  input->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const int result = avcodec_send_frame(context, input);
  input->pict_type = savedType;
  if (result < 0) return Status::LibraryError("encoding failed: " + AvErrorText(result));
  return Receive(out);
}

Status StreamEncoder::Flush(std::vector<EncodedPacket>* out) {
  const int result = avcodec_send_frame(context_.get(), nullptr);
  // AVERROR_EOF means the encoder is already draining, so a second Flush succeeds and appends
  // nothing.
  if (result < 0 && result != AVERROR_EOF) {
    return Status::LibraryError("flushing the encoder failed: " + AvErrorText(result));
  }
  return Receive(out);
}

Status StreamEncoder::Receive(std::vector<EncodedPacket>* out) {
  while (true) {
    const int result = avcodec_receive_packet(context_.get(), packet_.get());
    // EAGAIN means the encoder wants more input and EOF that it is drained; both end the loop
    // normally. Emptying it here after each picture is what lets the next avcodec_send_frame
    // accept its frame.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return Status::Ok();
    if (result < 0) return Status::LibraryError("encoding failed: " + AvErrorText(result));
    EncodedPacket packet;
    // The bytes are copied because the unref below gives the packet's buffer back.
    packet.data.assign(packet_->data, packet_->data + packet_->size);
    packet.pts = packet_->pts;
    packet.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    out->push_back(std::move(packet));
    av_packet_unref(packet_.get());
  }
}

}  // namespace Zel::Media
