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

}  // namespace Zelstream
