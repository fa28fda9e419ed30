// zelstream export: reads a time range of a channel through the component's recording transfer
// (every picture, or one key frame per interval for a time-lapse) and writes it into an MP4
// file by stream copy.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "media/tools/sample.h"
#include "tools/zelstream/codec_names.h"
#include "tools/zelstream/command.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/export_files.h"
#include "tools/zelstream/interrupt.h"
#include "tools/zelstream/option_values.h"
#include "tools/zelstream/picture_client.h"
#include "tools/zelstream/progress_bar.h"
#include "tools/zelstream/reencoder.h"
#include "tools/zelstream/run_summary.h"
#include "tools/zelstream/store_connection.h"
#include "tools/zelstream/streamer_session.h"

namespace Zelstream {
namespace {

using Clock = std::chrono::steady_clock;

// Records per transfer call.
constexpr uint32_t kChunk = 32;

// Turns the channel's times and the options into one exclusive range, opens the component on that
// channel and pumps the transfer: a call delivers pictures into the client, and Drain then takes
// them out, optionally converts them, and hands them to the file writer. The running totals in
// Written tie the calls together and later feed the summary. The order matters: the range is
// checked before any file or session exists, the session closes before the files are committed,
// and the summary is filled after that, so a failure on the way leaves no finished file.
class ExportCommand final : public Command {
 public:
  const char* name() const override { return "export"; }
  const char* description() const override {
    return "export a time range of a channel into an MP4 file through the component's transfer";
  }

  void Configure(CLI::App& app) override {
    app.add_option("--channel", channel_, "the channel to export")
        ->required()
        ->check(ChannelNumber());
    app.add_option("--from", from_,
                   std::string("start of the range; the export begins at the key frame that the "
                               "picture there decodes from. ") +
                       kTimeFormsHelp)
        ->required()
        ->check(TimeText());
    app.add_option("--to", to_,
                   "end of the range, exclusive (same forms; default: the end of the recording)")
        ->check(TimeText());
    app.add_option("--out", out_, "the MP4 file to write")->required();
    // The lower bound of 1 keeps an explicit value apart from 0, which Run passes to the transfer
    // when the option is absent and every picture is wanted.
    app.add_option("--timelapse", timelapse_,
                   "one key frame per this many seconds of recording, played at --rate")
        ->check(WholeNumberIn(1, 86400));
    app.add_option("--reencode", reencodeText_,
                   "one file whatever the recording's codecs and sizes: every picture decoded, "
                   "drawn at WIDTHxHEIGHT (rounded up to multiples of 16) and encoded again as "
                   "H.264; without it, a file per run of one codec and size, by stream copy")
        ->check(SizeText());
    // The range protects the division 1000 / rate in Drain and FrameMs: 0 would divide by zero,
    // and 120 still gives a step of 8 ms.
    app.add_option("--rate", rate_, "pictures per second of a time-lapse file (default 25)")
        ->check(WholeNumberIn(1, 120));
  }

  // Run relies on these checks and does not repeat them. The optional members tell an option that
  // was not given from one set to its default, so --rate 25 without --timelapse is refused too.
  void Validate() override {
    if (rate_ && !timelapse_) BadUsage("--rate applies to --timelapse only");
    if (!reencodeText_.empty()) {
      // value() throws on text that does not parse, so this line, like the same call in Run,
      // depends on the SizeText check in Configure. Both bounds are inclusive: 16x4096 passes,
      // 16x4097 does not.
      const PictureSize size = ParsePictureSize(reencodeText_).value();
      if (size.width < 16 || size.height < 16 || size.width > 4096 || size.height > 4096) {
        BadUsage("--reencode takes a size from 16x16 to 4096x4096");
      }
    }
  }

  // Covers the first name alone. How many further files there will be depends on the codecs and
  // sizes met while reading, so ExportFiles gets the rule as well and applies it to each file it
  // starts.
  void CheckOutputs(const OutputRule& rule) const override { rule.CheckFile("--out", out_); }

  void Run(const CommonOptions& common, Summary& summary) override {
    const StoreConnection store = StoreConnection::OpenExisting(common.store);
    const ZelChannelSummary channel = store.RequireChannel(channel_);
    // The time texts are resolved here and not in Validate because ResolveTime needs the channel's
    // first and last recorded times, which are known once the store is open.
    const StoreTime from = ResolveTime(TimeOf(from_), channel.firstTime, channel.lastTime);
    // The end of the recording is exclusive too, so the default takes in its last picture.
    const StoreTime to = to_.empty()
                             ? channel.lastTime + 1
                             : ResolveTime(TimeOf(to_), channel.firstTime, channel.lastTime);
    // An explicit --to that does not lie after --from is a usage error. Without --to the same
    // condition means that --from lies past the recording, which the next test reports as an
    // ordinary failure with the recording's real limits.
    if (to <= from && !to_.empty()) BadUsage("--to must lie after --from");
    if (to <= from || !store.FirstSampleInRange(channel_, from, to)) {
      Fail("channel " + std::to_string(channel_) + " has nothing recorded from " +
           FormatIsoTime(from) + (to_.empty() ? std::string(" on") : " to " + FormatIsoTime(to)) +
           " (its recording runs from " + FormatIsoTime(channel.firstTime) + " to " +
           FormatIsoTime(channel.lastTime) + ")");
    }

    // Lives outside the block below, so the files are still pending when the session has closed.
    // Leaving by an exception skips Commit.
    ExportFiles writer(out_, OutputRule::For(common));
    std::optional<Reencoder> reencoder;
    if (!reencodeText_.empty()) {
      const PictureSize size = ParsePictureSize(reencodeText_).value();
      reencoder.emplace(size.width, size.height);
    }

    // Declared before the session that receives it, so that it outlives the session: pictures are
    // delivered into this object while transfer calls run.
    PictureClient client;
    Written written;
    const Clock::time_point began = Clock::now();
    {
      StreamerSession streamer(store.handle(), channel_, client);
      const uint32_t interval = timelapse_.value_or(0);
      ProgressBar progress("exporting", 100);
      const uint64_t fromValue = from;
      const uint64_t toValue = to;
      // The first call can already deliver pictures, so Drain follows it before the loop is
      // tested. Otherwise a range that fits into one call, where no more is reported, would lose
      // its pictures.
      bool more = streamer->BeginTransfer(&fromValue, &toValue, interval, kChunk, 0) != 0;
      Drain(client, writer, reencoder, written);
      // An interrupt ends the reading but not the command: the pictures written so far are still
      // committed and summarised.
      while (more && !Interrupted()) {
        if (written.pictures > 0 && to > from) {
          // The export may begin at a key frame before --from, so the inner min turns an earlier
          // time into 0 instead of letting the unsigned subtraction wrap. With from = 10000 and to
          // = 20000, a last picture at 15000 gives 50 percent and one at 9000 gives 0.
          progress.Update(std::min<uint64_t>(
              100, (written.last - std::min(written.last, from)) * 100 / (to - from)));
        }
        more = streamer->TransferNext(interval) != 0;
        Drain(client, writer, reencoder, written);
      }
      streamer->EndTransfer();
      progress.Finish();
    }
    // Tested before Commit, so an export without a written picture gives no file its name.
    if (written.pictures == 0) {
      Fail("the component's transfer delivered no picture although channel " +
           std::to_string(channel_) + " holds pictures from " + FormatIsoTime(from) + " to " +
           FormatIsoTime(to) + "; this libZelMediaStream may not have the recording transfer");
    }
    writer.Commit();
    // Taken after Commit, so the time for completing the files counts towards the pace.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    const int64_t frameMs = FrameMs(written);
    // The distance between the first and last picture leaves out how long the last one is shown,
    // so one frame length is added. A time-lapse of 250 pictures at 25 per second spans 249 * 40 =
    // 9960 ms, and with 40 more lasts 10 s.
    const int64_t spanMs =
        static_cast<int64_t>(written.lastWritten - written.firstWritten) + frameMs;
    summary.Field("command", "export", "command");
    summary.Field("channel", channel_, "channel");
    const std::vector<ExportFiles::File>& files = writer.files();
    summary.Field("out", out_, "file",
                  files.size() == 1 ? out_
                                    : out_ + " and " + std::to_string(files.size() - 1) +
                                          " more (a file per codec and picture size)");
    // With one file the fields below already describe it. The list and the extra lines appear once
    // a change of codec or size has split the export.
    if (files.size() > 1) {
      Json list = Json::array();
      for (const ExportFiles::File& file : files) {
        list.push_back({{"file", file.name},
                        {"codec", CodecName(file.codecType)},
                        {"width", file.width},
                        {"height", file.height},
                        {"pictures", file.pictures},
                        {"first", FormatIsoTime(file.first)},
                        {"last", FormatIsoTime(file.last)}});
        summary.Line("  " + file.name + ": " + CodecName(file.codecType) + " " +
                     std::to_string(file.width) + "x" + std::to_string(file.height) + ", " +
                     std::to_string(file.pictures) + " pictures from " + FormatIsoTime(file.first) +
                     " to " + FormatIsoTime(file.last));
      }
      summary.JsonOnly("files", list);
    }
    if (written.skipped > 0) {
      summary.Field("skipped", written.skipped, "skipped",
                    std::to_string(written.skipped) +
                        " differential pictures before the first key frame of a new size or codec");
    }
    summary.Field("from", FormatIsoTime(from), "from");
    summary.Field("to", FormatIsoTime(to), "to");
    // Compares before subtracting because the times are unsigned. The note appears when the
    // transfer stepped back to a key frame: from = 10000 and a first picture at 8500 are reported
    // as 1.5 s before --from.
    summary.Field("first", FormatIsoTime(written.first), "first picture",
                  FormatIsoTime(written.first) +
                      (written.first < from
                           ? " (the key frame " +
                                 FormatSeconds(static_cast<int64_t>(from - written.first), 3) +
                                 " before --from)"
                           : std::string()));
    summary.Field("last", FormatIsoTime(written.last), "last picture");
    summary.Field("timelapseSeconds", timelapse_.value_or(0), "time-lapse",
                  timelapse_ ? "one key frame per " + std::to_string(*timelapse_) + " s, at " +
                                   std::to_string(rate_.value_or(25)) + " pictures per second"
                             : std::string("no, every picture"));
    summary.Field("pictures", written.pictures, "pictures");
    summary.Field("keyFrames", written.keyFrames, "key frames");
    // Written keeps the codec and size of the latest picture, so after a split these values, and
    // the width and height below, belong to the last file.
    summary.Field("codec", CodecName(written.codecType), "video",
                  CodecName(written.codecType) + " " + std::to_string(written.width) + "x" +
                      std::to_string(written.height) +
                      (reencodeText_.empty() ? ", stream copy" : ", re-encoded") +
                      (files.size() > 1 ? " (the last file's)" : ""));
    summary.JsonOnly("width", written.width);
    summary.JsonOnly("height", written.height);
    summary.Field("durationSeconds", static_cast<double>(spanMs) / 1000.0, "duration",
                  FormatSeconds(spanMs, 2));
    summary.Field("bytes", written.bytes, "bytes");
    summary.Field("seconds", seconds, "seconds", FormatSeconds(std::llround(seconds * 1000), 2));
    DescribePace(written.pictures, written.bytes, seconds, reencodeText_.empty(), summary);
    if (written.undecodable > 0) {
      summary.Field("undecodable", written.undecodable, "not decodable",
                    std::to_string(written.undecodable) + " pictures could not be re-encoded");
      // The total is the pictures written plus those that failed to decode. Pictures the writer
      // skipped are counted in neither and have their own field.
      summary.Warn(std::to_string(written.undecodable) + " of " +
                   std::to_string(written.undecodable + written.pictures) +
                   " pictures could not be decoded for --reencode and are not in the file");
    }
  }

 private:
  // Totals carried from one Drain call to the next. While pictures is 0, first and firstWritten
  // are not yet set, and Drain uses that as its test for the first written picture. Recorded and
  // file times are kept apart because a time-lapse respaces the pictures.
  struct Written {
    uint64_t pictures = 0, keyFrames = 0, bytes = 0;
    uint64_t skipped = 0;                         // pictures no file could take
    uint64_t undecodable = 0;                     // pictures --reencode could not decode
    StoreTime first = 0, last = 0;                // recorded times
    StoreTime firstWritten = 0, lastWritten = 0;  // times in the file
    uint8_t codecType = 0;
    uint16_t width = 0, height = 0;
  };

  // The length of one picture in the file, in whole milliseconds. A time-lapse uses the same
  // division as Drain, so both agree: 25 gives 40 and 30 gives 33. Otherwise it is the average
  // spacing, 101 pictures over 4000 ms giving 4000 / 100 = 40. A single picture has no spacing and
  // is taken as 40 ms.
  int64_t FrameMs(const Written& written) const {
    if (timelapse_) return 1000 / rate_.value_or(25);
    if (written.pictures < 2) return 40;
    return static_cast<int64_t>(written.lastWritten - written.firstWritten) /
           static_cast<int64_t>(written.pictures - 1);
  }

  // Writes what the transfer call delivered; the pictures come on this thread, during the
  // call, as recorded (the streamer does not transcode here).
  void Drain(PictureClient& client, ExportFiles& writer, std::optional<Reencoder>& reencoder,
             Written& written) const {
    // A wait of zero is enough because the pictures are already queued when the transfer call
    // returns; the loop ends when the queue is empty.
    while (std::optional<Picture> picture = client.Next(std::chrono::milliseconds(0))) {
      Zel::Media::SampleDescription description;
      description.codecType = picture->header.codecType;
      description.timeStamp = picture->time();
      if (timelapse_) {
        // A time-lapse plays its key frames at an even rate, whatever their recorded spacing.
        description.timeStamp = (written.pictures == 0 ? picture->time() : written.firstWritten) +
                                written.pictures * (1000 / rate_.value_or(25));
      }
      description.width = picture->picture.width;
      description.height = picture->picture.height;
      description.keyFrame = picture->keyFrame();
      Zel::Media::Sample sample = Zel::Media::Sample::Build(description, picture->payload);
      if (reencoder) {
        // Passes the time chosen above, so a re-encoded time-lapse keeps its even spacing.
        std::optional<Zel::Media::Sample> converted =
            reencoder->Convert(std::move(sample), description.timeStamp);
        if (!converted) {
          ++written.undecodable;
          // Skips the totals below, so the picture neither becomes the first one nor takes a
          // time-lapse slot.
          continue;
        }
        sample = std::move(*converted);
        // The encoder's output has its own codec and size. Without this update the summary would
        // name those of the recording.
        description.codecType = sample.codecType();
        description.width = sample.picture().width;
        description.height = sample.picture().height;
      }
      // The sample carries the time for the file; the recorded time goes along separately for the
      // file's own first and last times and for error messages.
      if (!writer.Write(sample, picture->time())) {
        ++written.skipped;
        continue;
      }
      if (written.pictures == 0) {
        written.first = picture->time();
        written.firstWritten = description.timeStamp;
      }
      written.last = picture->time();
      written.lastWritten = description.timeStamp;
      ++written.pictures;
      // Read from the sample as written, so after re-encoding this counts the encoder's key frames
      // and not the recorded ones. The bytes are payload too, without what the MP4 container adds.
      written.keyFrames += sample.keyFrame() ? 1 : 0;
      written.bytes += sample.payload().size();
      written.codecType = description.codecType;
      written.width = description.width;
      written.height = description.height;
    }
  }

  int64_t channel_ = 0;
  // Kept as text until Run, where the channel's limits are known. An empty to_ stands for the end
  // of the recording.
  std::string from_;
  std::string to_;
  std::string out_;
  std::optional<uint32_t> timelapse_;
  // Left empty when not given so that Validate can notice it without --timelapse; the default of
  // 25 is applied where the value is used.
  std::optional<uint32_t> rate_;
  std::string reencodeText_;
};

}  // namespace

std::unique_ptr<Command> MakeExportCommand() { return std::make_unique<ExportCommand>(); }

}  // namespace Zelstream
