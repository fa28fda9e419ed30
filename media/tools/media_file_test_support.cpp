// Writes test media files with libavcodec and libavformat.
#include "media/tools/media_file_test_support.h"

#include <atomic>
#include <filesystem>
#include <random>

#include "media/av_owners.h"
#include "media/ffmpeg_log.h"
#include "media/tools/test_pattern.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace Zel::Media::Testing {

// Provides paths for temporary files that are deleted with their owner, and encodes drawn pictures
// into media files as a recipe describes. A TempFile only makes up a name; the file appears when
// something writes to the path. WriteMediaFile opens encoder and muxer, writes the header, sends
// picture after picture while moving finished packets to the file, then flushes the encoder and
// writes the trailer.
TempFile::TempFile(const std::string& suffix) {
  // Tests of several builds may run at once: a random part keeps their files apart.
  static const unsigned run = std::random_device{}();
  static std::atomic<int> counter{0};
  const auto name =
      "zel_media_test_" + std::to_string(run) + "_" + std::to_string(counter++) + suffix;
  path_ = (std::filesystem::temp_directory_path() / name).string();
}

// The error_code overload does not throw, and a path where no file was ever written is no error.
TempFile::~TempFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Status WriteMediaFile(const std::string& path, const MediaFileRecipe& recipe) {
  ConfigureFfmpegLog();
  const AVCodec* codec = avcodec_find_encoder_by_name(recipe.encoder.c_str());
  if (codec == nullptr) return Status::Unsupported("no encoder " + recipe.encoder);
  AVFormatContext* rawFormat = nullptr;
  if (avformat_alloc_output_context2(&rawFormat, nullptr, recipe.format.c_str(), path.c_str()) <
      0) {
    return Status::LibraryError("no muxer " + recipe.format);
  }
  // Owned from here on, so the early returns below release the muxer.
  OutputFormatPtr format(rawFormat);
  CodecContextPtr context(avcodec_alloc_context3(codec));
  context->width = recipe.width;
  context->height = recipe.height;
  context->time_base = AVRational{1, recipe.frameRate};
  context->framerate = AVRational{recipe.frameRate, 1};
  context->gop_size = recipe.keyInterval;
  context->max_b_frames = recipe.maxBFrames;
  context->pix_fmt = recipe.encoder == "mjpeg" ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  context->thread_count = 1;
  // Containers such as MP4 keep parameter sets in the file header, not in the packets. The flag
  // must be set before the encoder opens, as that is when the sets are produced.
  if (format->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // One thread everywhere, and no scene-cut or scene-change key frames, so that a file's
  // picture structure is the recipe's on every machine.
  if (recipe.encoder == "mpeg4") av_opt_set_int(context.get(), "sc_threshold", 1'000'000'000, 0);
  std::string params = recipe.codecParams;
  if (recipe.encoder == "libx265") {
    // The colon is added only behind parameters of the recipe: bframes=2 becomes
    // bframes=2:pools=none and so on.
    params += std::string(params.empty() ? "" : ":") + "pools=none:frame-threads=1:scenecut=0";
  }
  if (!params.empty()) {
    const char* key = recipe.encoder == "libx265" ? "x265-params" : "x264-params";
    av_opt_set(context->priv_data, key, params.c_str(), 0);
  }
  if (recipe.encoder == "libx264") av_opt_set(context->priv_data, "preset", "veryfast", 0);
  if (recipe.encoder == "libx265") av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  int result = avcodec_open2(context.get(), codec, nullptr);
  if (result < 0) return Status::LibraryError("cannot open encoder: " + AvErrorText(result));
  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  // Must follow avcodec_open2, which fills in the extradata copied here.
  avcodec_parameters_from_context(stream->codecpar, context.get());
  stream->time_base = context->time_base;
  if (avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
    return Status::IoError("cannot create " + path);
  }
  result = avformat_write_header(format.get(), nullptr);
  if (result < 0) return Status::LibraryError("cannot write header: " + AvErrorText(result));

  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  auto drain = [&]() -> Status {
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
      // Writing the header may change the stream's time base. If the muxer settles on 1/12800, pts
      // 3 at 25 pictures a second becomes 3 × 512 = 1536.
      av_packet_rescale_ts(packet.get(), context->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // Takes over the packet's reference and leaves it blank, so the loop needs no unref.
      if (av_interleaved_write_frame(format.get(), packet.get()) < 0) {
        return Status::IoError("cannot write a packet");
      }
    }
    return Status::Ok();
  };
  for (int index = 0; index < recipe.frames; ++index) {
    PlanarPicture picture = TestPattern::Draw(index, recipe.width, recipe.height, true);
    frame->format = context->pix_fmt;
    frame->width = recipe.width;
    frame->height = recipe.height;
    // The frame borrows the planes of picture and owns no buffer, so libavcodec copies the samples
    // if it needs them after the call; picture is gone after this round.
    frame->data[0] = picture.y.data();
    frame->data[1] = picture.u.data();
    frame->data[2] = picture.v.data();
    frame->linesize[0] = recipe.width;
    frame->linesize[1] = frame->linesize[2] = static_cast<int>(picture.chromaWidth());
    frame->pts = index;
    if (avcodec_send_frame(context.get(), frame.get()) < 0) return Status::LibraryError("encode");
    Status status = drain();
    if (!status.ok()) return status;
  }
  // A null frame ends the stream and releases pictures held back, for instance for B-frames.
  avcodec_send_frame(context.get(), nullptr);
  Status status = drain();
  if (!status.ok()) return status;
  // Must come after the last packet, since formats such as MP4 write their index here.
  if (av_write_trailer(format.get()) < 0) return Status::IoError("cannot write trailer");
  return Status::Ok();
}

}  // namespace Zel::Media::Testing
