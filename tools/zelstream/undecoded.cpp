// Matching recorded samples with deliveries.
#include "tools/zelstream/undecoded.h"

#include <algorithm>

namespace Zelstream {
namespace {

// The component's spacing rule for transcoded pictures: a picture is due when more than
// interval - 20 ms have passed since the last due one.
bool IsDue(uint64_t time, uint64_t lastDue, uint64_t interval) {
  return time - lastDue + 20 > interval;
}

}  // namespace

std::vector<RecordedSample> UndeliveredSamples(const std::vector<RecordedSample>& recorded,
                                               std::vector<uint64_t> delivered,
                                               const DeliveryRule& rule) {
  std::vector<RecordedSample> missing;
  std::sort(delivered.begin(), delivered.end());
  std::vector<bool> taken(delivered.size(), false);
  uint64_t lastDue = 0;
  for (const RecordedSample& sample : recorded) {
    if (rule.transcodes && sample.time != 0) {
      if (!IsDue(sample.time, lastDue, rule.frameInterval)) continue;
      lastDue = sample.time;
    }
    // One delivery answers one sample of its time.
    auto at = std::lower_bound(delivered.begin(), delivered.end(), sample.time);
    while (at != delivered.end() && *at == sample.time && taken[at - delivered.begin()]) ++at;
    if (at != delivered.end() && *at == sample.time) {
      taken[at - delivered.begin()] = true;
    } else {
      missing.push_back(sample);
    }
  }
  return missing;
}

}  // namespace Zelstream
