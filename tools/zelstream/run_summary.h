// The figures play and live report about a run: pictures, their times, the pace, the buffer
// and the status codes the streamer sent.
#pragma once

#include <string>

#include "tools/zelstream/picture_client.h"
#include "tools/zelstream/picture_loop.h"
#include "tools/zelstream/summary.h"

namespace Zelstream {

void DescribeRun(const PictureStats& stats, const PictureClient& client, LoopEnd end,
                 const std::string& endText, Summary& summary);

// "5 ended, 0 paused, 5 ended, 4 stopped".
std::string StatusList(const std::vector<uint32_t>& statuses);

}  // namespace Zelstream
