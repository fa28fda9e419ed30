// The recorded pictures a run should have delivered and did not: the component drops a
// picture whose header is damaged and, when it transcodes, one it cannot decode.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/zelstream/sample_times.h"

namespace Zelstream {

// How the component picks the pictures it delivers.
struct DeliveryRule {
  bool transcodes = false;      // pictures are decoded and encoded again
  uint32_t frameInterval = 40;  // the least spacing of transcoded pictures, in ms
};

// The samples of `recorded` (one channel's, in recording order, within the times the run's
// pictures cover) that were due for delivery but were not delivered. `delivered`: the recorded
// times of the delivered pictures, in any order.
std::vector<RecordedSample> UndeliveredSamples(const std::vector<RecordedSample>& recorded,
                                               std::vector<uint64_t> delivered,
                                               const DeliveryRule& rule);

}  // namespace Zelstream
