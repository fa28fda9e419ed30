// RAII owners for the FFmpeg objects the media libraries hold: each is given back exactly once.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace Zel::Media {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct BsfDeleter {
  void operator()(AVBSFContext* context) const { av_bsf_free(&context); }
};
struct InputFormatDeleter {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
// An output context owns its I/O context when it opened one.
struct OutputFormatDeleter {
  void operator()(AVFormatContext* context) const {
    if (context->pb != nullptr && !(context->oformat->flags & AVFMT_NOFILE)) {
      avio_closep(&context->pb);
    }
    avformat_free_context(context);
  }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfDeleter>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;

// FFmpeg's text for an error number.
inline std::string AvErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof(text));
  return text;
}

// The libavcodec codec of a sample codec type; AV_CODEC_ID_NONE for a type we do not know.
inline AVCodecID CodecIdOfType(uint8_t codecType) {
  switch (codecType) {
    case 9:
      return AV_CODEC_ID_H264;
    case 8:
      return AV_CODEC_ID_HEVC;
    case 6:
      return AV_CODEC_ID_MJPEG;
    case 3:
      return AV_CODEC_ID_MPEG4;
    default:
      return AV_CODEC_ID_NONE;
  }
}

// The sample codec type of a libavcodec codec; 0 for one that samples cannot carry.
inline uint8_t CodecTypeOfId(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
      return 9;
    case AV_CODEC_ID_HEVC:
      return 8;
    case AV_CODEC_ID_MJPEG:
      return 6;
    case AV_CODEC_ID_MPEG4:
      return 3;
    default:
      return 0;
  }
}

}  // namespace Zel::Media
