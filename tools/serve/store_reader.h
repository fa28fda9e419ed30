// The server's reads of the recording store, through libZelDBI's C interface only: channel
// summaries, the recorded runs and key frames of a time range, a channel's codec and size, and
// the neighbours of a recorded picture.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "outside/zel_dbi.h"
#include "tools/zelstream/time_text.h"

namespace ZelServe {

using Zelstream::StoreTime;

// One recorded picture as the scans see it.
struct SampleRow {
  int64_t sampleId = 0;
  StoreTime time = 0;
  bool keyFrame = false;
};

// A stretch of recording without a pause longer than the gap threshold.
struct Run {
  StoreTime first = 0;
  StoreTime last = 0;
};

// The codec and picture size of a channel, read from its newest key frame.
struct ChannelFormat {
  uint8_t codecType = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

// Reads through a server handle that the caller keeps open. Every call may come from any
// thread; each makes and gives back its own data set and packet. Failures throw
// std::runtime_error with the library's text.
class StoreReader {
 public:
  explicit StoreReader(uint64_t server) : server_(server) {}

  std::vector<ZelChannelSummary> Channels() const;
  std::optional<ZelChannelSummary> Channel(int64_t channelId) const;

  // Calls `each` for every picture of the channel with from <= time <= to, in SampleId order
  // (key frames only when asked), until it returns false.
  void Scan(int64_t channelId, StoreTime from, StoreTime to, bool keyFramesOnly,
            const std::function<bool(const SampleRow&)>& each) const;
  // The runs of the pictures in from..to: a pause of more than `gapMs` starts a new run.
  std::vector<Run> Runs(int64_t channelId, StoreTime from, StoreTime to, uint32_t gapMs) const;
  // The key frames in from..to, at most `max`, thinned evenly (first and last kept).
  // `total` (when given) receives how many there are before thinning.
  std::vector<SampleRow> KeyFrames(int64_t channelId, StoreTime from, StoreTime to, size_t max,
                                   size_t* total = nullptr) const;
  std::optional<ChannelFormat> Format(int64_t channelId) const;

  // The picture with that SampleId in the channel, and its neighbours in recording order.
  std::optional<SampleRow> Sample(int64_t channelId, int64_t sampleId) const;
  std::optional<SampleRow> After(int64_t channelId, int64_t sampleId) const;
  std::optional<SampleRow> Before(int64_t channelId, int64_t sampleId) const;
  // The picture on show at `time`: the last one at or before it.
  std::optional<SampleRow> AtOrBefore(int64_t channelId, StoreTime time) const;

 private:
  std::optional<SampleRow> One(int64_t channelId, const std::string& condition, int32_t kind) const;

  uint64_t server_;
};

}  // namespace ZelServe
