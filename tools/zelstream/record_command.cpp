// zelstream record: packs a media file or a generated test pattern into samples and writes
// them into a channel of the store through the recorder interface, optionally paced in real
// time so that live viewers see them arrive.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "media/tools/sample_packer.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_dbi.h"
#include "outside/zel_media.h"
#include "tools/zelstream/codec_names.h"
#include "tools/zelstream/command.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/interrupt.h"
#include "tools/zelstream/option_values.h"
#include "tools/zelstream/progress_bar.h"
#include "tools/zelstream/record_cameras.h"
#include "tools/zelstream/store_connection.h"
#include "tools/zelstream/store_text.h"

namespace Zelstream {
namespace {

using Zel::Media::Sample;
using Zel::Media::SampleDescription;
using Clock = std::chrono::steady_clock;

// A sample of `sample` moved by `shift` milliseconds.
Sample Shifted(const Sample& sample, int64_t shift) {
  // A moved sample is built anew from its description and payload; with no shift the original is
  // returned as it stands.
  if (shift == 0) return sample;
  const PictureInfo picture = sample.picture();
  SampleDescription description;
  description.codecType = sample.codecType();
  // The sum is done in signed numbers because the shift is negative when a file's own times lie
  // after the wanted start.
  description.timeStamp = static_cast<uint64_t>(static_cast<int64_t>(sample.timeStamp()) + shift);
  description.width = picture.width;
  description.height = picture.height;
  description.keyFrame = sample.keyFrame();
  return Sample::Build(description, sample.payload());
}

// Writes samples into one channel. Given an open store, it claims the channel at once (a
// second recorder of the channel is refused before any work); otherwise it makes the store
// only when the first sample is handed to it, so that an input that fails before yields none
// leaves no store behind.
class ChannelWriter {
 public:
  ChannelWriter(std::string store, int64_t channelId, std::optional<StoreConnection> open)
      : store_(std::move(store)), channelId_(channelId), connection_(std::move(open)) {
    if (connection_) Open();
  }
  ~ChannelWriter() {
    if (recorder_ != 0) ZelRecorder_Destroy(recorder_);
  }
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  void Write(const Sample& sample) {
    if (recorder_ == 0) Open();
    int64_t sampleId = 0;
    const std::vector<uint8_t>& bytes = sample.bytes();
    // The counters below change only after a successful write, so a refused sample is number
    // pictures_ + 1 and pictures_ is exactly what the channel received from this writer.
    if (!ZelRecorder_Write(recorder_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                           &sampleId)) {
      Fail("the store refused picture " + std::to_string(pictures_ + 1) + " at " +
           FormatIsoTime(sample.timeStamp()) + ": " + LastStoreError() +
           (pictures_ == 0 ? std::string(" (nothing was written)")
                           : "; " + std::to_string(pictures_) + " pictures were written before"));
    }
    // The first time is taken once; the last time, codec and size follow the newest sample, so
    // Report shows those of the final picture.
    if (pictures_ == 0) first_ = sample.timeStamp();
    last_ = sample.timeStamp();
    ++pictures_;
    keyFrames_ += sample.keyFrame() ? 1 : 0;
    bytes_ += bytes.size();
    codecType_ = sample.codecType();
    width_ = sample.picture().width;
    height_ = sample.picture().height;
  }

  uint64_t pictures() const { return pictures_; }
  uint64_t keyFrames() const { return keyFrames_; }
  uint64_t bytes() const { return bytes_; }
  StoreTime first() const { return first_; }
  StoreTime last() const { return last_; }
  uint8_t codecType() const { return codecType_; }
  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  // The store when it is open.
  const StoreConnection* connection() const { return connection_ ? &*connection_ : nullptr; }

 private:
  void Open() {
    // Reached from the first Write only, since recorder_ is nonzero afterwards. The store is
    // created here if Run found none.
    if (!connection_) connection_.emplace(StoreConnection::OpenOrCreate(store_));
    if (!ZelRecorder_Create(connection_->handle(), channelId_, &recorder_)) Fail(LastStoreError());
  }

  std::string store_;
  int64_t channelId_;
  std::optional<StoreConnection> connection_;
  // 0 means that no recorder has been created yet; both Write and the destructor test for it.
  uint64_t recorder_ = 0;
  uint64_t pictures_ = 0, keyFrames_ = 0, bytes_ = 0;
  StoreTime first_ = 0, last_ = 0;
  uint8_t codecType_ = 0;
  uint16_t width_ = 0, height_ = 0;
};

// Sleeps until the wall clock has caught up with `offset` milliseconds of recording time.
void PaceTo(Clock::time_point wallStart, int64_t offset) {
  // The due time is counted from the fixed start, not from the previous picture, so slow writes do
  // not add up to a drift. A time already past returns at once.
  const Clock::time_point due = wallStart + std::chrono::milliseconds(offset);
  while (!Interrupted() && Clock::now() < due) {
    // Sleeping at most 50 ms at a stretch lets an interrupt end a long wait soon. The function
    // then returns before the due time, so a caller that must not write early has to check
    // Interrupted() again.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(50)));
  }
}

class RecordCommand final : public Command {
 public:
  const char* name() const override { return "record"; }
  const char* description() const override {
    return "record a media file, a generated test pattern or cameras into channels of the store";
  }

  void Configure(CLI::App& app) override {
    app.add_option("--channel", channel_, "the channel to record into")->check(ChannelNumber());
    app.add_option("--input", input_,
                   "a media file with H.264, H.265, MJPEG or MPEG-4 video (MP4, MKV or a raw "
                   "stream); it is packed completely before anything is written, so a file "
                   "that fails leaves the store as it was; or a camera, rtsp://... or "
                   "http://... (MJPEG), recorded until --duration or Ctrl-C")
        ->check(CLI::ExistingFile | CLI::Validator(
                                        [](std::string& text) {
                                          return IsCameraInput(text) ? std::string()
                                                                     : std::string("no camera");
                                        },
                                        "CAMERA"));
    app.add_option("--config", cameras_.config,
                   "record the cameras of a TOML file until Ctrl-C, each into its channel; "
                   "SIGHUP reads the file again")
        ->check(CLI::ExistingFile);
    app.add_option("--login-file", cameras_.loginFile,
                   "camera: a file holding the camera's user:password");
    app.add_option("--login-env", cameras_.loginEnv,
                   "camera: an environment variable holding the camera's user:password");
    app.add_option("--transport", cameras_.transport, "camera: RTSP over tcp (default) or udp")
        ->check(CLI::IsMember({"tcp", "udp"}));
    app.add_option("--b-frames", cameras_.bFrames,
                   "camera: pictures with B-frames are re-encoded without them (reencode, the "
                   "default) or refused (refuse)")
        ->check(CLI::IsMember({"reencode", "refuse"}));
    app.add_option("--clock-speed", cameras_.clockSpeed,
                   "cameras, for soak runs: the arrival clock runs this many times faster than "
                   "the machine's (a day of retention in minutes)")
        ->check(CLI::Range(1.0, 10000.0));
    app.add_option("--pattern", pattern_,
                   "a generated test pattern, WIDTHxHEIGHT@RATE (e.g. 1920x1080@25)")
        ->check(PatternText());
    app.add_option("--duration", duration_,
                   "how much to record: the pattern's length (default 10s); for a file, the "
                   "most of it to take; with --live, how long to run (a file then loops)")
        ->check(DurationIn(1, 24 * kHourMs));
    app.add_option("--gop", gop_,
                   "pattern: pictures from one key frame to the next (default: "
                   "two seconds' worth)")
        ->check(WholeNumberIn(1, 10000));
    app.add_option("--codec", codec_, "pattern: h264 (default), h265, mjpeg or mpeg4")
        ->check(CLI::IsMember({"h264", "h265", "mjpeg", "jpeg", "mpeg4"}));
    app.add_option("--bitrate", bitrate_,
                   "pattern: encoder bit rate in kbit/s (default: the "
                   "codec's default quality)")
        ->check(WholeNumberIn(1, 200000));
    app.add_option("--threads", threads_,
                   "pattern: encoder threads (default 0: the encoder chooses)")
        ->check(WholeNumberIn(0, 64));
    app.add_flag("--texture", texture_,
                 "pattern: add a moving noise texture that loads the codec as camera pictures do");
    app.add_flag("--number-blocks", numberBlocks_,
                 "pattern: draw each picture's number (from 0) as a row of black and white "
                 "blocks along the bottom, for tests that read back what a viewer shows");
    app.add_option("--start", start_,
                   "time of the first picture, ISO 8601 (no offset means UTC) or now; default: "
                   "the recording ends now, or starts right after what the channel holds")
        ->check(TimeText());
    app.add_flag("--live", live_,
                 "write in real time (pictures stamped with the current time), so that live "
                 "viewers see them; a file input loops until --duration or Ctrl-C");
  }

  void Validate() override {
    if (!cameras_.config.empty() || IsCameraInput(input_)) {
      ValidateCameras();
      return;
    }
    if (!cameras_.loginFile.empty() || !cameras_.loginEnv.empty() || !cameras_.transport.empty() ||
        !cameras_.bFrames.empty()) {
      BadUsage("--login-file, --login-env, --transport and --b-frames apply to cameras only");
    }
    if (channel_ == 0) BadUsage("--channel is required");
    if (input_.empty() == pattern_.empty()) BadUsage("give exactly one of --input and --pattern");
    if (!input_.empty() &&
        (gop_ || !codec_.empty() || bitrate_ || texture_ || numberBlocks_ || threads_ != 0)) {
      BadUsage(
          "--gop, --codec, --bitrate, --texture, --number-blocks and --threads apply to "
          "--pattern only");
    }
    if (live_ && !start_.empty())
      BadUsage(
          "--live stamps pictures with the current time; "
          "--start does not apply");
    if (!start_.empty() && TimeOf(start_).base != TimePoint::Base::kAbsolute) {
      BadUsage("--start takes an absolute time (ISO 8601 or now)");
    }
  }

  void Run(const CommonOptions& common, Summary& summary) override {
    if (!cameras_.config.empty() || IsCameraInput(input_)) {
      RecordCameras(cameras_, common, summary);
      return;
    }
    // A store that exists is opened at once (its channel tells where a default start lies);
    // a missing one is made only when the first sample is ready.
    std::optional<StoreConnection> connection;
    if (StoreConnection::Exists(common.store)) {
      connection.emplace(StoreConnection::OpenOrCreate(common.store));
    }
    ChannelWriter writer(common.store, channel_, std::move(connection));
    // Read once the channel is claimed, so that no other recorder moves its end meanwhile.
    StoreTime channelEnd = 0;
    bool channelHasSamples = false;
    if (writer.connection() != nullptr) {
      if (const std::optional<ZelChannelSummary> channel = writer.connection()->Channel(channel_)) {
        channelHasSamples = true;
        channelEnd = channel->lastTime;
      }
    }
    const Clock::time_point began = Clock::now();
    std::string source;
    std::string note;
    if (!pattern_.empty()) {
      source = RecordPattern(writer, channelHasSamples, channelEnd);
    } else {
      source = RecordFile(writer, channelHasSamples, channelEnd, &note);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    Report(common, writer, source, note, seconds, summary);
  }

 private:
  void ValidateCameras() {
    if (!cameras_.config.empty() &&
        (channel_ != 0 || !input_.empty() || !pattern_.empty() || !duration_.empty())) {
      BadUsage(
          "--config names the cameras and their channels: --channel, --input, --pattern "
          "and --duration do not apply");
    }
    if (cameras_.config.empty() && channel_ == 0) BadUsage("--channel is required");
    if (!pattern_.empty() || gop_ || !codec_.empty() || bitrate_ || texture_ || numberBlocks_ ||
        threads_ != 0 || !start_.empty() || live_) {
      BadUsage(
          "a camera is recorded as it comes: the pattern options, --start and --live do "
          "not apply");
    }
    cameras_.channel = channel_;
    cameras_.input = input_;
    if (!duration_.empty()) {
      cameras_.durationMs = DurationOf(duration_);
      if (cameras_.durationMs <= 0) BadUsage("--duration must be above 0");
    }
    ValidateCameraRecord(cameras_);
  }

  // The time of the first picture for a recording of `span` milliseconds; a recording that
  // would run past the last time the store can name is refused before anything is written.
  StoreTime StartTime(int64_t span, int64_t frameMs, bool channelHasSamples,
                      StoreTime channelEnd) const {
    const StoreTime start = FirstTime(span, frameMs, channelHasSamples, channelEnd);
    const StoreTime end = start + static_cast<StoreTime>(std::max<int64_t>(0, span - frameMs));
    if (!live_ && end > kLastNameableStoreTime) {
      BadUsage("the recording would run from " + FormatIsoTime(start) + " to " +
               FormatIsoTime(end) + ", past " + FormatIsoTime(kLastNameableStoreTime) +
               ", the last time the store can name");
    }
    return start;
  }

  StoreTime FirstTime(int64_t span, int64_t frameMs, bool channelHasSamples,
                      StoreTime channelEnd) const {
    if (live_) return NowStoreTime();
    if (!start_.empty()) {
      const StoreTime start = static_cast<StoreTime>(TimeOf(start_).milliseconds);
      if (channelHasSamples && start < channelEnd) {
        Fail("--start " + FormatIsoTime(start) + " lies before the end of channel " +
             std::to_string(channel_) + "'s recording (" + FormatIsoTime(channelEnd) +
             "); a channel is recorded in time order");
      }
      return start;
    }
    StoreTime start = NowStoreTime() - static_cast<StoreTime>(span);
    if (channelHasSamples && start <= channelEnd) start = channelEnd + frameMs;
    return start;
  }

  std::string RecordPattern(ChannelWriter& writer, bool channelHasSamples, StoreTime channelEnd) {
    const PatternShape shape = ParsePattern(pattern_).value();
    const int64_t durationMs = duration_.empty() ? 10000 : DurationOf(duration_);
    Zel::Media::TestPattern::Options options;
    options.width = shape.width;
    options.height = shape.height;
    options.frameRate = shape.frameRate;
    options.keyInterval = gop_ ? *gop_ : shape.frameRate * 2;
    options.codecType = codec_.empty() ? kCodecH264 : CodecFromOption(codec_).value();
    options.frames =
        static_cast<uint32_t>(std::max<int64_t>(1, durationMs * shape.frameRate / 1000));
    options.bitrateKbps = bitrate_.value_or(0);
    options.texture = texture_;
    options.numberBlocks = numberBlocks_;
    options.threads = static_cast<int>(threads_);
    const int64_t frameMs = 1000 / shape.frameRate;
    options.startTime = StartTime(static_cast<int64_t>(options.frames) * 1000 / shape.frameRate,
                                  frameMs, channelHasSamples, channelEnd);

    ProgressBar progress("recording", options.frames);
    const Clock::time_point wallStart = Clock::now();
    // A refused write ends the generation through its status; the failure is raised again
    // once the generator has given back what it holds.
    std::optional<CommandError> refused;
    const Zel::Media::Status status =
        Zel::Media::TestPattern::Generate(options, [&](Sample&& sample) {
          if (Interrupted()) return Zel::Media::Status(Zel::Media::StatusCode::kEndOfData, "");
          if (live_)
            PaceTo(wallStart, static_cast<int64_t>(sample.timeStamp() - options.startTime));
          try {
            writer.Write(sample);
          } catch (const CommandError& error) {
            refused = error;
            return Zel::Media::Status(Zel::Media::StatusCode::kEndOfData, "");
          }
          progress.Update(writer.pictures());
          return Zel::Media::Status::Ok();
        });
    progress.Finish();
    if (refused) throw *refused;
    if (!status.ok() && status.code() != Zel::Media::StatusCode::kEndOfData) {
      Fail("the test pattern could not be made: " + status.message());
    }
    // Every MJPEG picture stands alone; the other codecs have a key frame per group.
    if (options.codecType == kCodecJpeg) {
      return "pattern " + pattern_ + ", " + CodecName(options.codecType) +
             ", every picture a key frame";
    }
    return "pattern " + pattern_ + ", " + CodecName(options.codecType) + ", key frame every " +
           std::to_string(options.keyInterval) + " pictures";
  }

  std::string RecordFile(ChannelWriter& writer, bool channelHasSamples, StoreTime channelEnd,
                         std::string* note) {
    // The whole file is packed before the store is touched: a damaged or unsuitable file
    // fails here and leaves nothing behind.
    std::vector<Sample> samples;
    Zel::Media::PackReport report;
    Zel::Media::SamplePacker packer(Zel::Media::PackOptions{});
    // -1 means no limit. With --live the duration bounds the looping further down instead, and the
    // whole file is packed.
    const int64_t limit = (!live_ && !duration_.empty()) ? DurationOf(duration_) : -1;
    {
      // The number of pictures is not known yet, so a total of 0 makes the bar a plain count. The
      // enclosing block clears it before the next bar is drawn.
      ProgressBar progress("packing", 0);
      const Zel::Media::Status status = packer.PackFile(
          input_,
          [&](Sample&& sample) {
            // The limit counts from the first picture, which is always taken, and a picture
            // exactly at the limit is left out: with 10000 ms and pictures 40 ms apart, offsets 0
            // to 9960 stay, which makes 250.
            if (limit >= 0 && !samples.empty() &&
                static_cast<int64_t>(sample.timeStamp() - samples.front().timeStamp()) >= limit) {
              return Zel::Media::Status(Zel::Media::StatusCode::kEndOfData, "");
            }
            samples.push_back(std::move(sample));
            progress.Update(samples.size());
            return Zel::Media::Status::Ok();
          },
          &report);
      if (!status.ok() && status.code() != Zel::Media::StatusCode::kEndOfData) {
        Fail("cannot record '" + input_ + "': " + status.message());
      }
    }
    if (samples.empty()) Fail("'" + input_ + "' holds no video picture");
    *note = report.note;

    const StoreTime fileFirst = samples.front().timeStamp();
    const int64_t span = static_cast<int64_t>(samples.back().timeStamp() - fileFirst);
    // The mean distance between pictures: 250 pictures over 9960 ms have 249 gaps of 40 ms. The
    // lower bound of 1 keeps a live pass from having no length, and a lone picture counts as 40
    // ms.
    const int64_t frameMs =
        samples.size() > 1 ? std::max<int64_t>(1, span / static_cast<int64_t>(samples.size() - 1))
                           : 40;
    // One frameMs is added because the last picture lasts too, so 9960 becomes a span of 10000.
    const StoreTime start = StartTime(span + frameMs, frameMs, channelHasSamples, channelEnd);

    if (!live_) {
      ProgressBar progress("recording", samples.size());
      for (const Sample& sample : samples) {
        if (Interrupted()) break;
        writer.Write(Shifted(sample, static_cast<int64_t>(start - fileFirst)));
        progress.Update(writer.pictures());
      }
    } else {
      // Loops the file, each pass after the last, in real time.
      const int64_t runMs = duration_.empty() ? -1 : DurationOf(duration_);
      // The extra frameMs puts a pass's first picture one interval after the previous pass's last.
      // Without it the two would share a timestamp.
      const int64_t passMs = span + frameMs;
      const Clock::time_point wallStart = Clock::now();
      ProgressBar progress("recording live", 0);
      for (int64_t pass = 0; !Interrupted(); ++pass) {
        for (const Sample& sample : samples) {
          const int64_t offset =
              pass * passMs + static_cast<int64_t>(sample.timeStamp() - fileFirst);
          // This leaves only the current pass; the test after the inner loop ends the run.
          if (runMs >= 0 && offset >= runMs) break;
          PaceTo(wallStart, offset);
          // PaceTo returns early on an interrupt, and this keeps the picture it was waiting for
          // from being written ahead of its time.
          if (Interrupted()) break;
          // The stamp comes from the schedule, not from the clock at the moment of writing, so the
          // spacing of the file's pictures is kept even when a write is late.
          writer.Write(Shifted(sample, static_cast<int64_t>(start - fileFirst) + pass * passMs));
          progress.Update(writer.pictures());
        }
        // With passes of 10000 ms and a run of 15000, pass 0 goes on (10000 < 15000) and pass 1
        // ends here (20000 >= 15000). Without this test, later passes would break at their first
        // picture and the loop would spin until interrupted.
        if (runMs >= 0 && (pass + 1) * passMs >= runMs) break;
      }
    }
    return "file " + input_ + " (" + CodecName(report.codecType) + ")";
  }

  void Report(const CommonOptions& common, const ChannelWriter& writer, const std::string& source,
              const std::string& note, double seconds, Summary& summary) const {
    if (writer.pictures() == 0) Fail("nothing was recorded (interrupted before the first picture)");
    const uint64_t frameMs =
        writer.pictures() > 1 ? (writer.last() - writer.first()) / (writer.pictures() - 1) : 40;
    const int64_t spanMs = static_cast<int64_t>(writer.last() - writer.first() + frameMs);
    summary.Field("command", "record", "command");
    summary.Field("store", StoreDisplayText(common.store), "store");
    summary.Field("channel", channel_, "channel");
    summary.Field("source", source, "source");
    summary.Field("codec", CodecName(writer.codecType()), "codec");
    summary.Field("width", writer.width(), "size",
                  std::to_string(writer.width()) + "x" + std::to_string(writer.height()));
    summary.JsonOnly("height", writer.height());
    summary.Field("pictures", writer.pictures(), "pictures");
    summary.Field("keyFrames", writer.keyFrames(), "key frames");
    summary.Field("first", FormatIsoTime(writer.first()), "first");
    summary.Field("last", FormatIsoTime(writer.last()), "last");
    summary.Field("durationSeconds", static_cast<double>(spanMs) / 1000.0, "duration",
                  FormatSeconds(spanMs, 2));
    summary.Field("bytes", writer.bytes(), "bytes");
    if (live_) {
      summary.Field("live", true, "live", "yes, paced in real time");
    } else {
      summary.JsonOnly("live", false);
    }
    if (Interrupted()) {
      summary.Field("interrupted", true, "interrupted",
                    std::string("yes (") + InterruptName() + "), the recording ends there");
    } else {
      summary.JsonOnly("interrupted", false);
    }
    summary.Field("seconds", seconds, "written in", FormatSeconds(std::llround(seconds * 1000), 2));
    const double rate = seconds > 0 ? static_cast<double>(writer.pictures()) / seconds : 0;
    summary.Field("picturesPerSecond", std::round(rate * 10) / 10, "pictures per second",
                  std::to_string(std::llround(rate)));
    if (!note.empty()) summary.Field("note", note, "note");
  }

  int64_t channel_ = 0;
  std::string input_;
  std::string pattern_;
  std::string duration_;
  std::optional<uint32_t> gop_;
  std::string codec_;
  std::optional<uint32_t> bitrate_;
  bool texture_ = false;
  bool numberBlocks_ = false;
  uint32_t threads_ = 0;
  std::string start_;
  bool live_ = false;
  CameraRecordOptions cameras_;
};

}  // namespace

// The class is local to this source file, so other code gets the command through this function, as
// a plain Command.
std::unique_ptr<Command> MakeRecordCommand() { return std::make_unique<RecordCommand>(); }

}  // namespace Zelstream
