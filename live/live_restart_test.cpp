// Live playback asked for again after a live run ended on its own (a store failure ended it):
// the request starts live once more, whether the client makes it after it saw the end or while
// the run is still ending.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/live_test_support.h"

namespace Zel::LiveTesting {
namespace {

constexpr int64_t kChannel = 3;

struct Restart {
  const char* name;
  const char* failingCall;  // the store call that fails once and ends the live run
  bool duringTheEnd;        // asked for again when the run's first closing status came
};

// The client callback, which can hold the worker for a while in the closing PlayStatus::Paused
// of its run and tell the test that it is there.
class EndWatchingClient : public ClientCallback {
 public:
  HRESULT OnStatus(uint32_t status) override {
    ClientCallback::OnStatus(status);
    if (status == PlayStatus::Paused && watching_.exchange(false)) {
      {
        std::lock_guard lock(mutex_);
        ending_ = true;
      }
      changed_.notify_all();
      // Long enough for the test's request to meet the run's end; bounded, since the request
      // may wait for this thread to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return S_OK;
  }
  void Watch() { watching_.store(true); }
  // Waits until the worker is in its closing status; false when kPatience ran out.
  bool WaitForTheEnd() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return ending_; });
  }

 private:
  std::atomic<bool> watching_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
};

class LiveRestartTest : public ::testing::TestWithParam<Restart> {
 protected:
  void SetUp() override {
    ASSERT_NE(store.server(), 0u);
    ASSERT_EQ(TestClip().size(), 60u);
  }

  TemporaryStore store;
  Recorder recorder{store.server(), kChannel};
  ClipWriter writer{recorder};
  EndWatchingClient client;
  uint64_t handlesBefore = OpenStoreHandles();
};

TEST_P(LiveRestartTest, LiveAskedForAgainAfterAFailureEndedItStartsAgain) {
  const Restart& restart = GetParam();
  ASSERT_TRUE(writer.Write(1));
  StreamerRef streamer(store.server(), kChannel);
  ASSERT_NE(streamer.get(), nullptr);
  streamer->SetCallback(&client);
  streamer->SetPlayMode(PlayMode::Live, 1.0, u"", 0);
  ASSERT_TRUE(recorder.WaitForStreamCount(1));
  // The rest of the group before the client came is not delivered; the next group is.
  ASSERT_TRUE(writer.Write(kKeyInterval - 1));
  ASSERT_TRUE(writer.Write(kKeyInterval - 1));
  ASSERT_TRUE(client.log.WaitForPictures(kKeyInterval - 1));

  // The next picture's store call fails: the live run and the worker end.
  if (restart.duringTheEnd) client.Watch();
  ZelDBITest_FailCall(restart.failingCall, 1);
  ASSERT_TRUE(writer.Write(1));
  if (restart.duringTheEnd) {
    ASSERT_TRUE(client.WaitForTheEnd());
  } else {
    ASSERT_TRUE(client.log.WaitForStatusTail({PlayStatus::Paused, PlayStatus::Ended}));
    ASSERT_TRUE(recorder.WaitForStreamCount(0));
  }
  ZelDBITest_FailCall(restart.failingCall, 0);
  streamer->SetPlayMode(PlayMode::Live, 1.0, u"", 0);

  // Live again: a stream is open and the pictures from the next key frame on arrive.
  EXPECT_TRUE(recorder.WaitForStreamCount(1)) << "the second live request was not served";
  const std::size_t before = client.log.pictureCount();
  ASSERT_TRUE(writer.Write(std::size_t{2} * kKeyInterval));
  EXPECT_TRUE(client.log.WaitForPictures(before + kKeyInterval))
      << client.log.pictureCount() - before << " pictures after the second live request";
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  EXPECT_TRUE(recorder.WaitForStreamCount(0));
  streamer.Release();
  EXPECT_EQ(OpenStoreHandles(), handlesBefore);
  EXPECT_EQ(OutstandingStoreBlocks(), 0u);
  EXPECT_EQ(client.references(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, LiveRestartTest,
    ::testing::Values(Restart{"GetDataAfterTheEnd", "ZelLiveStream_GetData", false},
                      Restart{"DoneDataAfterTheEnd", "ZelLiveStream_DoneData", false},
                      Restart{"GetDataDuringTheEnd", "ZelLiveStream_GetData", true},
                      Restart{"DoneDataDuringTheEnd", "ZelLiveStream_DoneData", true}),
    [](const ::testing::TestParamInfo<Restart>& test) { return test.param.name; });

}  // namespace
}  // namespace Zel::LiveTesting
