// The run figures of play and live.
#include "tools/zelstream/run_summary.h"

#include <cmath>
#include <cstdio>

#include "tools/zelstream/codec_names.h"
#include "tools/zelstream/time_text.h"

namespace Zelstream {

std::string StatusList(const std::vector<uint32_t>& statuses) {
  std::string text;
  for (const uint32_t status : statuses) {
    if (!text.empty()) text += ", ";
    text += std::to_string(status) + " " + StatusName(status);
  }
  return text.empty() ? "none" : text;
}

void DescribeRun(const PictureStats& stats, const PictureClient& client, LoopEnd end,
                 const std::string& endText, Summary& summary) {
  summary.Field("pictures", stats.pictures, "pictures");
  summary.Field("keyFrames", stats.keyFrames, "key frames");
  if (stats.pictures > 0) {
    summary.Field("first", FormatIsoTime(stats.firstTime), "first picture");
    summary.Field("last", FormatIsoTime(stats.lastTime), "last picture");
    summary.Field("recordedSeconds", static_cast<double>(stats.maxTime - stats.minTime) / 1000.0,
                  "recorded time covered",
                  FormatSeconds(static_cast<int64_t>(stats.maxTime - stats.minTime), 2));
    summary.Field("codec", CodecName(stats.codecType), "delivered as",
                  CodecName(stats.codecType) + " " + std::to_string(stats.width) + "x" +
                      std::to_string(stats.height));
    summary.JsonOnly("width", stats.width);
    summary.JsonOnly("height", stats.height);
  }
  summary.Field("bytes", stats.bytes, "bytes");
  summary.Field("seconds", stats.seconds, "seconds",
                FormatSeconds(std::llround(stats.seconds * 1000), 2));
  const double rate = stats.seconds > 0 ? static_cast<double>(stats.pictures) / stats.seconds : 0;
  char rateText[32];
  std::snprintf(rateText, sizeof rateText, "%.1f", rate);
  summary.Field("picturesPerSecond", std::round(rate * 10) / 10, "pictures per second", rateText);
  summary.Field("firstPictureSeconds", stats.firstPictureSeconds, "first picture after",
                FormatSeconds(std::llround(stats.firstPictureSeconds * 1000), 3));
  summary.Field("bufferPeak", client.peakQueued(), "client buffer",
                "peak " + std::to_string(client.peakQueued()) + " pictures, " +
                    std::to_string(stats.levelReports) + " level reports");
  const std::vector<uint32_t> statuses = client.statuses();
  summary.Field("statuses", statuses, "status codes", StatusList(statuses));
  summary.Field("end", LoopEndText(end), "ended by", endText);
}

}  // namespace Zelstream
