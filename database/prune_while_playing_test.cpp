// Playback over a range that retention is deleting: forward play skips ahead to the next
// recorded key frame, backward play ends cleanly at the new beginning; every picture the client
// gets decodes, none comes twice, nothing hangs, every block is given back.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/playback_test_support.h"
#include "outside/zel_dbi.h"

namespace Zel::Testing {
namespace {

class PruneWhilePlayingTest : public RecordingTest {};

constexpr uint32_t kPictures = 300;
constexpr uint32_t kGroup = 10;

// Deletes the channel's groups one by one from the oldest, the newest group last, as the
// service's retention would, while the test plays.
class Pruner {
 public:
  Pruner(uint64_t server, int64_t channel, const std::vector<RecordedPicture>& pictures)
      : thread_([this, server, channel, pictures] {
          for (std::size_t i = kGroup; i < pictures.size() && !stop_; i += kGroup) {
            ZelPruneRequest request{};
            request.channelId = channel;
            request.olderThan = pictures[i].time;
            request.groupsPerTransaction = 1;
            ZelPruneReport report{};
            if (ZelServer_Prune(server, &request, &report)) deleted_ += report.samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
          }
        }) {}
  ~Pruner() {
    stop_ = true;
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  uint64_t deleted() const { return deleted_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> deleted_{0};
  std::thread thread_;
};

// Every picture decodes in the order it came and carries its own time; a picture after a skip
// is a key frame; no picture comes twice.
void ExpectWholeAndOnce(const std::vector<ClientFrame>& frames, bool forward) {
  const std::vector<DecodedTime> decoded = DecodeInOrder(frames);
  ASSERT_EQ(decoded.size(), frames.size());
  std::vector<int64_t> ids;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(decoded[i].decoded);
    EXPECT_EQ(decoded[i].timeStamp, frames[i].picture.timeStamp);
    ids.push_back(frames[i].info.sampleId);
    if (forward && i > 0 && frames[i].info.sampleId != frames[i - 1].info.sampleId + 1) {
      EXPECT_TRUE(frames[i].keyFrame()) << "a skip lands on a key frame";
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a picture came twice";
}

TEST_F(PruneWhilePlayingTest, ForwardPlaySkipsAheadOverWhatIsDeleted) {
  RecordedStore store;
  store.Record(3, EncodeClip(kPictures, kGroup, kRecordingStart));
  const std::vector<RecordedPicture> pictures = store.Channel(3);
  PlaybackClient client;
  // A client slower than the deletion, so that it is overtaken.
  client.onFrame = [](const ClientFrame&, std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  };
  uint64_t deleted = 0;
  {
    Player player(store.server(), 3, client);
    player->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(pictures.front().time).c_str(), 0);
    ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 1; }, player.operator->()));
    Pruner pruner(store.server(), 3, pictures);
    // The last picture stays: its group holds the store's newest sample.
    EXPECT_TRUE(WaitForOrQuiet(
        client,
        [&] {
          const std::vector<int64_t> ids = client.sampleIds();
          return !ids.empty() && ids.back() == pictures.back().sampleId;
        },
        player.operator->()));
    pruner.Join();
    deleted = pruner.deleted();
  }
  EXPECT_EQ(deleted, kPictures - kGroup);
  const std::vector<ClientFrame> frames = client.frames();
  ASSERT_FALSE(frames.empty());
  ExpectWholeAndOnce(frames, true);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].info.sampleId, frames[i - 1].info.sampleId) << "forward goes forward";
  }
  EXPECT_LT(frames.size(), kPictures) << "the deletion never overtook the player";
  ZelChannelSummary left{};
  uint8_t found = 0;
  ASSERT_TRUE(ZelServer_GetChannelSummary(store.server(), 3, 2000, &left, &found));
  EXPECT_EQ(left.samples, kGroup);
  EXPECT_EQ(client.references(), 0u);
}

TEST_F(PruneWhilePlayingTest, BackwardPlayEndsCleanlyAtTheNewBeginning) {
  RecordedStore store;
  store.Record(3, EncodeClip(kPictures, kGroup, kRecordingStart));
  const std::vector<RecordedPicture> pictures = store.Channel(3);
  PlaybackClient client;
  {
    Player player(store.server(), 3, client);
    player->SetPlayMode(PlayMode::Backward, 1.0, u"", 0);
    ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 1; }, player.operator->()));
    Pruner pruner(store.server(), 3, pictures);
    // Backward play meets the deletion somewhere and ends there: it goes quiet, never hangs in
    // a fetch and never starts again from the new beginning.
    WaitForOrQuiet(
        client, [] { return false; }, player.operator->(), std::chrono::milliseconds(1500));
    pruner.Join();
    player.Release();
  }
  const std::vector<ClientFrame> frames = client.frames();
  ASSERT_FALSE(frames.empty());
  ExpectWholeAndOnce(frames, false);
  const std::vector<uint32_t> statuses = client.statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), PlayStatus::Stopped), statuses.end());
  EXPECT_EQ(client.references(), 0u);
}

}  // namespace
}  // namespace Zel::Testing
