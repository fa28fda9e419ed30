// zelstream play: plays a channel's recording through the component in one of its database
// play modes, as a client of the streamer, and reports what was delivered.
#include <chrono>
#include <map>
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
#include "tools/zelstream/picture_loop.h"
#include "tools/zelstream/progress_bar.h"
#include "tools/zelstream/run_summary.h"
#include "tools/zelstream/store_connection.h"
#include "tools/zelstream/streamer_session.h"

namespace Zelstream {
namespace {

using std::chrono::milliseconds;
namespace PlayMode = Zel::PlayMode;
namespace PlayStatus = Zel::PlayStatus;

// The modes of the command line and the component's numbers.
const std::map<std::string, int32_t>& Modes() {
  // Built once, on the first call, and kept for the rest of the process, so the returned reference
  // stays valid. The keys must match the names that Configure accepts for --mode, since Validate
  // looks the chosen name up with at(), which throws for a name that is not here.
  static const std::map<std::string, int32_t> modes = {
      {"forward", PlayMode::Forward},          {"backward", PlayMode::Backward},
      {"fast-forward", PlayMode::FastForward}, {"fast-backward", PlayMode::FastBackward},
      {"first", PlayMode::BeginOfData},        {"last", PlayMode::EndOfData},
      {"refresh", PlayMode::Refresh},          {"locate", PlayMode::Pause},
  };
  return modes;
}

// Such a mode ends on a status code instead of a picture's id, so the finishedByStatus hook in Run
// and EndText both ask here. Validate also uses it to refuse --follow. A new mode of this kind
// must be added here, or its run would end only by a limit once a picture has come.
bool IsOneShot(int32_t mode) {
  return mode == PlayMode::BeginOfData || mode == PlayMode::EndOfData ||
         mode == PlayMode::Refresh || mode == PlayMode::Pause;
}

// Decides three things that must agree: the default start at the end of the recording, the
// reordering of picture files, and the wording of the end reached.
bool PlaysBackward(int32_t mode) {
  return mode == PlayMode::Backward || mode == PlayMode::FastBackward;
}

// Turns each byte into one UTF-16 unit without decoding UTF-8, so the result is right for ASCII
// text only.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Configure binds the options to the members, Validate derives modeNumber_ from mode_, and Run
// reads both, so the three have to be called in that order. If Validate were left out, modeNumber_
// would stay at Forward whatever --mode said.
class PlayCommand final : public Command {
 public:
  const char* name() const override { return "play"; }
  const char* description() const override {
    return "play a channel's recording through the component in a database play mode";
  }

  // The options are bound to the members by reference, so this object must outlive the parsing.
  // Times and durations are kept as text, checked here for their form and turned into values only
  // when Run needs them.
  void Configure(CLI::App& app) override {
    app.add_option("--channel", channel_, "the channel to play")
        ->required()
        ->check(ChannelNumber());
    app.add_option("--mode", mode_,
                   "forward, backward, fast-forward, fast-backward (key frames only), or the "
                   "one-shot modes first, last, refresh and locate (one picture, then pause)")
        ->check(CLI::IsMember({"forward", "backward", "fast-forward", "fast-backward", "first",
                               "last", "refresh", "locate"}))
        ->capture_default_str();
    // The lower bound above zero matters beyond the request itself: in the fast modes the picture
    // loop divides recorded distances by this value when --realtime is given.
    app.add_option("--speed", speed_,
                   "speed factor of the fast modes: each next key frame lies at least speed x 40 "
                   "ms away")
        ->check(DecimalIn(0.01, 10000.0))
        ->capture_default_str();
    app.add_option("--from", from_,
                   std::string("where to start: the picture shown at that time (the last one at "
                               "or before it; a time before the recording means its first "
                               "picture). ") +
                       kTimeFormsHelp +
                       ". Default: the start of the recording, backward modes its end")
        ->check(TimeText());
    app.add_option("--sample", sample_, "start at the picture with this SampleId")
        ->check(WholeNumberIn(1, INT64_MAX));
    app.add_flag("--follow", follow_,
                 "forward modes: go on past the end of the recording, waiting for new pictures");
    app.add_option("--count", count_, "stop after this many pictures")
        ->check(WholeNumberIn(1, 100000000));
    app.add_option("--duration", duration_, "stop after playing this long")
        ->check(DurationIn(1, 24 * kHourMs));
    app.add_flag("--realtime", realtime_,
                 "take the pictures at their recorded pace (divided by --speed), so that the "
                 "client's buffer fills and the streamer's flow control holds it back");
    app.add_option("--out", out_,
                   "write the pictures: FILE.h264 (or .h265, .mjpeg) as one elementary stream "
                   "(in decoding order), any other name as a folder of one file per picture "
                   "(JPEG files with --jpeg), numbered in playing order: newest first in the "
                   "backward modes");
    app.add_option("--wait", wait_, "the longest wait for the first picture (default 10s)")
        ->check(DurationIn(1, kHourMs));
    app.add_option("--idle", idle_,
                   "end when no picture has come for this long after the last one (default 3s; "
                   "the fast modes end so when their next step lies past the recording)")
        ->check(DurationIn(1, kHourMs));
    output_.Configure(app);
  }

  // Holds the rules that involve more than one option, which the checks on the single options in
  // Configure cannot see.
  void Validate() override {
    output_.Resolve();
    modeNumber_ = Modes().at(mode_);
    if (!from_.empty() && sample_) BadUsage("give --from or --sample, not both");
    // Locate has no position of its own to fall back on. PositionText would return an empty string
    // for it, as it does for the other one-shot modes when no start is given.
    if (modeNumber_ == PlayMode::Pause && from_.empty() && !sample_) {
      BadUsage("--mode locate needs --from or --sample");
    }
    if (follow_ && (PlaysBackward(modeNumber_) || IsOneShot(modeNumber_))) {
      BadUsage("--follow applies to the forward modes only");
    }
  }

  void CheckOutputs(const OutputRule& rule) const override {
    if (!out_.empty()) CheckPictureOutput(out_, rule);
  }

  void Run(const CommonOptions& common, Summary& summary) override {
    const StoreConnection store = StoreConnection::OpenExisting(common.store);
    // Taken once, before playing starts. The start position, the end condition and the progress
    // total all come from this one snapshot, so pictures recorded during the run do not move the
    // end.
    const ZelChannelSummary channel = store.RequireChannel(channel_);
    Summary start;  // where the run starts, put after the command's own lines
    const std::string position = PositionText(channel, start);

    std::unique_ptr<PictureOutput> output;
    if (!out_.empty()) output = MakePictureOutput(out_, OutputRule::For(common));
    // Picture files are numbered in playing order; a stream file keeps the decoding order,
    // without which it cannot be decoded.
    if (output && PlaysBackward(modeNumber_) && !IsStreamPath(out_)) {
      // If a backward run delivers the groups 4 5 6 and then 1 2 3, the wrapped output receives 6
      // 5 4 3 2 1. One group at a time is held back for this.
      output = InBackwardOrder(std::move(output));
    }

    // Declared outside the inner block so that it outlives the session that delivers into it, and
    // so that its statuses can still be read after the session is gone.
    PictureClient client;
    PictureStats stats;
    uint32_t sourceWidth = 0, sourceHeight = 0;
    LoopEnd end = LoopEnd::kReached;
    {
      StreamerSession streamer(store.handle(), channel_, client);
      output_.Apply(streamer.get());
      // Read before the request is made, so the time spent in SetPlayMode counts towards the wait
      // for the first picture and towards --duration.
      const auto started = std::chrono::steady_clock::now();
      streamer->SetPlayMode(modeNumber_, speed_, Widen(position).c_str(), 0);

      LoopLimits limits;
      limits.count = count_;
      if (!duration_.empty()) limits.run = milliseconds(DurationOf(duration_));
      if (!wait_.empty()) limits.firstPicture = milliseconds(DurationOf(wait_));
      // With --follow no idle limit is set, because a pause at the end of the recording is then
      // expected. The 3000 ms must agree with the default named in the help of --idle.
      if (!follow_) limits.idle = milliseconds(idle_.empty() ? 3000 : DurationOf(idle_));
      limits.realtime = realtime_;
      // Outside the fast modes the pace stays at 1 whatever --speed says. At speed 4 a picture
      // recorded 2000 ms from the first one is due 500 ms after it.
      limits.speed = modeNumber_ == PlayMode::FastForward || modeNumber_ == PlayMode::FastBackward
                         ? speed_
                         : 1;

      // Where the recording ends for this mode, as the channel was when the run started.
      bool sawFirst = false;
      LoopHooks hooks;
      // The picture is written before the end is judged, so the picture that ends the run is part
      // of the output. The loop has already counted it in stats by then.
      hooks.onPicture = [&](const Picture& picture) {
        if (output) output->Write(picture);
        // The delivery record carries the recorded picture's size, also when transcoded.
        sourceWidth = picture.info.width;
        sourceHeight = picture.info.height;
        const int64_t id = picture.info.sampleId;
        switch (modeNumber_) {
          case PlayMode::Forward:
            return !follow_ && id >= channel.lastSampleId;
          case PlayMode::FastForward:
            return !follow_ && id >= channel.lastKeyFrameId;
          // A group arrives oldest first, so the recording's first picture opens the last group to
          // come and must not end the run by itself. With a first group of 1 to 5, picture 1 sets
          // sawFirst and the run goes on until picture 5, whose two low flag bits are both set.
          case PlayMode::Backward:
            // The first group ends with the picture flagged as its last (3).
            sawFirst = sawFirst || id <= channel.firstSampleId;
            return sawFirst && (picture.info.flags & 3) == 3;
          case PlayMode::FastBackward:
            return id <= channel.firstKeyFrameId;
          // The one-shot modes come here. Their end is found by the status hook below, not by a
          // picture.
          default:
            return false;
        }
      };
      // Lives outside the hook so that each call goes on where the last one stopped, instead of
      // judging old codes again.
      size_t statusesSeen = 0;
      hooks.finishedByStatus = [&] {
        // A one-shot request ends with its code (1, 2 or 3) once its pictures are handed on; a
        // positioning that found nothing sends 2 without a picture.
        const std::vector<uint32_t> statuses = client.statuses();
        for (; statusesSeen < statuses.size(); ++statusesSeen) {
          const uint32_t code = statuses[statusesSeen];
          if (code == PlayStatus::BeginOfData || code == PlayStatus::EndOfData ||
              code == PlayStatus::Refreshed) {
            // Returning here leaves statusesSeen on this code, so while pictures are still queued
            // the answer is false and the same code is looked at again on the next turn. In the
            // other modes the code counts only as long as no picture has been handed on; after
            // that the loop steps past it.
            if (IsOneShot(modeNumber_) || stats.pictures == 0) return client.queued() == 0;
          }
        }
        return false;
      };
      ProgressBar progress("playing", Expected(channel));
      end = RunPictureLoop(client, streamer.get(), limits, hooks, started, stats, &progress);
      progress.Finish();
      streamer.Stop();
    }
    // Pictures that were on their way when the stop came are not counted or written.

    if (stats.pictures == 0) {
      const std::vector<uint32_t> statuses = client.statuses();
      // Reached without a picture can only come from the status hook, since the picture hook runs
      // after the picture is counted. Other ends without a picture, such as an interruption, go on
      // to the summary.
      if (end == LoopEnd::kReached) {
        Fail("nothing to play at that position in channel " + std::to_string(channel_) +
             " (status codes: " + StatusList(statuses) + ")");
      }
      if (end == LoopEnd::kNoPicture) {
        // The 10000 repeats the default of LoopLimits::firstPicture, which applies when --wait is
        // not given; the two have to change together.
        Fail("the component delivered no picture within " +
             FormatSeconds(wait_.empty() ? 10000 : DurationOf(wait_), 1) +
             " (status codes: " + StatusList(statuses) + ")" +
             (statuses.empty() ? "; this libZelMediaStream may not have database playback" : ""));
      }
    }
    // Stands after the checks above because the output gets its real name only here. The summary
    // below then names something that exists.
    if (output) output->Commit();

    summary.Field("command", "play", "command");
    summary.Field("channel", channel_, "channel");
    summary.Field(
        "mode", mode_, "mode",
        mode_ +
            (common.verbose ? " (play mode " + std::to_string(modeNumber_) + ")" : std::string()) +
            (modeNumber_ == PlayMode::FastForward || modeNumber_ == PlayMode::FastBackward
                 ? ", speed " + std::to_string(speed_).substr(0, 4)
                 : std::string()));
    summary.JsonOnly("speed", speed_);
    summary.Append(start);
    output_.Describe(sourceWidth, sourceHeight, summary);
    // The fast modes skip pictures and the one-shot ones show a few, by design.
    const DeliveryCheck check{modeNumber_ == PlayMode::Forward || modeNumber_ == PlayMode::Backward,
                              &store,
                              channel_,
                              output_.deliveryRule(),
                              common.verbose,
                              modeNumber_ == PlayMode::Backward};
    DescribeRun(stats, client, end, EndText(end), check, summary);
    if (output) {
      summary.Field("out", output->where(), "written to",
                    output->where() + " (" + std::to_string(output->files()) +
                        (output->files() == 1 ? " file)" : " files)"));
    }
  }

 private:
  // The position text of the request, and the start noted in the summary.
  std::string PositionText(const ZelChannelSummary& channel, Summary& summary) {
    // Takes precedence over the time options; Validate has already refused --sample together with
    // --from.
    if (sample_) {
      summary.Field("fromSample", *sample_, "from sample");
      return "Samples.SampleId=" + std::to_string(*sample_);
    }
    std::optional<TimePoint> point;
    if (!from_.empty()) {
      point = TimeOf(from_);
    } else if (modeNumber_ == PlayMode::Forward || modeNumber_ == PlayMode::FastForward) {
      point = TimePoint{TimePoint::Base::kStart, 0};
    } else if (PlaysBackward(modeNumber_)) {
      point = TimePoint{TimePoint::Base::kEnd, 0};
    }
    // Only first, last and refresh get this far without a point, since Validate demands a start
    // for locate.
    if (!point) return std::string();  // the one-shot modes' own positions
    StoreTime from = ResolveTime(*point, channel.firstTime, channel.lastTime);
    std::string note;
    // The condition returned below asks for pictures at or before the time, and none would match a
    // time before the first picture. For a recording that starts at 10:00, a start of 09:00 is
    // therefore raised to 10:00 and the summary notes it.
    if (from < channel.firstTime) {
      from = channel.firstTime;
      note = " (before the recording: its first picture)";
    }
    summary.Field("from", FormatIsoTime(from), "from", FormatIsoTime(from) + note);
    return "UTC(Samples.Time) <= " + SqlTimeText(from);
  }

  // The total for the progress bar, an estimate only: it counts the whole channel even when the
  // run starts in the middle. A run that follows the recording can pass it, and the bar then stays
  // at 100%. Zero, for the one-shot modes, shows a plain count.
  uint64_t Expected(const ZelChannelSummary& channel) const {
    if (count_) return *count_;
    if (modeNumber_ == PlayMode::Forward || modeNumber_ == PlayMode::Backward)
      return channel.samples;
    if (modeNumber_ == PlayMode::FastForward || modeNumber_ == PlayMode::FastBackward)
      return channel.keyFrames;
    return 0;
  }

  // The words for the summary, which depend on the mode as well as on the end. The switch has no
  // default, so a compiler can warn when a new LoopEnd value is not handled.
  std::string EndText(LoopEnd end) const {
    switch (end) {
      case LoopEnd::kReached:
        if (IsOneShot(modeNumber_)) return "the one-shot request was served";
        return PlaysBackward(modeNumber_) ? "the beginning of the recording"
                                          : "the end of the recording";
      case LoopEnd::kCount:
        return "--count pictures";
      case LoopEnd::kDuration:
        return "--duration";
      case LoopEnd::kIdle:
        return "no further picture (the end of the recording for this mode)";
      case LoopEnd::kNoPicture:
        return "no picture within the wait";
      case LoopEnd::kInterrupted:
        return "interrupted";
      case LoopEnd::kTimeout:
        // Names the default of LoopLimits::overall, 600000 ms, which Run leaves unchanged.
        return "the overall time limit (10 minutes)";
    }
    return "";
  }

  int64_t channel_ = 0;
  std::string mode_ = "forward";
  int32_t modeNumber_ = PlayMode::Forward;
  double speed_ = 1.0;
  std::string from_;
  std::optional<int64_t> sample_;
  bool follow_ = false;
  // Unset means no limit, and Expected then takes its total from the channel.
  std::optional<uint64_t> count_;
  // Empty means the option was not given. The same holds for the other text options here that have
  // no default: from_, out_, wait_ and idle_.
  std::string duration_;
  bool realtime_ = false;
  std::string out_;
  std::string wait_;
  std::string idle_;
  OutputOptions output_;
};

}  // namespace

// The class is in the unnamed namespace, so other files get it only through this function, as a
// Command that the caller owns.
std::unique_ptr<Command> MakePlayCommand() { return std::make_unique<PlayCommand>(); }

}  // namespace Zelstream
