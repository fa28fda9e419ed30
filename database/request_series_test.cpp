// Play requests made in a rapid series by one client: the last one wins, with its own mode,
// speed, position text and locate, never mixed with those of an earlier request.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/playback_test_support.h"

namespace Zel::Testing {
namespace {

// 400 small pictures, a key frame every 10, recorded once for the suite.
class RequestSeriesTest : public SmallClipTest<400, 10> {};

// Four requests within about a millisecond: the first picture, a pause at a text, backward
// from a text, forward from a text at picture 300. Whatever the worker was doing when each
// came, it ends playing forward from picture 300. Repeated, since the requests meet the worker
// at another step each time.
TEST_F(RequestSeriesTest, TheLastOfFourRapidRequestsWinsWhole) {
  const std::vector<int64_t> expected = Ids(pictures(), 300, 319);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PlaybackClient client;
    Player player(server(), kChannel, client);
    // The worker runs, idle after showing the last picture, when the series comes.
    player->SetPlayMode(PlayMode::EndOfData, 1.0, u"", 0);
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::EndOfData, PlayStatus::Paused}));
    // The gaps between the requests sweep 0 to 0.1 ms, round after round.
    const auto gap = std::chrono::microseconds(round % 20 * 5);
    auto pause = [&] {
      const auto until = std::chrono::steady_clock::now() + gap;
      while (std::chrono::steady_clock::now() < until) {
      }
    };
    player->SetPlayMode(PlayMode::BeginOfData, 1.0, u"", 0);
    pause();
    player->SetPlayMode(PlayMode::Pause, 1.0, AtOrBefore(pictures()[100].time).c_str(), 0);
    pause();
    player->SetPlayMode(PlayMode::Backward, 1.0, AtOrBefore(pictures()[200].time).c_str(), 0);
    pause();
    player->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(pictures()[300].time).c_str(), 0);
    // Forward play from 300 shows 300 to 319 in a row, first thing after the requests or
    // after what an earlier request showed, but never as the continuation of picture 299. The
    // client reports no buffer level: a run that went elsewhere is held by flow control.
    auto fromStart = [&] {
      const std::vector<int64_t> ids = client.sampleIds();
      const auto start = std::find(ids.rbegin(), ids.rend(), expected.front());
      if (start == ids.rend()) return std::vector<int64_t>();
      const auto first = start.base() - 1;
      if (first != ids.begin() && *(first - 1) == pictures()[299].sampleId) {
        return std::vector<int64_t>();
      }
      return std::vector<int64_t>(first, ids.end());
    };
    WaitForOrQuiet(
        client, [&] { return fromStart().size() >= expected.size(); }, nullptr);
    player.Release();
    std::vector<int64_t> run = fromStart();
    const std::vector<int64_t> ids = client.sampleIds();
    ASSERT_GE(run.size(), expected.size())
        << "no forward play from picture 300; " << ids.size() << " pictures, the last "
        << (ids.empty() ? 0 : ids.back());
    run.resize(expected.size());
    ASSERT_EQ(run, expected);
  }
}

}  // namespace
}  // namespace Zel::Testing
