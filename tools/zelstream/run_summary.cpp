// The run figures of play and live.
#include "tools/zelstream/run_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tools/zelstream/codec_names.h"
#include "tools/zelstream/sample_times.h"
#include "tools/zelstream/time_text.h"

namespace Zelstream {

// Keeps the order and the repeats of the codes; an empty list gives "none", so the summary line is
// never blank.
std::string StatusList(const std::vector<uint32_t>& statuses, bool numbers) {
  std::string text;
  for (const uint32_t status : statuses) {
    if (!text.empty()) text += ", ";
    if (numbers) text += std::to_string(status) + " ";
    text += StatusName(status);
  }
  return text.empty() ? "none" : text;
}

void DescribePace(uint64_t pictures, uint64_t bytes, double seconds, bool passedThrough,
                  Summary& summary) {
  // A run of zero seconds gets a pace of 0 instead of a division by zero. Megabytes are decimal:
  // 50000000 bytes in 2 seconds are 25.0 MB/s.
  const double rate = seconds > 0 ? static_cast<double>(pictures) / seconds : 0;
  const double megabytes = seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
  char text[64];
  if (passedThrough) {
    std::snprintf(text, sizeof text, "%.1f MB/s (passed through as stored)", megabytes);
    // Rounding to tenths keeps the JSON number in step with the one decimal of the text: 24.97
    // becomes 25 here and "25.0" there.
    summary.Field("megabytesPerSecond", std::round(megabytes * 10) / 10, "read at", text);
    summary.JsonOnly("picturesPerSecond", std::round(rate * 10) / 10);
    return;
  }
  std::snprintf(text, sizeof text, "%.1f", rate);
  summary.Field("picturesPerSecond", std::round(rate * 10) / 10, "pictures per second", text);
}

namespace {

// The recorded pictures a run should have delivered and did not.
std::vector<RecordedSample> Undelivered(const PictureStats& stats, const DeliveryCheck& check,
                                        LoopEnd end) {
  // Without a picture there is no range of times to ask the store for. Testing checked first also
  // means that check.store may stay null for a run that isn't checked.
  if (!check.checked || stats.pictures == 0) return {};
  constexpr size_t kMostChecked = 10000000;
  // Asks for the samples between the oldest and the newest delivered time, both included, so
  // recordings outside what the run covered never count as missing. The list ends at kMostChecked
  // samples; later ones are not compared.
  const std::vector<RecordedSample> recorded = RecordedSamples(
      check.store->handle(), check.channel, stats.minTime, stats.maxTime, kMostChecked);
  std::vector<RecordedSample> missing =
      UndeliveredSamples(recorded, stats.deliveredTimes, check.rule);
  if (check.groupsFromKeyFrame && end != LoopEnd::kReached) {
    // Ended within a group (by its count, its duration, an interruption): the rest of the last
    // group, after its last picture up to the next key frame, was never handed on.
    StoreTime nextKeyFrame = std::numeric_limits<StoreTime>::max();
    for (const RecordedSample& sample : recorded) {
      if (sample.keyFrame && sample.time > stats.lastTime) {
        nextKeyFrame = std::min(nextKeyFrame, sample.time);
      }
    }
    // Both bounds are exclusive. With key frames at 1000 and 2000, a picture every 200 and the
    // last one delivered at 1400, the samples at 1600 and 1800 are dropped from the list, while a
    // missing one at 1200 or at 2000 is still reported.
    std::erase_if(missing, [&](const RecordedSample& sample) {
      return sample.time > stats.lastTime && sample.time < nextKeyFrame;
    });
  }
  return missing;
}

}  // namespace

void DescribeRun(const PictureStats& stats, const PictureClient& client, LoopEnd end,
                 const std::string& endText, const DeliveryCheck& check, Summary& summary) {
  const std::vector<RecordedSample> missing = Undelivered(stats, check, end);
  if (!missing.empty()) {
    // The total is the missing and the delivered pictures together: 3 missing beside 97 delivered
    // reads "3 of 100".
    const size_t count = missing.size();
    summary.Warn(std::to_string(count) + " of " + std::to_string(count + stats.pictures) +
                 " recorded pictures " + (count == 1 ? "was" : "were") +
                 " not delivered: the component could not decode them or dropped them (the "
                 "first is sample " +
                 std::to_string(missing.front().sampleId) + ", recorded at " +
                 FormatIsoTime(missing.front().time) +
                 "; --verbose shows the component's "
                 "report)");
  }
  summary.Field("pictures", stats.pictures, "pictures");
  if (!missing.empty()) {
    summary.JsonOnly("firstUndelivered", Json{{"sampleId", missing.front().sampleId},
                                              {"time", FormatIsoTime(missing.front().time)}});
  }
  // A run that wasn't checked gets no such field at all, so "none" always means that the
  // comparison was made.
  if (check.checked) {
    summary.Field("undelivered", missing.size(), "not delivered",
                  missing.empty() ? std::string("none")
                                  : std::to_string(missing.size()) +
                                        " recorded pictures (could not be decoded or dropped)");
  }
  summary.Field("keyFrames", stats.keyFrames, "key frames");
  // The times, the codec and the size come from delivered pictures and mean nothing without one,
  // so an empty run leaves these fields out.
  if (stats.pictures > 0) {
    summary.Field("first", FormatIsoTime(stats.firstTime), "first picture");
    summary.Field("last", FormatIsoTime(stats.lastTime), "last picture");
    // The span uses the extremes because in backward play the last picture can be older than the
    // first, and their difference would be negative. Times count milliseconds: 12500 gives 12.5 in
    // the JSON.
    summary.Field("durationSeconds", static_cast<double>(stats.maxTime - stats.minTime) / 1000.0,
                  "recorded time covered",
                  FormatSeconds(static_cast<int64_t>(stats.maxTime - stats.minTime), 2));
    summary.Field("codec", CodecName(stats.codecType), "delivered as",
                  CodecName(stats.codecType) + " " + std::to_string(stats.width) + "x" +
                      std::to_string(stats.height));
    summary.JsonOnly("width", stats.width);
    summary.JsonOnly("height", stats.height);
  }
  summary.Field("bytes", stats.bytes, "bytes");
  // FormatSeconds takes whole milliseconds, so 2.5 seconds are passed as 2500.
  summary.Field("seconds", stats.seconds, "seconds",
                FormatSeconds(std::llround(stats.seconds * 1000), 2));
  DescribePace(stats.pictures, stats.bytes, stats.seconds, !check.rule.transcodes, summary);
  summary.Field("firstPictureSeconds", stats.firstPictureSeconds, "first picture after",
                FormatSeconds(std::llround(stats.firstPictureSeconds * 1000), 3));
  summary.Field("bufferPeak", client.peakQueued(), "client buffer",
                "peak " + std::to_string(client.peakQueued()) + " pictures, " +
                    std::to_string(stats.levelReports) + " level reports");
  const std::vector<uint32_t> statuses = client.statuses();
  // The JSON receives the raw codes in any case; verbose only puts the numbers before the words in
  // the text.
  summary.Field("statuses", statuses, "statuses", StatusList(statuses, check.verbose));
  summary.Field("end", LoopEndText(end), "ended by", endText);
}

}  // namespace Zelstream
