// zelstream info: what the store holds, per channel: first and last time, pictures, key frames,
// bytes and the gaps in the recording.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/zelstream/command.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/store_connection.h"
#include "tools/zelstream/store_text.h"

namespace Zelstream {
namespace {

std::string Bytes(uint64_t bytes) {
  char text[32];
  if (bytes >= 10ULL << 20) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  } else if (bytes >= 10ULL << 10) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / (1 << 10));
  } else {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// The span of a channel's recording: from its first picture to the end of its last, taking
// the last picture's length as the channel's average spacing.
int64_t SpanMs(const ZelChannelSummary& channel) {
  const uint64_t between = channel.lastTime - channel.firstTime;
  const uint64_t spacing = channel.samples > 1 ? between / (channel.samples - 1) : 0;
  return static_cast<int64_t>(between + spacing);
}

Json ChannelJson(const ZelChannelSummary& channel) {
  Json entry;
  entry["channel"] = channel.channelId;
  entry["first"] = FormatIsoTime(channel.firstTime);
  entry["last"] = FormatIsoTime(channel.lastTime);
  entry["durationSeconds"] = static_cast<double>(SpanMs(channel)) / 1000.0;
  entry["pictures"] = channel.samples;
  entry["keyFrames"] = channel.keyFrames;
  entry["bytes"] = channel.bytes;
  entry["firstSampleId"] = channel.firstSampleId;
  entry["lastSampleId"] = channel.lastSampleId;
  entry["gaps"] = channel.gaps;
  entry["gapSeconds"] = static_cast<double>(channel.gapMilliseconds) / 1000.0;
  if (channel.gaps > 0) {
    entry["longestGapSeconds"] = static_cast<double>(channel.longestGapMilliseconds) / 1000.0;
    entry["longestGapAfter"] = FormatIsoTime(channel.longestGapStart);
  }
  return entry;
}

class InfoCommand final : public Command {
 public:
  const char* name() const override { return "info"; }
  const char* description() const override {
    return "show the channels of the store: first and last time (UTC), pictures, key frames, "
           "bytes and gaps (pauses of more than 2 s between pictures)";
  }

  void Configure(CLI::App& app) override {
    app.add_option("--channel", channel_, "show this channel only");
  }

  void Run(const CommonOptions& common, Summary& summary) override {
    const StoreConnection store = StoreConnection::OpenExisting(common.store);
    std::vector<ZelChannelSummary> channels;
    if (channel_) {
      channels.push_back(store.RequireChannel(*channel_));
    } else {
      channels = store.Channels();
    }
    summary.JsonOnly("command", "info");
    const std::string shown = StoreDisplayText(common.store);
    summary.JsonOnly("store", shown);
    summary.JsonOnly("gapThresholdSeconds", kGapThresholdMs / 1000.0);
    Json list = Json::array();
    for (const ZelChannelSummary& channel : channels) list.push_back(ChannelJson(channel));
    summary.JsonOnly("channels", list);

    if (channels.empty()) {
      summary.Line("store " + shown + " holds no recording");
      return;
    }
    summary.Line("store " + shown + ": " + std::to_string(channels.size()) +
                 (channels.size() == 1 ? " channel" : " channels"));
    summary.Line(Pad("channel", 9) + Pad("first (UTC)", 26) + Pad("last (UTC)", 26) +
                 Pad("duration", 11) + Pad("pictures", 10) + Pad("key frames", 12) +
                 Pad("bytes", 11) + "gaps");
    for (const ZelChannelSummary& channel : channels) {
      char duration[32];
      std::snprintf(duration, sizeof duration, "%.1f s", SpanMs(channel) / 1000.0);
      std::string gaps = std::to_string(channel.gaps);
      if (channel.gaps > 0) {
        char longest[96];
        std::snprintf(longest, sizeof longest, " (%.1f s in all, longest %.1f s after %s)",
                      channel.gapMilliseconds / 1000.0, channel.longestGapMilliseconds / 1000.0,
                      FormatIsoTime(channel.longestGapStart).c_str());
        gaps += longest;
      }
      summary.Line(
          Pad(std::to_string(channel.channelId), 9) + Pad(FormatIsoTime(channel.firstTime), 26) +
          Pad(FormatIsoTime(channel.lastTime), 26) + Pad(duration, 11) +
          Pad(std::to_string(channel.samples), 10) + Pad(std::to_string(channel.keyFrames), 12) +
          Pad(Bytes(channel.bytes), 11) + gaps);
    }
  }

 private:
  std::optional<int64_t> channel_;
};

}  // namespace

std::unique_ptr<Command> MakeInfoCommand() { return std::make_unique<InfoCommand>(); }

}  // namespace Zelstream
