// zelstream info: what the store holds, per channel: first and last time, pictures, key frames,
// bytes and the gaps in the recording.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/zelstream/codec_names.h"
#include "tools/zelstream/command.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/option_values.h"
#include "tools/zelstream/sample_times.h"
#include "tools/zelstream/store_connection.h"
#include "tools/zelstream/store_text.h"

namespace Zelstream {
namespace {

// Changes unit at ten of the larger one, which keeps small amounts precise: 10239 stays "10239 B",
// 10240 becomes "10.0 kB", and 9 MB still reads "9216.0 kB". The units are powers of 1024.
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

// Rows of cells as lines whose columns line up, two blanks apart; the last column is not padded.
std::vector<std::string> TableLines(const std::vector<std::vector<std::string>>& rows) {
  // Two passes: the widest cell of each column must be known before the first line can be padded.
  std::vector<size_t> widths;
  for (const std::vector<std::string>& row : rows) {
    // Grows to the longest row seen so far, so rows may differ in length.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::vector<std::string> lines;
  for (const std::vector<std::string>& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Fills the cell to its column's width plus the two blanks: under the heading "channel", the
      // cell "12" gets 7 - 2 + 2 = 7 blanks.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    lines.push_back(line);
  }
  return lines;
}

// The span of a channel's recording: from its first picture to the end of its last, taking
// the last picture's length as the channel's average spacing.
int64_t SpanMs(const ZelChannelSummary& channel) {
  const uint64_t between = channel.lastTime - channel.firstTime;
  // A count of n pictures has n - 1 spacings, and the test keeps a single picture from dividing by
  // zero. For 101 pictures over 4000 ms the spacing is 40 and the span 4040; a single picture
  // spans 0.
  const uint64_t spacing = channel.samples > 1 ? between / (channel.samples - 1) : 0;
  return static_cast<int64_t>(between + spacing);
}

std::string FormatText(const FormatRun& format) {
  return CodecName(format.codecType) + " " + std::to_string(format.width) + "x" +
         std::to_string(format.height);
}

// The key frames read for the formats of one channel, at the most.
constexpr size_t kMostKeyFramesRead = 100000;

// Builds one channel's entry from its totals and its key frame formats, which are ordered oldest
// first. `listed` adds the whole list of formats, and `complete` says whether that list reaches
// the end of the recording; it is ignored when nothing is listed.
Json ChannelJson(const ZelChannelSummary& channel, const std::vector<FormatRun>& formats,
                 bool listed, bool complete) {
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
  // Without a gap there is no longest one, so the two keys are left out instead of showing a zero
  // length and a meaningless time.
  if (channel.gaps > 0) {
    entry["longestGapSeconds"] = static_cast<double>(channel.longestGapMilliseconds) / 1000.0;
    entry["longestGapAfter"] = FormatIsoTime(channel.longestGapStart);
  }
  // The last run is the newest. A channel for which no format was found has no codec, width or
  // height key, so a reader of the JSON must allow for their absence.
  if (!formats.empty()) {
    entry["codec"] = CodecName(formats.back().codecType);
    entry["width"] = formats.back().width;
    entry["height"] = formats.back().height;
  }
  if (listed) {
    Json list = Json::array();
    for (const FormatRun& format : formats) {
      list.push_back({{"from", FormatIsoTime(format.first)},
                      {"fromSampleId", format.firstSampleId},
                      {"codec", CodecName(format.codecType)},
                      {"width", format.width},
                      {"height", format.height}});
    }
    entry["formats"] = list;
    entry["formatsComplete"] = complete;
  }
  return entry;
}

// Gathers the channel totals and formats first, then reports them twice from the same data: as
// JSON fields and as lines of text. Asking for one channel also switches from the newest format to
// the full list of changes.
class InfoCommand final : public Command {
 public:
  const char* name() const override { return "info"; }
  const char* description() const override {
    return "show the channels of the store: first and last time (UTC), pictures, key frames, "
           "bytes, gaps (pauses of more than 2 s between pictures) and the codec and size of the "
           "newest key frame; with --channel, every change of codec or size";
  }

  void Configure(CLI::App& app) override {
    app.add_option("--channel", channel_, "show this channel only")->check(ChannelNumber());
  }

  // Reads everything from the store before the table is built. The lists of channels and formats
  // run in parallel, so an index in one is valid in the other.
  void Run(const CommonOptions& common, Summary& summary) override {
    const StoreConnection store = StoreConnection::OpenExisting(common.store);
    std::vector<ZelChannelSummary> channels;
    if (channel_) {
      channels.push_back(store.RequireChannel(*channel_));
    } else {
      channels = store.Channels();
    }
    // The JSON part is complete before the first text line, so the early return for an empty store
    // still leaves an empty "channels" array in it.
    summary.JsonOnly("command", "info");
    const std::string shown = StoreDisplayText(common.store);
    summary.JsonOnly("store", shown);
    summary.JsonOnly("gapThresholdSeconds", kGapThresholdMs / 1000.0);
    // The newest key frame's format for the table; every change for one channel asked for.
    const bool listed = channel_.has_value();
    std::vector<std::vector<FormatRun>> formats;
    formats.reserve(channels.size());
    // One flag is shared by the calls below. That is enough because it is reported only when a
    // single channel was asked for, where it can belong to no other.
    bool complete = true;
    for (const ZelChannelSummary& channel : channels) {
      // The third argument asks for the newest format alone when all channels are shown. With
      // --channel the key frames are read up to the limit, which bounds the work on a long
      // recording.
      formats.push_back(KeyFrameFormats(store.handle(), channel.channelId, !listed,
                                        kMostKeyFramesRead, &complete));
    }
    Json list = Json::array();
    for (size_t i = 0; i < channels.size(); ++i) {
      list.push_back(ChannelJson(channels[i], formats[i], listed, complete));
    }
    summary.JsonOnly("channels", list);

    if (channels.empty()) {
      summary.Line("store " + shown + " holds no recording");
      return;
    }
    summary.Line("store " + shown + ": " + std::to_string(channels.size()) +
                 (channels.size() == 1 ? " channel" : " channels"));
    // The headings are the first row, so TableLines takes their widths into account as well. The
    // cells added below must keep this order.
    std::vector<std::vector<std::string>> rows = {{"channel", "first (UTC)", "last (UTC)",
                                                   "duration", "pictures", "key frames", "bytes",
                                                   "video", "gaps"}};
    for (size_t i = 0; i < channels.size(); ++i) {
      const ZelChannelSummary& channel = channels[i];
      char duration[32];
      std::snprintf(duration, sizeof duration, "%.1f s",
                    static_cast<double>(SpanMs(channel)) / 1000.0);
      std::string gaps = std::to_string(channel.gaps);
      if (channel.gaps > 0) {
        char longest[96];
        // snprintf cuts the text at the buffer's size instead of writing past it. The bracket is
        // added only when there are gaps; otherwise the cell is a plain 0.
        std::snprintf(longest, sizeof longest, " (%.1f s in all, longest %.1f s after %s)",
                      static_cast<double>(channel.gapMilliseconds) / 1000.0,
                      static_cast<double>(channel.longestGapMilliseconds) / 1000.0,
                      FormatIsoTime(channel.longestGapStart).c_str());
        gaps += longest;
      }
      // The formats cell takes the newest run, or "-" when there is none, because back() on an
      // empty list is not allowed.
      rows.push_back({std::to_string(channel.channelId), FormatIsoTime(channel.firstTime),
                      FormatIsoTime(channel.lastTime), duration, std::to_string(channel.samples),
                      std::to_string(channel.keyFrames), Bytes(channel.bytes),
                      formats[i].empty() ? std::string("-") : FormatText(formats[i].back()), gaps});
    }
    for (std::string& line : TableLines(rows)) summary.Line(std::move(line));
    // `listed` means that exactly one channel was requested, so index 0 is that channel.
    if (listed && !formats.empty()) {
      std::string changes = "video: ";
      for (size_t i = 0; i < formats[0].size(); ++i) {
        // Each run is named with the time of its first key frame, and a separator stands before
        // all but the first, as in "video: H.264 1920x1080 from ...; H.265 1920x1080 from ...".
        changes += (i == 0 ? "" : "; ") + FormatText(formats[0][i]) + " from " +
                   FormatIsoTime(formats[0][i].first);
      }
      // Tells the reader that the list stops at the reading limit, so that its last format is not
      // taken for the one at the end of the recording.
      if (!complete) {
        changes += "; (changes after the first " + std::to_string(kMostKeyFramesRead) +
                   " key frames are not listed)";
      }
      summary.Line(changes);
    }
  }

 private:
  // Empty shows all channels in short form; a value selects one channel and its list of format
  // changes.
  std::optional<int64_t> channel_;
};

}  // namespace

std::unique_ptr<Command> MakeInfoCommand() { return std::make_unique<InfoCommand>(); }

}  // namespace Zelstream
