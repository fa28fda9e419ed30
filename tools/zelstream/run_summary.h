// The figures play and live report about a run: pictures, their times, the pace, the buffer
// and the status codes the streamer sent.
#pragma once

#include <string>

#include "tools/zelstream/picture_client.h"
#include "tools/zelstream/picture_loop.h"
#include "tools/zelstream/store_connection.h"
#include "tools/zelstream/summary.h"
#include "tools/zelstream/undecoded.h"

namespace Zelstream {

// What a run is checked against: the channel's samples within the recorded times its pictures
// cover; nothing to check (the fast and one-shot modes skip pictures by design).
struct DeliveryCheck {
  bool checked = false;
  const StoreConnection* store = nullptr;
  int64_t channel = 0;
  DeliveryRule rule;
  bool verbose = false;  // --verbose: the component's raw numbers beside their words
  // Backward play: each group of pictures is handed on from its key frame, the newest last.
  bool groupsFromKeyFrame = false;
};

// Adds the run's figures, with the count of recorded pictures within the run's times that were
// not delivered (the component could not decode them, or dropped them), and a warning naming
// the first of them.
void DescribeRun(const PictureStats& stats, const PictureClient& client, LoopEnd end,
                 const std::string& endText, const DeliveryCheck& check, Summary& summary);

// "ended, paused, ended, stopped"; with `numbers` "5 ended, 0 paused, 5 ended, 4 stopped".
std::string StatusList(const std::vector<uint32_t>& statuses, bool numbers = false);

// The pace of a run: pictures per second when they were decoded or waited for, "read at N MB/s"
// when they were passed through as stored (that pace is the reading of the store, often from
// memory, not of pictures).
void DescribePace(uint64_t pictures, uint64_t bytes, double seconds, bool passedThrough,
                  Summary& summary);

}  // namespace Zelstream
