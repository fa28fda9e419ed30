// Opening an input with libavformat and reading the packets of its video stream.
#include "media/tools/internal/video_source.h"

namespace Zel::Media {

namespace {

// Frees an option dictionary on every path out of Open.
struct DictionaryOwner {
  AVDictionary* dictionary = nullptr;
  // avformat_open_input replaces the dictionary with one holding the options it did not use, so
  // this frees whichever is there, or nothing when no option was set.
  ~DictionaryOwner() { av_dict_free(&dictionary); }
};

}  // namespace

Status VideoSource::Open(const std::string& location, const std::string& shown,
                         const OpenSettings& settings) {
  shown_ = shown;
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return Status::LibraryError("out of memory");
  // Opening can already block, so the callback has to be in the context beforehand; that is why
  // the context is allocated here and not by avformat_open_input.
  context->interrupt_callback = settings.interrupt;
  DictionaryOwner options;
  for (const auto& [name, value] : settings.options) {
    av_dict_set(&options.dictionary, name.c_str(), value.c_str(), 0);
  }
  // On failure avformat_open_input frees the context itself.
  int result = avformat_open_input(&context, location.c_str(), nullptr, &options.dictionary);
  if (result < 0) return Status::IoError("cannot open " + shown + ": " + AvErrorText(result));
  // Ownership passes to format_ only after success; taking it earlier would free the context twice
  // when opening fails.
  format_.reset(context);
  result = avformat_find_stream_info(context, nullptr);
  if (result < 0) return Status::IoError("cannot read " + shown + ": " + AvErrorText(result));
  result = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (result < 0) return Status::Unsupported(shown + " holds no video");
  stream_ = context->streams[result];
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    if (context->streams[i] == stream_) continue;
    // Asks the demuxer to drop the other streams' packets; Next still checks the stream index of
    // what it reads.
    context->streams[i]->discard = AVDISCARD_ALL;
    const char* kind = av_get_media_type_string(context->streams[i]->codecpar->codec_type);
    ignored_.emplace_back(kind != nullptr ? kind : "unknown");
  }
  codecType_ = CodecTypeOfId(stream_->codecpar->codec_id);
  if (codecType_ == 0) {
    return Status::Unsupported(std::string("codec ") +
                               avcodec_get_name(stream_->codecpar->codec_id) +
                               " cannot be recorded");
  }
  packet_.reset(av_packet_alloc());
  if (!packet_) return Status::LibraryError("out of memory");
  // MP4 and Matroska store H.264 and H.265 with length prefixes, and these filters turn them into
  // start codes. For the other codecs bsf_ stays null and packets pass through as read.
  const char* filter = codecType_ == 9   ? "h264_mp4toannexb"
                       : codecType_ == 8 ? "hevc_mp4toannexb"
                                         : nullptr;
  if (filter != nullptr) {
    AVBSFContext* bsf = nullptr;
    if (av_bsf_alloc(av_bsf_get_by_name(filter), &bsf) < 0) {
      return Status::LibraryError("no Annex B filter");
    }
    bsf_.reset(bsf);
    // Both the parameters and the time base must be set before av_bsf_init, which derives par_out
    // from them; parameters() and Configuration() read that result.
    avcodec_parameters_copy(bsf->par_in, stream_->codecpar);
    bsf->time_base_in = stream_->time_base;
    result = av_bsf_init(bsf);
    if (result < 0) return Status::LibraryError("Annex B filter failed: " + AvErrorText(result));
  }
  return Status::Ok();
}

Status VideoSource::Next(AVPacket** packet) {
  // The packet handed out last time is released here, so callers may use it only until the next
  // call.
  av_packet_unref(packet_.get());
  while (true) {
    if (bsf_) {
      // The filter is asked before the file is read, since it may still hold output from an
      // earlier packet; EAGAIN means it needs input.
      const int result = av_bsf_receive_packet(bsf_.get(), packet_.get());
      if (result == 0) break;
      if (result == AVERROR_EOF) return Status(StatusCode::kEndOfData, "end of file");
      if (result != AVERROR(EAGAIN)) return Status::LibraryError("Annex B filter failed");
    }
    const int read = av_read_frame(format_.get(), packet_.get());
    // A read error with the input at its end, as in a file cut short, counts as the end of data
    // and not as a failure.
    if (read == AVERROR_EOF || (read < 0 && avio_feof(format_->pb))) {
      if (!bsf_ || flushed_) return Status(StatusCode::kEndOfData, "end of file");
      flushed_ = true;
      // A null packet tells the filter that no more input comes. The loop then collects what it
      // still holds until it reports AVERROR_EOF.
      av_bsf_send_packet(bsf_.get(), nullptr);
      continue;
    }
    if (read < 0) return Status::IoError("cannot read " + shown_ + ": " + AvErrorText(read));
    if (packet_->stream_index != stream_->index) {
      av_packet_unref(packet_.get());
      continue;
    }
    if (!bsf_) break;
    // On success the filter takes over the packet's reference and leaves packet_ blank, ready to
    // receive output on the next round.
    if (av_bsf_send_packet(bsf_.get(), packet_.get()) < 0) {
      return Status::LibraryError("Annex B filter failed");
    }
  }
  *packet = packet_.get();
  return Status::Ok();
}

std::span<const uint8_t> VideoSource::Configuration() const {
  const AVCodecParameters* parameters = bsf_ ? bsf_->par_out : stream_->codecpar;
  // Below four bytes the start-code test would read past the end. An MP4 style configuration
  // begins with a version byte of 1 and fails that test, so the result is empty.
  if (parameters->extradata == nullptr || parameters->extradata_size < 4) return {};
  const uint8_t* data = parameters->extradata;
  // Only start-code form can stand in front of a picture.
  if (!(data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && data[3] == 1)))) {
    return {};
  }
  return {data, static_cast<size_t>(parameters->extradata_size)};
}

int64_t VideoSource::Milliseconds(const AVPacket& packet, int64_t fallback) {
  int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  if (time == AV_NOPTS_VALUE) return fallback;
  // The first time seen becomes zero. With a time base of 1/90000, a first time of 9000 and a
  // later one of 12600 give 3600 ticks, or 40 ms. A packet with a time earlier than the first
  // gives a negative result.
  if (firstTime_ == AV_NOPTS_VALUE) firstTime_ = time;
  return av_rescale_q(time - firstTime_, stream_->time_base, AVRational{1, 1000});
}

AVRational VideoSource::frameRate() const {
  AVRational rate = stream_->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = stream_->r_frame_rate;
  // A rate above 1000 is taken as unusable and replaced by 25, as is a missing one. Both terms of
  // the result are therefore positive, which the division in FrameMilliseconds relies on.
  if (rate.num <= 0 || rate.den <= 0 || av_q2d(rate) > 1000) rate = AVRational{25, 1};
  return rate;
}

int64_t VideoSource::FrameMilliseconds(uint64_t index) const {
  const AVRational rate = frameRate();
  // Multiplying before dividing, and starting from the index each time, keeps rounding from adding
  // up: at 30000/1001, index 1 gives 33 and index 30 gives 1001.
  return static_cast<int64_t>(index) * 1000 * rate.den / rate.num;
}

}  // namespace Zel::Media
