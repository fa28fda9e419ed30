// Camera ingest: libavformat reads the source, pictures are copied as they come (parameter sets
// repeated in every key frame), or decoded and re-encoded when they have B-frames, and stamped
// with the arrival clock.
#include "media/tools/stream_ingest.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "media/av_owners.h"
#include "media/ffmpeg_log.h"
#include "media/tools/annexb.h"
#include "media/tools/internal/stream_encoder.h"
#include "media/tools/internal/video_source.h"

namespace Zel::Media {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct ParserDeleter {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserDeleter>;

std::string SizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The picture size in a JPEG's start-of-frame segment; false when there is none.
bool JpegSize(std::span<const uint8_t> data, int* width, int* height) {
  size_t at = 2;
  while (at + 9 < data.size()) {
    if (data[at] != 0xFF) return false;
    const uint8_t marker = data[at + 1];
    const size_t length = (size_t{data[at + 2]} << 8) | data[at + 3];
    if (marker >= 0xC0 && marker <= 0xC3) {
      *height = (data[at + 5] << 8) | data[at + 6];
      *width = (data[at + 7] << 8) | data[at + 8];
      return true;
    }
    at += 2 + length;
  }
  return false;
}

}  // namespace

uint64_t MachineClockNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return kMillisecondsFrom1601To1970 +
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

class StreamIngest::Impl {
 public:
  Impl(const IngestOptions& options, IngestInfo& info, const std::atomic<bool>& stopped)
      : options_(options), info_(info), stopped_(stopped), lastStamp_(options.notBefore) {}

  Status Open() {
    ConfigureFfmpegLog();
    VideoSource::OpenSettings settings;
    const bool rtsp = options_.location.starts_with("rtsp:");
    if (rtsp) {
      settings.options.emplace_back("rtsp_transport",
                                    options_.transport == RtspTransport::kTcp ? "tcp" : "udp");
      // Packets that arrive out of order over UDP are held this long at most (microseconds).
      settings.options.emplace_back("max_delay", "100000");
    }
    // Pictures read while the stream is probed would be stamped late, all at once: they are
    // dropped, and recording begins at the next key frame.
    settings.options.emplace_back("fflags", "nobuffer");
    settings.options.emplace_back("analyzeduration", "2000000");
    settings.interrupt = AVIOInterruptCB{&Impl::Interrupt, this};
    Arm(options_.openLimit);
    Status status = source_.Open(options_.location, options_.shown, settings);
    if (!status.ok()) return Explain(status, options_.openLimit, "no answer");
    const AVCodecParameters& parameters = source_.parameters();
    info_.codecType = source_.codecType();
    width_ = parameters.width;
    height_ = parameters.height;
    repeater_.emplace(source_.codecType());
    repeater_->Seed(source_.Configuration());
    if (!source_.ignoredStreams().empty()) {
      std::string kinds;
      for (const std::string& kind : source_.ignoredStreams()) {
        kinds += (kinds.empty() ? "" : ", ") + kind;
      }
      info_.note = "only the video is recorded; ignored: " + kinds;
    }
    if (const AVCodec* codec = avcodec_find_decoder(parameters.codec_id)) {
      parserContext_.reset(avcodec_alloc_context3(codec));
      parser_.reset(av_parser_init(parameters.codec_id));
      if (parser_) parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
    if (parameters.video_delay > 0) {
      status = BFramesFound();
      if (!status.ok()) return status;
    }
    UpdateInfoSize();
    return Status::Ok();
  }

  Status Next(Sample* sample, std::string* change) {
    while (pending_.empty()) {
      AVPacket* packet = nullptr;
      Arm(options_.stallLimit);
      Status status = source_.Next(&packet);
      if (!status.ok()) {
        if (stopped_.load()) return Status(StatusCode::kEndOfData, "stopped");
        if (status.code() == StatusCode::kEndOfData) {
          return Status(StatusCode::kEndOfData, options_.shown + " ended its stream");
        }
        return Explain(status, options_.stallLimit, "no picture");
      }
      // What comes once the wait was given up (libavformat hands over what its depacketizer
      // held when the read is interrupted) is no sign of life: the connection has stalled.
      if (Expired()) return Explain(Status::IoError("stalled"), options_.stallLimit, "no picture");
      const std::span<const uint8_t> data(packet->data, size_t(packet->size));
      if (data.empty()) continue;
      NoticeLoss(*packet);
      const PictureKind kind = ClassifyPicture(source_.codecType(), data);
      if (kind.bPicture && !decoder_) {
        status = BFramesFound();
        if (!status.ok()) return status;
      }
      status = decoder_ ? Decode(packet) : Copy(data, kind.keyFrame);
      if (!status.ok()) return status;
    }
    *sample = std::move(pending_.front().sample);
    if (change != nullptr) *change = std::move(pending_.front().change);
    pending_.pop_front();
    return Status::Ok();
  }

 private:
  struct Pending {
    Sample sample;
    std::string change;
  };

  static int Interrupt(void* opaque) {
    const Impl* self = static_cast<const Impl*>(opaque);
    return self->stopped_.load() || SteadyClock::now() >= self->deadline_.load() ? 1 : 0;
  }
  void Arm(std::chrono::milliseconds limit) { deadline_.store(SteadyClock::now() + limit); }
  bool Expired() const { return SteadyClock::now() >= deadline_.load(); }

  // The text of a failed open or read: a stop is an end, an expired wait says how long.
  Status Explain(const Status& status, std::chrono::milliseconds limit, const char* what) const {
    if (stopped_.load()) return Status(StatusCode::kEndOfData, "stopped");
    if (Expired()) {
      const std::string seconds = std::to_string(static_cast<double>(limit.count()) / 1000.0);
      return Status::IoError(std::string(what) + " from " + options_.shown + " within " +
                             seconds.substr(0, seconds.find('.') + 2) + " s");
    }
    return status;
  }

  // A jump of the camera's own clock beyond a second (and five pictures) means pictures were
  // lost on the way (a server that dropped what a slow reader did not take): the pictures after
  // it would refer to lost ones, so recording goes on from the next key frame.
  void NoticeLoss(const AVPacket& packet) {
    const int64_t ms = source_.Milliseconds(packet, -1);
    if (ms < 0) return;
    const int64_t limit = std::max<int64_t>(1000, source_.FrameMilliseconds(5));
    if (started_ && lastSourceMs_ >= 0 && ms - lastSourceMs_ > limit) {
      change_ = std::to_string(ms - lastSourceMs_) + " ms of the camera's pictures were lost";
      started_ = false;
      decoderKeySeen_ = false;
      if (decoder_) avcodec_flush_buffers(decoder_.get());
    }
    lastSourceMs_ = ms;
  }

  uint64_t Stamp() {
    const uint64_t now = options_.clock ? options_.clock() : MachineClockNow();
    lastStamp_ = std::max(now, lastStamp_ + 1);
    return lastStamp_;
  }

  void Emit(std::span<const uint8_t> payload, bool key) {
    SampleDescription description;
    description.codecType = source_.codecType();
    description.timeStamp = Stamp();
    description.width = static_cast<uint16_t>(width_);
    description.height = static_cast<uint16_t>(height_);
    description.keyFrame = key;
    pending_.push_back(Pending{Sample::Build(description, payload), std::move(change_)});
    change_.clear();
  }

  void UpdateInfoSize() {
    info_.width = static_cast<uint16_t>(width_);
    info_.height = static_cast<uint16_t>(height_);
  }

  // Reads the size a key frame announces; a new size is said with the sample.
  void ProbeSize(std::span<const uint8_t> payload) {
    int width = 0, height = 0;
    if (source_.codecType() == 6) {
      if (!JpegSize(payload, &width, &height)) return;
    } else if (parser_ && parserContext_) {
      uint8_t* out = nullptr;
      int outSize = 0;
      av_parser_parse2(parser_.get(), parserContext_.get(), &out, &outSize, payload.data(),
                       static_cast<int>(payload.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      width = parser_->width;
      height = parser_->height;
    }
    if (width <= 0 || height <= 0 || (width == width_ && height == height_)) return;
    if (started_) {
      change_ = "size changed from " + SizeText(width_, height_) + " to " + SizeText(width, height);
    }
    width_ = width;
    height_ = height;
    UpdateInfoSize();
  }

  Status Copy(std::span<const uint8_t> data, bool key) {
    if (!started_ && !key) return Status::Ok();  // a run starts with a key frame
    const std::vector<uint8_t> payload = repeater_->Process(data, key);
    if (key) ProbeSize(payload);
    started_ = true;
    Emit(payload, key);
    return Status::Ok();
  }

  // B-frames: refused, or from the next key frame on decoded and re-encoded without them.
  Status BFramesFound() {
    if (options_.bFrames == BFramePolicy::kRefuse) {
      return Status::Unsupported(options_.shown +
                                 " sends pictures with B-frames, which are not recorded as "
                                 "they come; let them be re-encoded or turn B-frames off in "
                                 "the camera");
    }
    const AVCodecParameters& parameters = source_.parameters();
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr) return Status::Unsupported("no decoder for " + options_.shown);
    decoder_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    if (!decoder_ || !frame_) return Status::LibraryError("out of memory");
    avcodec_parameters_to_context(decoder_.get(), &parameters);
    decoder_->pkt_timebase = source_.stream()->time_base;
    decoder_->thread_count = options_.threads;
    const int result = avcodec_open2(decoder_.get(), codec, nullptr);
    if (result < 0) return Status::LibraryError("cannot open decoder: " + AvErrorText(result));
    decoderStart_ = SteadyClock::now();
    info_.reencoded = true;
    const std::string said = "the camera sends B-frames; its pictures are re-encoded without them";
    info_.note = info_.note.empty() ? said : info_.note + "; " + said;
    return Status::Ok();
  }

  Status Decode(const AVPacket* packet) {
    if (!decoderKeySeen_) {
      if (!ClassifyPicture(source_.codecType(), {packet->data, size_t(packet->size)}).keyFrame) {
        return Status::Ok();
      }
      decoderKeySeen_ = true;
    }
    // A damaged packet is skipped; the decoder picks up at the next one.
    avcodec_send_packet(decoder_.get(), packet);
    int result;
    while ((result = avcodec_receive_frame(decoder_.get(), frame_.get())) == 0) {
      Status status = Reencode();
      av_frame_unref(frame_.get());
      if (!status.ok()) return status;
    }
    if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
      return Status(StatusCode::kCorruptData,
                    options_.shown + " sent pictures that do not decode: " + AvErrorText(result));
    }
    return Status::Ok();
  }

  Status Reencode() {
    AVFrame& frame = *frame_;
    const bool resized = encoder_ && (frame.width != width_ || frame.height != height_);
    if (!encoder_ || resized) {
      if (resized && started_) {
        change_ = "size changed from " + SizeText(width_, height_) + " to " +
                  SizeText(frame.width, frame.height);
      }
      width_ = frame.width;
      height_ = frame.height;
      UpdateInfoSize();
      encoder_.reset();
      Status status = StreamEncoder::Create(
          StreamEncoder::Reencoding(source_.codecType(), frame.width, frame.height,
                                    source_.frameRate(), options_.threads),
          &encoder_);
      if (!status.ok()) return status;
      encoderRepeater_.emplace(source_.codecType());
    }
    // The encoder wants rising times; the arrival clock gives them.
    int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - decoderStart_)
            .count();
    if (ms <= lastEncoderMs_) ms = lastEncoderMs_ + 1;
    lastEncoderMs_ = ms;
    frame.pts = ms;
    const bool key = !started_ || resized || frame.key_frame != 0;
    std::vector<EncodedPacket> encoded;
    Status status = encoder_->Encode(frame, key, &encoded);
    if (!status.ok()) return status;
    for (const EncodedPacket& out : encoded) {
      const bool isKey = ClassifyPicture(source_.codecType(), out.data).keyFrame;
      if (!started_ && !isKey) continue;
      started_ = true;
      Emit(encoderRepeater_->Process(out.data, isKey), isKey);
    }
    return Status::Ok();
  }

  const IngestOptions& options_;
  IngestInfo& info_;
  const std::atomic<bool>& stopped_;
  std::atomic<SteadyClock::time_point> deadline_{SteadyClock::time_point::max()};
  VideoSource source_;
  std::optional<ParameterSetRepeater> repeater_;
  ParserPtr parser_;
  CodecContextPtr parserContext_;
  int width_ = 0, height_ = 0;
  bool started_ = false;       // a key frame has been handed out since the start or the last loss
  int64_t lastSourceMs_ = -1;  // the camera's time of the last packet
  std::string change_;         // said with the next sample
  uint64_t lastStamp_;
  std::deque<Pending> pending_;
  // Re-encoding, once B-frames were found.
  CodecContextPtr decoder_;
  FramePtr frame_;
  bool decoderKeySeen_ = false;
  SteadyClock::time_point decoderStart_;
  int64_t lastEncoderMs_ = -1;
  std::unique_ptr<StreamEncoder> encoder_;
  std::optional<ParameterSetRepeater> encoderRepeater_;
};

StreamIngest::StreamIngest(IngestOptions options) : options_(std::move(options)) {
  impl_ = std::make_unique<Impl>(options_, info_, stopped_);
}

StreamIngest::~StreamIngest() = default;

Status StreamIngest::Open() { return impl_->Open(); }

Status StreamIngest::Next(Sample* sample, std::string* change) {
  return impl_->Next(sample, change);
}

}  // namespace Zel::Media
