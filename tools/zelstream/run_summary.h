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
};

// Adds the run's figures, with the count of recorded pictures within the run's times that were
// not delivered (the component could not decode them, or dropped them), and a warning naming
// the first of them.
void DescribeRun(const PictureStats& stats, const PictureClient& client, LoopEnd end,
                 const std::string& endText, const DeliveryCheck& check, Summary& summary);

// "5 ended, 0 paused, 5 ended, 4 stopped".
std::string StatusList(const std::vector<uint32_t>& statuses);

}  // namespace Zelstream
