// Building the API's JSON answers from the store's figures.
#include "tools/serve/api_answers.h"

#include <nlohmann/json.hpp>

#include "tools/zelstream/codec_names.h"
#include "tools/zelstream/store_connection.h"

namespace ZelServe {
namespace {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& json) {
  // Writes compact JSON on one line. Text that is not valid UTF-8 gets replacement characters; the
  // default handler would throw and lose the whole answer.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Starting from Json::array() makes an empty list come out as [] and not as null.
Json RunsJson(const std::vector<Run>& runs) {
  Json list = Json::array();
  for (const Run& run : runs) {
    list.push_back(Json{{"first", Zelstream::FormatIsoTime(run.first)},
                        {"last", Zelstream::FormatIsoTime(run.last)}});
  }
  return list;
}

}  // namespace

// Takes one summary per channel from the reader and adds the picture format and the runs to each.
// Times go out as ISO text, counts as numbers.
std::string ChannelsAnswer(const StoreReader& reader) {
  Json channels = Json::array();
  for (const ZelChannelSummary& summary : reader.Channels()) {
    // A channel without pictures has no first or last time to report, so it is left out of the
    // list.
    if (summary.samples == 0) continue;
    // The format may be absent. The channel is still listed then, with an empty codec and a width
    // and height of 0.
    const std::optional<ChannelFormat> format = reader.Format(summary.channelId);
    // Without a pause the whole recording is one run, and no row need be read for it.
    const std::vector<Run> runs = summary.gaps == 0
                                      ? std::vector<Run>{Run{summary.firstTime, summary.lastTime}}
                                      : reader.Runs(summary.channelId, summary.firstTime,
                                                    summary.lastTime, Zelstream::kGapThresholdMs);
    channels.push_back(Json{
        {"channel", summary.channelId},
        {"first", Zelstream::FormatIsoTime(summary.firstTime)},
        {"last", Zelstream::FormatIsoTime(summary.lastTime)},
        {"pictures", summary.samples},
        {"keyFrames", summary.keyFrames},
        {"bytes", summary.bytes},
        {"codec", format ? Zelstream::CodecName(format->codecType) : std::string()},
        {"width", format ? format->width : 0},
        {"height", format ? format->height : 0},
        {"runs", RunsJson(runs)},
    });
  }
  return Dump(Json{{"channels", channels}});
}

// The range is repeated in the answer because the caller may have filled in a default for either
// end; the client then sees which range the runs belong to.
std::string RunsAnswer(const StoreReader& reader, int64_t channelId, StoreTime from, StoreTime to) {
  return Dump(
      Json{{"channel", channelId},
           {"from", Zelstream::FormatIsoTime(from)},
           {"to", Zelstream::FormatIsoTime(to)},
           {"runs", RunsJson(reader.Runs(channelId, from, to, Zelstream::kGapThresholdMs))}});
}

std::string KeyFramesAnswer(const StoreReader& reader, int64_t channelId, StoreTime from,
                            StoreTime to, size_t max) {
  // Filled in by the KeyFrames call below, so it may only be read after it. It is reported beside
  // the list, which holds at most max entries.
  size_t total = 0;
  const std::vector<SampleRow> frames = reader.KeyFrames(channelId, from, to, max, &total);
  Json list = Json::array();
  for (const SampleRow& row : frames) {
    list.push_back(Json{{"sampleId", row.sampleId}, {"time", Zelstream::FormatIsoTime(row.time)}});
  }
  return Dump(Json{{"channel", channelId},
                   {"from", Zelstream::FormatIsoTime(from)},
                   {"to", Zelstream::FormatIsoTime(to)},
                   {"total", total},
                   {"keyFrames", list}});
}

std::string ErrorAnswer(const std::string& error) { return Dump(Json{{"error", error}}); }

}  // namespace ZelServe
