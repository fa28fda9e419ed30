// zelstream snapshot: one key frame of a channel as a JPEG file: the recorded key frame that
// the picture at a time decodes from (the component's recorded key-frame peek), or the newest
// one through the live peek.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/zelstream/command.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/option_values.h"
#include "tools/zelstream/output_options.h"
#include "tools/zelstream/picture_client.h"
#include "tools/zelstream/picture_files.h"
#include "tools/zelstream/run_summary.h"
#include "tools/zelstream/sample_times.h"
#include "tools/zelstream/store_connection.h"
#include "tools/zelstream/streamer_session.h"

namespace Zelstream {
namespace {

bool IsJpeg(const std::vector<uint8_t>& bytes) {
  return bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

class SnapshotCommand final : public Command {
 public:
  const char* name() const override { return "snapshot"; }
  const char* description() const override {
    return "write one key frame of a channel as a JPEG file: the recorded one for a time, or "
           "the newest (--live)";
  }

  void Configure(CLI::App& app) override {
    app.add_option("--channel", channel_, "the channel")->required()->check(ChannelNumber());
    app.add_option("--at", at_,
                   std::string("the time: the key frame that the picture shown then decodes from "
                               "(a time before the recording means its first picture). ") +
                       kTimeFormsHelp)
        ->check(TimeText());
    app.add_flag("--live", live_, "the channel's newest key frame, through the live peek");
    app.add_option("--out", out_, "the JPEG file to write")->required();
    app.add_option("--size", sizeText_,
                   "a smaller size, WIDTHxHEIGHT, rounded up to multiples of 16 as the component "
                   "renders (640x360 gives 640x368); pictures keep their size otherwise, also "
                   "rounded up to multiples of 16")
        ->check(SizeText());
    app.add_option("--wait", wait_, "the longest wait for the picture (default 5s)")
        ->check(DurationIn(1, 10 * kMinuteMs));
  }

  void Validate() override {
    if (at_.empty() == !live_) BadUsage("give exactly one of --at and --live");
  }

  void CheckOutputs(const OutputRule& rule) const override { rule.CheckFile("--out", out_); }

  void Run(const CommonOptions& common, Summary& summary) override {
    const StoreConnection store = StoreConnection::OpenExisting(common.store);
    const ZelChannelSummary channel = store.RequireChannel(channel_);
    std::optional<StoreTime> at;
    std::string atNote;
    Summary asked;  // the time asked for, put after the command's own lines
    if (!live_) {
      StoreTime wanted = ResolveTime(TimeOf(at_), channel.firstTime, channel.lastTime);
      if (wanted < channel.firstTime) {
        wanted = channel.firstTime;
        atNote = " (before the recording: its first picture)";
      }
      // The component's peek takes the first picture at or after a time; asking at the time
      // of the picture on show at `wanted` gives the key frame that picture decodes from.
      const std::optional<SampleAt> shown = store.LastSampleAtOrBefore(channel_, wanted);
      at = shown ? shown->time : wanted;
      asked.Field("at", FormatIsoTime(wanted), "at", FormatIsoTime(wanted) + atNote);
    }

    const auto waitMs = static_cast<uint32_t>(wait_.empty() ? 5000 : DurationOf(wait_));
    PictureClient client;
    int32_t liveResult = 0;
    {
      StreamerSession streamer(store.handle(), channel_, client);
      // A JPEG encoder for the key frame; the pipeline then decodes, renders and encodes it.
      streamer->SetEncoderFlags(1);
      if (!sizeText_.empty()) {
        const PictureSize size = ParsePictureSize(sizeText_).value();
        streamer->SetOutputSize(size.width, size.height);
      }
      if (live_) {
        const uint8_t force = 1;
        liveResult = streamer->PeekLiveIFrame(&force, client.callbackEx(), waitMs);
      } else {
        const uint64_t time = *at;
        streamer->PeekRecordedIFrame(&time, client.callbackEx(), waitMs);
      }
      streamer.Stop();
    }

    std::optional<Picture> picture = client.Next(std::chrono::milliseconds(0));
    if (!picture) {
      if (live_) {
        Fail(liveResult == -1 ? "no live picture of channel " + std::to_string(channel_) +
                                    " within " + std::to_string(waitMs) + " ms"
                              : "the live peek of channel " + std::to_string(channel_) +
                                    " fetched no key frame (result " + std::to_string(liveResult) +
                                    "); this libZelMediaStream may not have the live peek");
      }
      const std::vector<uint32_t> statuses = client.statuses();
      // The recorded peek always ends with its closing codes (0, 2, 5) to the registered
      // callback; without them it did not run.
      const bool peekRan =
          std::find(statuses.begin(), statuses.end(), Zel::PlayStatus::EndOfData) != statuses.end();
      if (peekRan) Fail(NoKeyFrameMessage(store, *at));
      Fail("the component's recorded key-frame peek delivered nothing and sent no status (codes: " +
           StatusList(statuses) + "); this libZelMediaStream may not have the recording transfer");
    }
    if (!IsJpeg(picture->payload)) {
      Fail("the component delivered the key frame as " + std::to_string(picture->payload.size()) +
           " bytes of codec type " + std::to_string(picture->header.codecType) +
           ", not as a JPEG picture");
    }

    PendingFile file(out_, OutputRule::For(common));
    {
      std::ofstream out(file.temporary(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(picture->payload.data()),
                static_cast<std::streamsize>(picture->payload.size()));
      if (!out) Fail("cannot write '" + out_ + "'");
    }
    file.Commit();

    summary.Field("command", "snapshot", "command");
    summary.Field("channel", channel_, "channel");
    summary.Append(asked);
    summary.Field("source", live_ ? "live" : "recorded", "source",
                  live_ ? "the newest key frame (live peek)" : "recorded key frame");
    summary.JsonOnly("pictures", 1);
    summary.JsonOnly("keyFrames", 1);
    summary.Field("first", FormatIsoTime(picture->time()), "key frame time");
    summary.JsonOnly("last", FormatIsoTime(picture->time()));
    summary.Field(
        "width", picture->picture.width, "size",
        std::to_string(picture->picture.width) + "x" + std::to_string(picture->picture.height) +
            (picture->info.width != picture->picture.width ||
                     picture->info.height != picture->picture.height
                 ? " (recorded " + std::to_string(picture->info.width) + "x" +
                       std::to_string(picture->info.height) + ", rendered at multiples of 16)"
                 : std::string()));
    summary.JsonOnly("height", picture->picture.height);
    summary.Field("bytes", picture->payload.size(), "bytes");
    summary.Field("out", out_, "file");
  }

 private:
  // Why the peek at `at` gave nothing: the key frame is there but could not be decoded, or
  // there is none.
  std::string NoKeyFrameMessage(const StoreConnection& store, StoreTime at) const {
    constexpr StoreTime kLookBack = 3600000;
    const std::vector<RecordedSample> before =
        RecordedSamples(store.handle(), channel_, at > kLookBack ? at - kLookBack : 0, at, 1000000);
    for (auto sample = before.rbegin(); sample != before.rend(); ++sample) {
      if (!sample->keyFrame) continue;
      return "the recorded key frame of channel " + std::to_string(channel_) + " for " +
             FormatIsoTime(at) + " (sample " + std::to_string(sample->sampleId) + ", recorded at " +
             FormatIsoTime(sample->time) +
             ") could not be decoded (--verbose shows the component's report)";
    }
    return "no recorded key frame of channel " + std::to_string(channel_) + " for " +
           FormatIsoTime(at);
  }

  int64_t channel_ = 0;
  std::string at_;
  bool live_ = false;
  std::string out_;
  std::string sizeText_;
  std::string wait_;
};

}  // namespace

std::unique_ptr<Command> MakeSnapshotCommand() { return std::make_unique<SnapshotCommand>(); }

}  // namespace Zelstream
