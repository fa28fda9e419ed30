// MP4 writing by stream copy with libavformat: parameter sets from the first key frame become
// the track's configuration; Annex B pictures are rewritten by the muxer.
#include "media/tools/mp4_writer.h"

#include <cerrno>
#include <cstring>

#include "media/av_owners.h"
#include "media/ffmpeg_log.h"
#include "media/tools/annexb.h"

namespace Zel::Media {

namespace {

// Copies compressed samples into a one-track MP4, written to a file after Open or passed to a sink
// in fragments after OpenFragmented. The header waits for the first Write, which must bring a key
// frame: Impl::Start takes codec, size and configuration from it. Later calls to Write give each
// sample a strictly increasing time and pass it to the muxer. In fragmented mode Flush ends the
// current fragment and pushes it to the sink. Close writes the trailer and releases everything,
// after which the writer can be opened again. Impl holds the state they share, and a set sinkIo
// marks the fragmented mode.
constexpr int64_t kDefaultDurationMs = 40;
// Muxer output gathers in this buffer and reaches the sink when it is full or when avio_flush is
// called.
constexpr int kSinkBufferBytes = 64 * 1024;

struct AvioDeleter {
  void operator()(AVIOContext* context) const {
    // avio_context_free does not free the buffer. It is taken from the context because libavformat
    // may have replaced the one that was first allocated.
    av_freep(&context->buffer);
    avio_context_free(&context);
  }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioDeleter>;

// The configuration a track needs, taken from a key frame: the parameter sets of H.264/H.265
// (Annex B, which the muxer converts), or the headers in front of the first MPEG-4 VOP.
std::vector<uint8_t> TrackConfiguration(uint8_t codecType, std::span<const uint8_t> payload) {
  std::vector<uint8_t> configuration;
  if (codecType == 9 || codecType == 8) {
    for (const NalUnit& unit : SplitAnnexB(payload)) {
      // An empty unit has no header byte to read.
      if (unit.size == 0) continue;
      const uint8_t header = payload[unit.offset];
      // H.264 keeps the unit type in the low five bits: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS).
      // H.265 keeps it one bit higher: 0x40, 0x42 and 0x44 give 32, 33 and 34 (VPS, SPS, PPS).
      const bool parameterSet =
          codecType == 9 ? ((header & 0x1F) == 7 || (header & 0x1F) == 8)
                         : (((header >> 1) & 0x3F) >= 32 && ((header >> 1) & 0x3F) <= 34);
      if (!parameterSet) continue;
      static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
      // SplitAnnexB leaves the start code out of a unit, so each set gets a four-byte one again,
      // whichever length it had.
      configuration.insert(configuration.end(), std::begin(kStartCode), std::end(kStartCode));
      configuration.insert(configuration.end(),
                           payload.begin() + static_cast<std::ptrdiff_t>(unit.offset),
                           payload.begin() + static_cast<std::ptrdiff_t>(unit.offset + unit.size));
    }
  } else if (codecType == 3) {
    // Adding to i, not subtracting from the size, keeps the bound right for payloads shorter than
    // four bytes, where the unsigned subtraction would wrap.
    for (size_t i = 0; i + 3 < payload.size(); ++i) {
      if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 && payload[i + 3] == 0xB6) {
        // Everything before the first VOP start code (00 00 01 B6) is kept. A payload that begins
        // with the VOP, or has none, gives an empty configuration.
        configuration.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  return configuration;
}

}  // namespace

struct Mp4Writer::Impl {
  std::string path;
  Sink sink;  // fragmented: where the bytes go
  bool sinkFailed = false;
  AvioPtr sinkIo;  // fragmented: the I/O context over the sink, freed after format
  OutputFormatPtr format;
  AVStream* stream = nullptr;  // owned by format
  PacketPtr packet{av_packet_alloc()};
  bool open = false;
  bool headerWritten = false;
  uint8_t codecType = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint64_t firstTime = 0;
  // In milliseconds, not in the muxer's time base. -1 means nothing is written yet and lets the
  // first picture have time 0.
  int64_t lastDts = -1;
  uint64_t written = 0;

  ~Impl() { Release(); }
  Status Start(const Sample& sample);
  // Frees the muxer, then the sink's I/O context (which the muxer must not close itself).
  void Release() {
    if (sinkIo && format) format->pb = nullptr;
    format.reset();
    sinkIo.reset();
  }
  // Called by libavformat with the Impl as opaque; Impl lives on the heap behind impl_, so its
  // address stays the same. Once the sink has refused data it is not called again, and each
  // further write fails with EPIPE.
  static int WriteToSink(void* opaque, uint8_t* bytes, int size) {
    auto* impl = static_cast<Impl*>(opaque);
    if (impl->sinkFailed ||
        !impl->sink(std::span<const uint8_t>(bytes, static_cast<size_t>(size)))) {
      impl->sinkFailed = true;
      return AVERROR(EPIPE);
    }
    return size;
  }
};

Mp4Writer::Mp4Writer() : impl_(std::make_unique<Impl>()) { ConfigureFfmpegLog(); }

Mp4Writer::~Mp4Writer() {
  // Lets a writer that was not closed still get its trailer. The status is lost here, so a caller
  // who must know whether the file was finished calls Close itself.
  if (impl_->open) Close();
}

uint64_t Mp4Writer::written() const { return impl_->written; }

Status Mp4Writer::Open(const std::string& path) {
  if (impl_->open) return Status::InvalidArgument("writer already open");
  AVFormatContext* context = nullptr;
  const int result = avformat_alloc_output_context2(&context, nullptr, "mp4", path.c_str());
  if (result < 0 || context == nullptr) {
    return Status::LibraryError("cannot make an MP4 writer: " + AvErrorText(result));
  }
  impl_->format.reset(context);
  const int opened = avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (opened < 0) {
    // open is still false, so dropping the muxer here leaves the writer ready for another attempt.
    impl_->format.reset();
    return Status::IoError("cannot create " + path + ": " + AvErrorText(opened));
  }
  impl_->path = path;
  impl_->sink = nullptr;
  impl_->open = true;
  impl_->headerWritten = false;
  impl_->written = 0;
  impl_->lastDts = -1;
  return Status::Ok();
}

Status Mp4Writer::OpenFragmented(Sink sink) {
  if (impl_->open) return Status::InvalidArgument("writer already open");
  if (!sink) return Status::InvalidArgument("no sink");
  AVFormatContext* context = nullptr;
  const int result = avformat_alloc_output_context2(&context, nullptr, "mp4", nullptr);
  if (result < 0 || context == nullptr) {
    return Status::LibraryError("cannot make an MP4 writer: " + AvErrorText(result));
  }
  impl_->format.reset(context);
  auto* buffer = static_cast<uint8_t*>(av_malloc(kSinkBufferBytes));
  // There is a write callback but no read or seek callback, so the output can only go forward;
  // Start picks fragment flags that suit this.
  AVIOContext* io = buffer == nullptr ? nullptr
                                      : avio_alloc_context(buffer, kSinkBufferBytes, 1, impl_.get(),
                                                           nullptr, &Impl::WriteToSink, nullptr);
  if (io == nullptr) {
    // The buffer passes to the I/O context only when that was made, so on failure it is freed
    // here; av_free accepts null.
    av_free(buffer);
    impl_->format.reset();
    return Status::LibraryError("out of memory");
  }
  impl_->sinkIo.reset(io);
  context->pb = io;
  impl_->path = "the fragmented stream";
  impl_->sink = std::move(sink);
  impl_->sinkFailed = false;
  impl_->open = true;
  impl_->headerWritten = false;
  impl_->written = 0;
  impl_->lastDts = -1;
  return Status::Ok();
}

Status Mp4Writer::Flush() {
  Impl& impl = *impl_;
  if (!impl.open || !impl.sinkIo) return Status::InvalidArgument("writer not open as a stream");
  // Before the first key frame there is no fragment to end, so this succeeds without output.
  if (!impl.headerWritten) return Status::Ok();
  // With frag_custom the muxer ends a fragment only when told to, and a null packet is that
  // signal.
  const int result = av_write_frame(impl.format.get(), nullptr);
  if (result < 0) return Status::IoError("cannot end the fragment: " + AvErrorText(result));
  avio_flush(impl.format->pb);
  // avio_flush returns nothing, so a refusal by the sink shows only in this flag.
  if (impl.sinkFailed) return Status::IoError("the stream's reader went away");
  return Status::Ok();
}

Status Mp4Writer::Impl::Start(const Sample& sample) {
  codecType = sample.codecType();
  const AVCodecID id = CodecIdOfType(codecType);
  if (id == AV_CODEC_ID_NONE) {
    return Status::Unsupported("codec type " + std::to_string(codecType) + " cannot go into MP4");
  }
  const PictureInfo picture = sample.picture();
  width = picture.width;
  height = picture.height;
  if (width == 0 || height == 0) return Status::InvalidArgument("sample without picture size");
  stream = avformat_new_stream(format.get(), nullptr);
  if (stream == nullptr) return Status::LibraryError("out of memory");
  // This is only a wish: avformat_write_header may choose another time base, and Write converts to
  // whatever it finds there.
  stream->time_base = AVRational{1, 1000};
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = id;
  parameters->width = width;
  parameters->height = height;
  const std::vector<uint8_t> configuration = TrackConfiguration(codecType, sample.payload());
  if (!configuration.empty()) {
    // The muxer context frees this memory, so it must come from FFmpeg's allocator. The zeroed
    // padding is what FFmpeg requires behind extradata, as its readers may run past the end.
    parameters->extradata =
        static_cast<uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr) return Status::LibraryError("out of memory");
    std::memcpy(parameters->extradata, configuration.data(), configuration.size());
    parameters->extradata_size = static_cast<int>(configuration.size());
  }
  AVDictionary* options = nullptr;
  if (sinkIo) {
    // Each fragment starts its own time line and finds its data from its own box, as players
    // of fragments (Media Source Extensions) want.
    av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
  }
  const int result = avformat_write_header(format.get(), &options);
  // Freed before the result is looked at, so both outcomes release what the muxer left in it.
  av_dict_free(&options);
  if (result < 0) return Status::LibraryError("cannot start the MP4 file: " + AvErrorText(result));
  if (sinkIo) {
    // Hands the header to the sink at once, so a reader can set itself up before the first
    // fragment is ended.
    avio_flush(format->pb);
    if (sinkFailed) return Status::IoError("the stream's reader went away");
  }
  headerWritten = true;
  firstTime = sample.timeStamp();
  return Status::Ok();
}

Status Mp4Writer::Write(const Sample& sample) {
  Impl& impl = *impl_;
  if (!impl.open) return Status::InvalidArgument("writer not open");
  if (sample.empty() || sample.payload().empty()) return Status::InvalidArgument("empty sample");
  if (!impl.headerWritten) {
    if (!sample.keyFrame()) return Status::InvalidArgument("an MP4 file starts with a key frame");
    Status status = impl.Start(sample);
    if (!status.ok()) return status;
  }
  const PictureInfo picture = sample.picture();
  // The track's configuration was fixed by the first key frame, so a sample of another codec or
  // size cannot join it.
  if (sample.codecType() != impl.codecType || picture.width != impl.width ||
      picture.height != impl.height) {
    return Status::Unsupported("codec type or picture size changed within the track");
  }
  // Pictures keep their recorded spacing; equal or backward times are nudged to keep the
  // decoding order strictly increasing, as MP4 requires.
  int64_t time = static_cast<int64_t>(sample.timeStamp()) - static_cast<int64_t>(impl.firstTime);
  // Times of 1000, 1040, 1040 and 1030 become 0, 40, 41 and 42. The signed subtraction above makes
  // a time before the first one negative, so it is caught here too.
  if (time <= impl.lastDts) time = impl.lastDts + 1;
  // The last picture lasts as long as the gap before it (a picture time at the start).
  const int64_t duration = impl.lastDts < 0 ? kDefaultDurationMs : time - impl.lastDts;
  const std::span<const uint8_t> payload = sample.payload();
  av_packet_unref(impl.packet.get());
  if (av_new_packet(impl.packet.get(), static_cast<int>(payload.size())) < 0) {
    return Status::LibraryError("out of memory");
  }
  std::memcpy(impl.packet->data, payload.data(), payload.size());
  // The muxer picks its own time scale when it starts the file.
  const AVRational milliseconds{1, 1000};
  // Both times are equal because samples are written in the order they arrive, with no separate
  // display order. With a time base of 1/16000, 40 ms becomes 640.
  impl.packet->pts = impl.packet->dts = av_rescale_q(time, milliseconds, impl.stream->time_base);
  impl.packet->duration = av_rescale_q(duration, milliseconds, impl.stream->time_base);
  impl.packet->stream_index = impl.stream->index;
  impl.packet->flags = sample.keyFrame() ? AV_PKT_FLAG_KEY : 0;
  // av_write_frame writes without interleaving, which a single track does not need, and leaves the
  // packet with the caller, hence the unref.
  const int result = av_write_frame(impl.format.get(), impl.packet.get());
  av_packet_unref(impl.packet.get());
  if (result < 0 || impl.sinkFailed) {
    return Status::IoError(
        "cannot write to " + impl.path + ": " +
        (impl.sinkFailed ? std::string("its reader went away") : AvErrorText(result)));
  }
  // Moved on only after a successful write, so a failed picture takes up no time and is not
  // counted.
  impl.lastDts = time;
  ++impl.written;
  return Status::Ok();
}

Status Mp4Writer::Close() {
  Impl& impl = *impl_;
  if (!impl.open) return Status::InvalidArgument("writer not open");
  Status status;
  if (impl.headerWritten) {
    const int result = av_write_trailer(impl.format.get());
    if (result < 0)
      status = Status::IoError("cannot finish " + impl.path + ": " + AvErrorText(result));
  } else {
    // Without a header there is no trailer to write; the error is reported, but the writer is
    // still released and closed below.
    status = Status::InvalidArgument("no key frame was written");
  }
  // A refusal by the sink is reported only when nothing failed before it, so the first error is
  // the one returned.
  if (impl.sinkIo && impl.sinkFailed && status.ok()) {
    status = Status::IoError("the stream's reader went away");
  }
  impl.Release();
  // The stream belonged to the muxer context that Release has just freed, so the pointer must not
  // outlive it.
  impl.stream = nullptr;
  impl.open = false;
  impl.headerWritten = false;
  return status;
}

}  // namespace Zel::Media
