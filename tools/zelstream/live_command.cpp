// zelstream live: plays a channel's live stream through the component (every picture from the
// first key frame on, as a recorder writes them) until a count or a duration.
#include <chrono>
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

// Plays one channel live and reports how it went. Configure binds the options to the fields,
// Validate resolves them, and Run opens the store, starts a StreamerSession and lets
// RunPictureLoop hand each picture to the output through a hook. The hooks write into locals of
// Run, which are read again once the session is over. Only then is the output committed and the
// summary filled in, so the order of session, commit and summary matters.
class LiveCommand final : public Command {
 public:
  const char* name() const override { return "live"; }
  const char* description() const override {
    return "play a channel live through the component while a recorder writes to it (for "
           "example zelstream record --live in another terminal)";
  }

  void Configure(CLI::App& app) override {
    app.add_option("--channel", channel_, "the channel to watch")
        ->required()
        ->check(ChannelNumber());
    app.add_option("--count", count_, "stop after this many pictures")
        ->check(WholeNumberIn(1, 100000000));
    app.add_option("--duration", duration_, "stop after this long")
        ->check(DurationIn(1, 24 * kHourMs));
    // The 10s named in the help is not set here. An empty wait_ stands for it, and Run puts in
    // 10000 ms both for the limit and for the failure message; the three places have to agree.
    app.add_option("--wait", wait_, "the longest wait for the first picture (default 10s)")
        ->check(DurationIn(1, kHourMs));
    app.add_option("--out", out_,
                   "write the pictures: FILE.h264 (or .h265, .mjpeg) as one elementary stream, "
                   "any other name as a folder of one file per picture");
    output_.Configure(app);
  }

  void Validate() override {
    output_.Resolve();
    // Without either limit the loop would run until the playback ended by itself or was
    // interrupted. Giving both is allowed, and the summary names the one that ended the run.
    if (!count_ && duration_.empty()) BadUsage("give --count or --duration (or both)");
  }

  void CheckOutputs(const OutputRule& rule) const override {
    if (!out_.empty()) CheckPictureOutput(out_, rule);
  }

  void Run(const CommonOptions& common, Summary& summary) override {
    const StoreConnection store = StoreConnection::OpenExisting(common.store);
    std::unique_ptr<PictureOutput> output;
    if (!out_.empty()) output = MakePictureOutput(out_, OutputRule::For(common));

    // Client and stats live outside the block below because the failure messages and DescribeRun
    // read them after the session is gone. The client is also declared before the session that
    // refers to it, so it outlives it.
    PictureClient client;
    PictureStats stats;
    uint32_t sourceWidth = 0, sourceHeight = 0;
    LoopEnd end = LoopEnd::kReached;
    {
      StreamerSession streamer(store.handle(), channel_, client);
      // The transcoding requests have to reach the streamer before SetPlayMode starts the
      // playback.
      output_.Apply(streamer.get());
      // Taken before the play request, so times measured from it include the start of the
      // playback.
      const auto started = std::chrono::steady_clock::now();
      streamer->SetPlayMode(Zel::PlayMode::Live, 1.0, u"", 0);

      LoopLimits limits;
      limits.count = count_;
      if (!duration_.empty()) limits.run = milliseconds(DurationOf(duration_));
      limits.firstPicture = milliseconds(wait_.empty() ? 10000 : DurationOf(wait_));
      LoopHooks hooks;
      // The size is overwritten with every picture, so the summary describes the last one if the
      // size changes during the run.
      hooks.onPicture = [&](const Picture& picture) {
        if (output) output->Write(picture);
        sourceWidth = picture.info.width;
        sourceHeight = picture.info.height;
        return false;
      };
      // The live playback ends by itself when the store goes away: the worker then sends its
      // closing codes, and nothing more will come.
      hooks.finishedByStatus = [&] {
        // The Ended code alone does not finish the loop, because pictures may still be waiting in
        // the client. With 3 queued this gives false; it gives true once the queue is empty, so
        // the last pictures are not lost.
        for (const uint32_t code : client.statuses()) {
          if (code == Zel::PlayStatus::Ended) return client.queued() == 0;
        }
        return false;
      };
      // A total of 0 stands for a run that has only a duration.
      ProgressBar progress("live", count_.value_or(0));
      end = RunPictureLoop(client, streamer.get(), limits, hooks, started, stats, &progress);
      progress.Finish();
      streamer.Stop();
    }

    // Only two ends without a picture count as failures: a playback that ended by itself and a
    // first picture that did not come within the wait. An interrupt or a duration that ran out
    // still goes on to a summary with zero pictures.
    if (stats.pictures == 0) {
      if (end == LoopEnd::kReached) {
        Fail("the live playback of channel " + std::to_string(channel_) +
             " ended before its first picture (status codes: " + StatusList(client.statuses()) +
             ")");
      }
      if (end == LoopEnd::kNoPicture) {
        Fail("no live picture of channel " + std::to_string(channel_) + " within " +
             FormatSeconds(wait_.empty() ? 10000 : DurationOf(wait_), 1) +
             "; is a recorder writing to it (zelstream record --live)?");
      }
    }
    // Reached after an interrupt as well, so the pictures written up to Ctrl-C are kept.
    if (output) output->Commit();

    summary.Field("command", "live", "command");
    summary.Field("channel", channel_, "channel");
    output_.Describe(sourceWidth, sourceHeight, summary);
    std::string endText;
    switch (end) {
      case LoopEnd::kCount:
        endText = "--count pictures";
        break;
      case LoopEnd::kDuration:
        endText = "--duration";
        break;
      case LoopEnd::kReached:
        endText = "the live playback ended (the store went away)";
        break;
      case LoopEnd::kInterrupted:
        endText = "interrupted";
        break;
      default:
        endText = LoopEndText(end);
    }
    // DeliveryCheck takes the address of the store, which is why the connection is held in Run's
    // outer scope and not inside the session block.
    DescribeRun(stats, client, end, endText,
                DeliveryCheck{true, &store, channel_, output_.deliveryRule(), common.verbose},
                summary);
    if (output) {
      summary.Field("out", output->where(), "written to",
                    output->where() + " (" + std::to_string(output->files()) +
                        (output->files() == 1 ? " file)" : " files)"));
    }
  }

 private:
  int64_t channel_ = 0;
  std::optional<uint64_t> count_;
  // The durations stay as text, with empty meaning not given. Their validators have accepted them
  // by the time Run converts them with DurationOf.
  std::string duration_;
  std::string wait_;
  std::string out_;
  OutputOptions output_;
};

}  // namespace

std::unique_ptr<Command> MakeLiveCommand() { return std::make_unique<LiveCommand>(); }

}  // namespace Zelstream
