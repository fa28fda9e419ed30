// Key-frame peeks next to other calls of the client: a bit-rate change made while a forced
// live peek delivers reaches the playback's encoder, and a Stop made while a peek delivers
// gives the server back only once the peek is done with it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/live_test_support.h"

namespace Zel::LiveTesting {
namespace {

constexpr int64_t kChannel = 5;
constexpr uint32_t kPeekWaitMs = 5000;

class ConcurrentPeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(store.server(), 0u);
    ASSERT_EQ(TestClip().size(), 60u);
    ASSERT_TRUE(writer.Write(TestClip().size()));
  }

  TemporaryStore store;
  Recorder recorder{store.server(), kChannel};
  ClipWriter writer{recorder};
  uint64_t handlesBefore = OpenStoreHandles();
};

// --- A bit-rate change during a forced peek ------------------------------------------------------

// The bytes of the 40 pictures that forward play delivers after the first key frame,
// transcoded to 128 x 96 by the playback's encoder, after `prepare` ran on the streamer.
std::size_t PlaybackBytes(uint64_t server, const std::function<void(IZelMediaStreamer&)>& prepare) {
  ClientCallback client;
  StreamerRef streamer(server, kChannel);
  EXPECT_NE(streamer.get(), nullptr);
  if (!streamer) return 0;
  streamer->SetCallback(&client);
  streamer->SetOutputSize(128, 96);
  prepare(*streamer.get());
  streamer->SetPlayMode(PlayMode::BeginOfData, 1.0, u"", 0);
  EXPECT_TRUE(client.log.WaitForStatusTail({PlayStatus::BeginOfData, PlayStatus::Paused}));
  streamer->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
  EXPECT_TRUE(client.log.WaitForPictures(41));
  streamer.Release();
  const std::vector<ReceivedPicture> pictures = client.log.pictures();
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < 41 && i < pictures.size(); ++i) bytes += pictures[i].payload.size();
  return bytes;
}

TEST_F(ConcurrentPeekTest, ABitRateChangeDuringAForcedPeekReachesThePlaybacksEncoder) {
  constexpr uint32_t kLow = 20;
  constexpr uint32_t kHigh = 1500;
  const std::size_t low =
      PlaybackBytes(store.server(), [](IZelMediaStreamer& s) { s.SetTargetBitrate(kLow); });
  const std::size_t high =
      PlaybackBytes(store.server(), [](IZelMediaStreamer& s) { s.SetTargetBitrate(kHigh); });
  ASSERT_LT(low * 2, high) << "the bit rate shows in the playback's pictures";
  // The client sets the low rate, peeks a forced key frame, and while the peek delivers it
  // asks for the high rate.
  PeekCallback receiver;
  const std::size_t changedDuringPeek = PlaybackBytes(store.server(), [&](IZelMediaStreamer& s) {
    s.SetTargetBitrate(kLow);
    receiver.afterFrame = [&] { s.SetTargetBitrate(kHigh); };
    const uint8_t force = 1;
    EXPECT_EQ(s.PeekLiveIFrame(&force, &receiver, kPeekWaitMs), 1);
    EXPECT_EQ(receiver.log.pictureCount(), 1u);
  });
  EXPECT_GT(changedDuringPeek, (low + high) / 2)
      << "low " << low << ", high " << high << ", changed during the peek " << changedDuringPeek;
  EXPECT_EQ(receiver.references(), 0u);
}

// --- A Stop while a peek runs ------------------------------------------------------------------

struct Peek {
  const char* name;
  bool live;  // PeekLiveIFrame, else PeekRecordedIFrame
};

class StopDuringPeekTest : public ConcurrentPeekTest, public ::testing::WithParamInterface<Peek> {
 protected:
  // Peeks on `streamer` for `receiver`: the newest live key frame, or the recorded one of the
  // last picture's time.
  void PeekOn(IZelMediaStreamer& streamer, IZelMediaStreamerCallbackEx& receiver) {
    if (GetParam().live) {
      const uint8_t force = 0;
      streamer.PeekLiveIFrame(&force, &receiver, kPeekWaitMs);
    } else {
      const uint64_t time = TimeStampOf(writer.written().back());
      streamer.PeekRecordedIFrame(&time, &receiver, kPeekWaitMs);
    }
  }
};

// The streamer holds the only reference to its server handle. A Stop from another client
// thread while a peek runs: the peek works with the server until it is done (it delivers its
// picture), or finds the streamer stopped; it never uses a handle that the Stop gave back. The
// moment of the Stop is swept over the peek's steps.
TEST_P(StopDuringPeekTest, NeverLetsThePeekUseAGivenBackServer) {
  DebugCapture debug;
  ::testing::internal::CaptureStdout();
  std::size_t delivered = 0;
  for (int round = 0; round < 200; ++round) {
    uint64_t server = 0;
    ASSERT_NE(ZelServer_Open(store.connection().c_str(), &server), 0);
    IZelMediaStreamer* streamer = nullptr;
    ASSERT_EQ(CreateZelMediaStreamerObject(&streamer, server, kChannel), S_OK);
    ZelServer_Destroy(server);  // the streamer keeps its own reference
    PeekCallback receiver;
    std::atomic<bool> started{false};
    std::thread peek([&] {
      started = true;
      PeekOn(*streamer, receiver);
    });
    while (!started.load()) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 50 * 4);
    while (std::chrono::steady_clock::now() < until) {
    }
    streamer->Stop();
    peek.join();
    streamer->Release();
    delivered += receiver.log.pictureCount();
    ASSERT_EQ(receiver.references(), 0u);
  }
  const std::string trace = ::testing::internal::GetCapturedStdout();
  for (const std::string& text : {debug.text(), trace}) {
    for (const char* used : {"was destroyed", "is unknown"}) {
      const std::size_t at = text.find(used);
      EXPECT_EQ(at, std::string::npos)
          << "a given-back handle was used: " << text.substr(at < 160 ? 0 : at - 160, 200);
    }
  }
  EXPECT_EQ(OpenStoreHandles(), handlesBefore) << "every handle given back";
  EXPECT_EQ(OutstandingStoreBlocks(), 0u);
  RecordProperty("delivered", static_cast<int>(delivered));
}

INSTANTIATE_TEST_SUITE_P(Peeks, StopDuringPeekTest,
                         ::testing::Values(Peek{"Live", true}, Peek{"Recorded", false}),
                         [](const ::testing::TestParamInfo<Peek>& test) {
                           return test.param.name;
                         });

}  // namespace
}  // namespace Zel::LiveTesting
