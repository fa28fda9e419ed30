// zelstream prune: deletes the oldest whole groups of pictures of a channel or of every channel
// by age (--older-than 7d) or size (--max-size 50GB), as the recording service's retention does,
// or with --dry-run says what would go.
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "outside/zel_dbi.h"
#include "tools/recording/limit_text.h"
#include "tools/zelstream/command.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/option_values.h"
#include "tools/zelstream/store_connection.h"
#include "tools/zelstream/store_text.h"
#include "tools/zelstream/time_text.h"

namespace Zelstream {
namespace {

class PruneCommand final : public Command {
 public:
  const char* name() const override { return "prune"; }
  const char* description() const override {
    return "delete the oldest recording of a channel or of every channel, whole groups of "
           "pictures (a key frame and what follows it) at a time";
  }

  void Configure(CLI::App& app) override {
    app.add_option("--older-than", olderThan_,
                   "delete what was recorded more than this long ago (like 7d, 36h, 90m)");
    app.add_option("--max-size", maxSize_,
                   "delete the oldest groups while a channel holds more (like 50GB, 1.5GiB)");
    app.add_option("--channel", channel_, "this channel only (default: every channel)")
        ->check(ChannelNumber());
    app.add_flag("--dry-run", dryRun_, "say what would be deleted, delete nothing");
  }

  void Validate() override {
    if (olderThan_.empty() && maxSize_.empty()) BadUsage("give --older-than, --max-size or both");
    if (!olderThan_.empty()) {
      const std::optional<int64_t> age = Zel::Recording::ParseAge(olderThan_);
      if (!age || *age <= 0) BadUsage("--older-than " + olderThan_ + ": an age like 7d, 36h, 90m");
      ageMs_ = *age;
    }
    if (!maxSize_.empty()) {
      const std::optional<uint64_t> size = Zel::Recording::ParseSize(maxSize_);
      if (!size || *size == 0) BadUsage("--max-size " + maxSize_ + ": a size like 50GB, 700MB");
      maxBytes_ = *size;
    }
  }

  void Run(const CommonOptions& common, Summary& summary) override {
    if (!StoreConnection::Exists(common.store)) {
      Fail("store '" + StoreDisplayText(common.store) + "' does not exist");
    }
    const StoreConnection store = StoreConnection::OpenOrCreate(common.store);
    if (channel_) store.RequireChannel(*channel_);
    ZelPruneRequest request{};
    request.channelId = channel_.value_or(0);
    const StoreTime cutoff = ageMs_ > 0 ? NowStoreTime() - static_cast<StoreTime>(ageMs_) : 0;
    request.olderThan = cutoff;
    request.maxBytes = maxBytes_;
    request.dryRun = dryRun_ ? 1 : 0;
    ZelPruneReport report{};
    if (!ZelServer_Prune(store.handle(), &request, &report)) Fail(LastStoreError());

    summary.Field("command", "prune", "command");
    summary.Field("store", StoreDisplayText(common.store), "store");
    if (channel_) {
      summary.Field("channel", *channel_, "channel");
    } else {
      summary.Field("channel", nullptr, "channel", "every channel");
    }
    if (ageMs_ > 0) {
      summary.Field("olderThan", FormatIsoTime(cutoff), "older than",
                    FormatIsoTime(cutoff) + " (" + Zel::Recording::AgeText(ageMs_) + " ago)");
    }
    if (maxBytes_ > 0) {
      summary.Field("maxBytes", maxBytes_, "most per channel", Zel::Recording::SizeText(maxBytes_));
    }
    summary.Field("dryRun", dryRun_, "dry run", dryRun_ ? "yes, nothing was deleted" : "no");
    const std::string verb = dryRun_ ? "would go" : "deleted";
    summary.Field("pictures", report.samples, "pictures " + verb);
    summary.Field("groups", report.keyFrames, "groups " + verb);
    summary.Field(
        "bytes", report.bytes, "bytes " + verb,
        std::to_string(report.bytes) + " (" + Zel::Recording::SizeText(report.bytes) + ")");
    summary.Field("channels", report.channels, "channels touched");
    summary.Field("transactions", report.transactions, "transactions");
    summary.Field("oldestLeft", report.oldestLeft != 0 ? FormatIsoTime(report.oldestLeft) : "",
                  "oldest picture left",
                  report.oldestLeft != 0 ? FormatIsoTime(report.oldestLeft) : "-");
  }

 private:
  std::string olderThan_;
  std::string maxSize_;
  std::optional<int64_t> channel_;
  bool dryRun_ = false;
  int64_t ageMs_ = 0;
  uint64_t maxBytes_ = 0;
};

}  // namespace

std::unique_ptr<Command> MakePruneCommand() { return std::make_unique<PruneCommand>(); }

}  // namespace Zelstream
