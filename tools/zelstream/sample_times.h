// The samples a channel holds in a time range, as the store lists them: to tell which recorded
// pictures a run should have delivered.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/zelstream/time_text.h"

namespace Zelstream {

struct RecordedSample {
  int64_t sampleId = 0;
  StoreTime time = 0;
  bool keyFrame = false;
};

// The samples of `channel` recorded from `from` to `to`, both included, in SampleId order;
// at most `limit` of them. Fails with a CommandError.
std::vector<RecordedSample> RecordedSamples(uint64_t server, int64_t channel, StoreTime from,
                                            StoreTime to, size_t limit);

// A run of a channel's key frames of one codec and picture size.
struct FormatRun {
  int64_t firstSampleId = 0;
  StoreTime first = 0;  // time of the run's first key frame
  uint8_t codecType = 0;
  uint16_t width = 0, height = 0;
};

// The formats of the channel's key frames, oldest first, read from their sample headers: with
// `newestOnly` just that of the newest one (one read), else a run for each change among the
// first `limit` key frames (*complete false when there were more).
std::vector<FormatRun> KeyFrameFormats(uint64_t server, int64_t channel, bool newestOnly,
                                       size_t limit, bool* complete);

}  // namespace Zelstream
