// Sample packing with libavformat: a first pass checks the picture structure, a second copies
// the pictures, or decodes and re-encodes them when they would not decode as they arrive.
#include "media/tools/sample_packer.h"

#include <memory>
#include <vector>

#include "media/av_owners.h"
#include "media/ffmpeg_log.h"
#include "media/tools/annexb.h"
#include "media/tools/internal/stream_encoder.h"
#include "media/tools/internal/video_source.h"

namespace Zel::Media {

namespace {

constexpr uint8_t kCodecJpeg = 6;

// Reads the whole stream once and says why it cannot be copied as it is; empty when it can.
Status CheckStructure(const std::string& path, std::string* problem) {
  // Reading uses the source up, so each pass opens the file anew.
  VideoSource source;
  Status status = source.Open(path);
  if (!status.ok()) return status;
  // The stream's parameters can already announce reordered pictures, which saves reading the file.
  if (source.stream()->codecpar->video_delay > 0) {
    *problem = "the file has B-frames";
    // A finding is no failure: the status stays Ok and the text in problem alone sends PackFile to
    // re-encoding.
    return Status::Ok();
  }
  int64_t lastPts = AV_NOPTS_VALUE;
  AVPacket* packet = nullptr;
  while ((status = source.Next(&packet)).ok()) {
    const PictureKind kind =
        ClassifyPicture(source.codecType(), {packet->data, size_t(packet->size)});
    // Packets come in decoding order, so a presentation time that goes back shows reordering: with
    // 0, 120, 40 the third is below 120. Equal times pass, and packets without a time are left out
    // of the comparison.
    if (kind.bPicture ||
        (packet->pts != AV_NOPTS_VALUE && lastPts != AV_NOPTS_VALUE && packet->pts < lastPts)) {
      *problem = "the file has B-frames";
      return Status::Ok();
    }
    // A file's sync picture that is no key frame of its own (an H.264 recovery point) starts
    // an open GOP, as does a RASL picture.
    const bool fileKey = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // JPEG is exempt from the closedKey test only; openGopPart counts for each codec.
    if (kind.openGopPart || (fileKey && !kind.closedKey && source.codecType() != kCodecJpeg)) {
      *problem = "the file has open GOPs";
      return Status::Ok();
    }
    if (packet->pts != AV_NOPTS_VALUE) lastPts = packet->pts;
  }
  // End of data is how a full read finishes; any other status is a real failure.
  return status.code() == StatusCode::kEndOfData ? Status::Ok() : status;
}

SampleDescription Describe(uint8_t codecType, uint64_t time, const AVCodecParameters& parameters,
                           bool key) {
  SampleDescription description;
  description.codecType = codecType;
  description.timeStamp = time;
  description.width = static_cast<uint16_t>(parameters.width);
  description.height = static_cast<uint16_t>(parameters.height);
  description.keyFrame = key;
  return description;
}

Status CopyPictures(const std::string& path, uint64_t startTime,
                    const std::function<Status(Sample&&)>& sink, PackReport* report) {
  // The copying pass: each packet is classified, given its parameter sets by the repeater and
  // handed to the sink, without decoding.
  VideoSource source;
  Status status = source.Open(path);
  if (!status.ok()) return status;
  ParameterSetRepeater repeater(source.codecType());
  // Gives the repeater the parameter sets kept in the container's configuration before the first
  // picture arrives.
  repeater.Seed(source.Configuration());
  AVPacket* packet = nullptr;
  while ((status = source.Next(&packet)).ok()) {
    const std::span<const uint8_t> data(packet->data, size_t(packet->size));
    if (data.empty()) continue;
    const bool key = ClassifyPicture(source.codecType(), data).keyFrame;
    // The count doubles as the "started" mark: it stays 0 until a key frame has been delivered, so
    // leading pictures are dropped and not counted.
    if (report->pictures == 0 && !key) continue;  // a recording starts with a key frame
    const std::vector<uint8_t> payload = repeater.Process(data, key);
    // The second argument is the fallback for a packet without a usable time: the time worked out
    // from the number of pictures so far.
    const int64_t ms = source.Milliseconds(*packet, source.FrameMilliseconds(report->pictures));
    // A negative time would wrap when made unsigned, so -20 ms becomes startTime itself.
    const uint64_t time = startTime + static_cast<uint64_t>(std::max<int64_t>(0, ms));
    status = sink(Sample::Build(Describe(source.codecType(), time, *source.stream()->codecpar, key),
                                payload));
    // Returned before the counts rise, so the report holds only samples the sink accepted.
    if (!status.ok()) return status;
    ++report->pictures;
    if (key) ++report->keyFrames;
  }
  return status.code() == StatusCode::kEndOfData ? Status::Ok() : status;
}

Status Reencode(const std::string& path, uint64_t startTime, int threads,
                const std::function<Status(Sample&&)>& sink, PackReport* report) {
  // The re-encoding pass: packets go through the decoder, its frames through the encoder, and the
  // encoder's packets through the repeater to the sink. The two lambdas share encoded, result and
  // the time state.
  VideoSource source;
  Status status = source.Open(path);
  if (!status.ok()) return status;
  const AVCodecParameters& parameters = source.parameters();
  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (codec == nullptr) return Status::Unsupported("no decoder for the file");
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) return Status::LibraryError("out of memory");
  avcodec_parameters_to_context(decoder.get(), &parameters);
  decoder->pkt_timebase = source.stream()->time_base;
  decoder->thread_count = threads;
  int result = avcodec_open2(decoder.get(), codec, nullptr);
  if (result < 0) return Status::LibraryError("cannot open decoder: " + AvErrorText(result));

  const StreamEncoder::Settings settings = StreamEncoder::Reencoding(
      source.codecType(), parameters.width, parameters.height, source.frameRate(), threads);
  std::unique_ptr<StreamEncoder> encoder;
  status = StreamEncoder::Create(settings, &encoder);
  if (!status.ok()) return status;

  ParameterSetRepeater repeater(source.codecType());
  FramePtr frame(av_frame_alloc());
  if (!frame) return Status::LibraryError("out of memory");
  std::vector<EncodedPacket> encoded;
  // Counts frames given to the encoder, while report->pictures counts samples delivered; the two
  // can differ while the encoder holds pictures back.
  uint64_t decodedPictures = 0;
  int64_t firstPts = AV_NOPTS_VALUE;
  // Starts at -1 so that the first picture may have time 0.
  int64_t lastMs = -1;

  auto deliver = [&]() -> Status {
    for (EncodedPacket& out : encoded) {
      const bool key = ClassifyPicture(source.codecType(), out.data).keyFrame;
      if (report->pictures == 0 && !key) continue;
      const std::vector<uint8_t> payload = repeater.Process(out.data, key);
      // out.pts is in milliseconds, because drainDecoder sets the frame times in that unit.
      const uint64_t time = startTime + static_cast<uint64_t>(std::max<int64_t>(0, out.pts));
      Status delivered =
          sink(Sample::Build(Describe(source.codecType(), time, parameters, key), payload));
      if (!delivered.ok()) return delivered;
      ++report->pictures;
      if (key) ++report->keyFrames;
    }
    // The vector is reused for each Encode and for Flush; packets already handed on must not stay
    // in it.
    encoded.clear();
    return Status::Ok();
  };
  // Takes out each frame that is ready, encodes it and delivers the result at once, until the
  // decoder wants input (EAGAIN) or has ended (EOF). It overwrites result.
  auto drainDecoder = [&]() -> Status {
    while ((result = avcodec_receive_frame(decoder.get(), frame.get())) == 0) {
      int64_t pts = frame->best_effort_timestamp;
      int64_t ms;
      if (pts == AV_NOPTS_VALUE) {
        ms = source.FrameMilliseconds(decodedPictures);
      } else {
        // Times count from the first decoded picture: in a 1/90000 time base, a first pts of 3000
        // and a pts of 6000 give 33 ms.
        if (firstPts == AV_NOPTS_VALUE) firstPts = pts;
        ms = av_rescale_q(pts - firstPts, source.stream()->time_base, AVRational{1, 1000});
      }
      // For example, a second picture at 40 ms moves to 41.
      if (ms <= lastMs) ms = lastMs + 1;  // the encoder wants rising times
      lastMs = ms;
      frame->pts = ms;
      const bool key =
          decodedPictures == 0 || frame->key_frame != 0 || frame->pict_type == AV_PICTURE_TYPE_I;
      Status encodedStatus = encoder->Encode(*frame, key, &encoded);
      av_frame_unref(frame.get());
      if (!encodedStatus.ok()) return encodedStatus;
      ++decodedPictures;
      Status delivered = deliver();
      if (!delivered.ok()) return delivered;
    }
    if (result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
      return Status(StatusCode::kCorruptData, "the file did not decode: " + AvErrorText(result));
    }
    return Status::Ok();
  };

  AVPacket* packet = nullptr;
  while ((status = source.Next(&packet)).ok()) {
    while (true) {
      result = avcodec_send_packet(decoder.get(), packet);
      // Kept before draining, which overwrites result.
      const bool full = result == AVERROR(EAGAIN);
      status = drainDecoder();
      if (!status.ok()) return status;
      // A full decoder takes the packet once its pictures are out; a damaged packet is
      // skipped and the decoder picks up at the next one.
      if (!full) break;
    }
  }
  if (status.code() != StatusCode::kEndOfData) return status;
  // A null packet tells the decoder that the input has ended, so it gives out the pictures it
  // still holds. These go into the encoder, which is why the encoder is flushed only afterwards.
  avcodec_send_packet(decoder.get(), nullptr);
  status = drainDecoder();
  if (!status.ok()) return status;
  status = encoder->Flush(&encoded);
  if (!status.ok()) return status;
  return deliver();
}

}  // namespace

// Checks the structure in a pass of its own before the sink gets anything, so a file that cannot
// be read to its end fails without a single sample handed on. Then one of the two packing passes
// runs. A null report is allowed; a local one takes its place.
Status SamplePacker::PackFile(const std::string& path, const std::function<Status(Sample&&)>& sink,
                              PackReport* report) {
  ConfigureFfmpegLog();
  PackReport local;
  PackReport& out = report != nullptr ? *report : local;
  // The passes rely on pictures starting at 0: a count left from an earlier file would turn off
  // the wait for the first key frame.
  out = PackReport{};
  std::string problem;
  Status status = CheckStructure(path, &problem);
  if (!status.ok()) return status;
  {
    // Opened only for codec and size; the block closes this source before the next pass opens the
    // file.
    VideoSource source;
    status = source.Open(path);
    if (!status.ok()) return status;
    out.codecType = source.codecType();
    out.width = static_cast<uint16_t>(source.stream()->codecpar->width);
    out.height = static_cast<uint16_t>(source.stream()->codecpar->height);
  }
  if (problem.empty()) return CopyPictures(path, options_.startTime, sink, &out);
  out.reencoded = true;
  // Gives, for example, "the file has B-frames; re-encoded without them".
  out.note = problem + "; re-encoded without them";
  return Reencode(path, options_.startTime, options_.threads, sink, &out);
}

}  // namespace Zel::Media
