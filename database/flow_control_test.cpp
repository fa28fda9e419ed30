// Flow control of database playback, play-mode changes in the middle of a batch, and stops in
// the middle of a fetch: nothing lost, doubled or left outstanding.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/deliver_records.h"
#include "database/playback_test_support.h"
#include "foundation/trace.h"

namespace Zel::Testing {
namespace {

class FlowControlTest : public RecordingTest {};

TEST_F(FlowControlTest, HoldsAboveTheUpperLevelAndResumesBelowTheLowerOne) {
  PlaybackClient client;
  ::testing::internal::CaptureStdout();
  {
    Player player(store().server(), 3, client);
    // The client reports no level: the positioning batch (1) and four batches of 32 are out,
    // 129 records, so the fifth batch of 32 is handed on and nothing more is fetched.
    player->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(three()[0].time).c_str(), 0);
    EXPECT_TRUE(client.WaitForFrames(1 + 5 * 32));
    // Still at the lower level: nothing resumes.
    Orlib::Trace("{level 25}");
    player->SetBufferLevel(0, 0, 25);
    Orlib::Trace("{level 24}");
    player->SetBufferLevel(0, 0, 24);
    EXPECT_TRUE(client.WaitForFrames(180));
  }
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(client.sampleIds(), Ids(three(), 0, 179)) << "nothing lost or doubled";

  const std::size_t hold = trace.find('!');
  ASSERT_NE(hold, std::string::npos) << trace;
  const std::size_t resume = trace.find('+', hold);
  ASSERT_NE(resume, std::string::npos) << trace;
  EXPECT_EQ(trace.find('>', hold), trace.find('>', resume)) << "no fetch while held";
  EXPECT_LT(trace.find("{level 24}"), resume);
  EXPECT_EQ(std::count(trace.begin(), trace.begin() + resume, '!'), 1);
  // Six batches were handed on before the hold: the positioning and five of 32.
  std::size_t batches = 0;
  for (std::size_t at = trace.find("RC:"); at < hold; at = trace.find("RC:", at + 1)) ++batches;
  EXPECT_EQ(batches, 6u);
}

TEST_F(FlowControlTest, AClientThatReportsAsItConsumesGetsEveryPictureOnce) {
  // A client that consumes at its own pace on its own thread and reports its level after each
  // bite, and not at all while it has nothing to consume: a resume that went missing would
  // stop playback for good.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PlaybackClient client;
    Player player(store().server(), 3, client);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
      std::size_t consumed = 0;
      while (!done.load()) {
        const std::size_t delivered = client.frameCount();
        if (delivered > consumed) {
          consumed = std::min(delivered, consumed + 7);
          player->SetBufferLevel(0, 0, static_cast<int32_t>(delivered - consumed));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    player->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(three()[0].time).c_str(), 0);
    EXPECT_TRUE(client.WaitForFrames(180));
    done.store(true);
    consumer.join();
    player.Release();
    EXPECT_EQ(client.sampleIds(), Ids(three(), 0, 179));
  }
}

TEST_F(FlowControlTest, AModeChangeInTheMiddleOfABatch) {
  PlaybackClient client;
  std::promise<void> changed;
  std::shared_future<void> changedFuture = changed.get_future().share();
  std::promise<void> reached;
  client.onFrame = [&](const ClientFrame&, std::size_t count) {
    // The tenth picture belongs to the first batch of 32 after the positioning.
    if (count == 10) {
      reached.set_value();
      changedFuture.wait_for(kPlaybackPatience);
    }
  };
  const uint64_t handlesBefore = AliveStoreHandles();
  {
    Player player(store().server(), 3, client);
    player->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(three()[0].time).c_str(), 0);
    ASSERT_EQ(reached.get_future().wait_for(kPlaybackPatience), std::future_status::ready);
    player->SetPlayMode(PlayMode::Backward, 1.0, u"", 0);
    changed.set_value();
    // The batch in hand is handed on to its end, then playing turns back from its last
    // picture (32): the group of key frame 30, then each earlier group.
    std::vector<int64_t> expected = Ids(three(), 0, 32);
    for (int64_t key : {30, 20, 10, 0}) {
      const int64_t end = key == 30 ? 31 : key + 9;
      const std::vector<int64_t> group = Ids(three(), key, end);
      expected.insert(expected.end(), group.begin(), group.end());
    }
    ASSERT_TRUE(
        WaitUntil([&] { return client.frameCount() >= expected.size(); }, player.operator->()));
    EXPECT_EQ(client.sampleIds(), expected);
    const std::vector<ClientFrame> frames = client.frames();
    // The batch in hand is handed on as it was fetched: forward, labelled so.
    EXPECT_EQ(frames[32].info.playMode, static_cast<uint32_t>(PlayMode::Forward));
    EXPECT_EQ(frames[33].info.playMode, static_cast<uint32_t>(PlayMode::Backward));
    EXPECT_EQ(frames[33].info.flags, kFlagReverseGroup);
    EXPECT_EQ(frames[34].info.flags, kFlagReverseGroupEnd);
  }
  EXPECT_EQ(AliveStoreHandles(), handlesBefore);
  EXPECT_EQ(client.references(), 0u);
}

class StopMidFetchTest : public RecordingTest {
 protected:
  // A fetch at the end of the data waits a minute for new rows.
  std::vector<std::string> Settings() const override {
    return {"\"tSQlMinTransferTimeout\"=dword:0000ea60"};
  }
};

TEST_F(StopMidFetchTest, StopWhileAFetchWaitsForNewRows) {
  PlaybackClient client;
  const uint64_t handlesBefore = AliveStoreHandles();
  {
    Player player(store().server(), 3, client);
    player->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
    // The last key frame and the three pictures after it; the next fetch is then waiting.
    ASSERT_TRUE(client.WaitForFrames(4));
    EXPECT_EQ(client.sampleIds(), Ids(three(), 176, 179));
  }
  EXPECT_EQ(client.statuses(), (std::vector<uint32_t>{PlayStatus::Ended, PlayStatus::Paused,
                                                      PlayStatus::Ended, PlayStatus::Stopped}));
  EXPECT_EQ(AliveStoreHandles(), handlesBefore) << "packets and data set given back";
}

TEST_F(StopMidFetchTest, ModeChangeWhileAFetchWaitsForNewRows) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  player->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForFrames(4));
  // The waiting fetch is given up at once for the new request.
  player->SetPlayMode(PlayMode::BeginOfData, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::BeginOfData, PlayStatus::Paused}));
  EXPECT_EQ(client.sampleIds().back(), three()[0].sampleId);
}

}  // namespace
}  // namespace Zel::Testing
