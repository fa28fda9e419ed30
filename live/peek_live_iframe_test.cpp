// The live key-frame peek end to end: the newest recorded key frame of a real store, passed
// through or encoded as JPEG, once per call, for the callback given with the call.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/live_test_support.h"

namespace Zel::LiveTesting {
namespace {

constexpr int64_t kChannel = 5;
constexpr uint32_t kShortWaitMs = 50;
constexpr uint32_t kLongWaitMs = 5000;

uint32_t RoundedUpTo16(uint32_t value) { return (value + 15) / 16 * 16; }

class LivePeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(store.server(), 0u);
    ASSERT_NE(streamer.get(), nullptr);
    ASSERT_EQ(TestClip().size(), 60u);
  }

  int32_t Peek(bool force, IZelMediaStreamerCallbackEx* callback, uint32_t timeoutMs) {
    const uint8_t forceByte = force ? 1 : 0;
    return streamer->PeekLiveIFrame(&forceByte, callback, timeoutMs);
  }

  // The peek gives back everything it took: streams, blocks, callback references.
  void ExpectNothingHeld() {
    EXPECT_EQ(OpenStoreHandles(), handlesBefore);
    EXPECT_EQ(OutstandingStoreBlocks(), 0u);
    EXPECT_EQ(receiver.references(), 0u);
    EXPECT_TRUE(recorder.Streams().empty());
  }

  // The payload of picture `index` as written.
  std::vector<uint8_t> WrittenPayload(std::size_t index) const {
    const std::span<const uint8_t> payload = PayloadOf(writer.written()[index]);
    return {payload.begin(), payload.end()};
  }

  TemporaryStore store;
  Recorder recorder{store.server(), kChannel};
  ClipWriter writer{recorder};
  PeekCallback receiver;
  ClientCallback client;  // for the tests that play live as well; outlives the streamer
  uint64_t handlesBefore = OpenStoreHandles();
  StreamerRef streamer{store.server(), kChannel};
};

TEST_F(LivePeekTest, WithoutALivePictureGivesMinusOneAfterItsWait) {
  EXPECT_EQ(Peek(false, &receiver, kShortWaitMs), -1);
  EXPECT_EQ(receiver.arrivals(), 0u);
  EXPECT_EQ(receiver.log.pictureCount(), 0u);
  ExpectNothingHeld();
}

TEST_F(LivePeekTest, PassesTheNewestKeyFrameThroughOncePerCall) {
  ASSERT_TRUE(writer.Write(2 * kKeyInterval + 5));
  EXPECT_EQ(Peek(false, &receiver, kLongWaitMs), 1);
  ASSERT_EQ(receiver.log.pictureCount(), 1u);
  EXPECT_EQ(receiver.arrivals(), 1u);
  ReceivedPicture peeked = receiver.log.pictures()[0];
  EXPECT_EQ(peeked.timeStamp, TimeStampOf(writer.written()[2 * kKeyInterval]));
  EXPECT_EQ(peeked.payload, WrittenPayload(2 * kKeyInterval));
  EXPECT_EQ(peeked.codecType, kCodecH264);
  EXPECT_EQ(peeked.differentialType, 0);
  EXPECT_EQ(peeked.info.sampleId, 0);

  // A newer group: the next call hands its key frame, again just one picture.
  ASSERT_TRUE(writer.Write(kKeyInterval));
  EXPECT_EQ(Peek(false, &receiver, kLongWaitMs), 1);
  ASSERT_EQ(receiver.log.pictureCount(), 2u);
  peeked = receiver.log.pictures()[1];
  EXPECT_EQ(peeked.timeStamp, TimeStampOf(writer.written()[3 * kKeyInterval]));
  EXPECT_EQ(peeked.payload, WrittenPayload(3 * kKeyInterval));
  ExpectNothingHeld();
}

struct ForcedPeekCase {
  const char* name;
  bool jpegEncoderInPlace;  // SetEncoderFlags(1) before the peek
};

class LiveForcedPeekTest : public LivePeekTest,
                           public ::testing::WithParamInterface<ForcedPeekCase> {};

TEST_P(LiveForcedPeekTest, EncodesTheKeyFrameAsJpeg) {
  if (GetParam().jpegEncoderInPlace) streamer->SetEncoderFlags(1);
  ASSERT_TRUE(writer.Write(kKeyInterval + 3));
  EXPECT_EQ(Peek(true, &receiver, kLongWaitMs), 1);
  ASSERT_EQ(receiver.log.pictureCount(), 1u);
  const ReceivedPicture peeked = receiver.log.pictures()[0];
  EXPECT_EQ(peeked.codecType, kCodecJpeg);
  EXPECT_EQ(peeked.differentialType, 0);
  EXPECT_EQ(peeked.timeStamp, TimeStampOf(writer.written()[kKeyInterval]));
  uint32_t width = 0;
  uint32_t height = 0;
  ASSERT_TRUE(DecodesAsJpeg(peeked.payload, &width, &height));
  // The picture's own size, as the output buffer rounds it.
  EXPECT_EQ(width, RoundedUpTo16(160));
  EXPECT_EQ(height, RoundedUpTo16(120));
  EXPECT_EQ(peeked.width, width);
  EXPECT_EQ(peeked.height, height);
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Encoders, LiveForcedPeekTest,
                         ::testing::Values(ForcedPeekCase{"DefaultEncoderInPlace", false},
                                           ForcedPeekCase{"JpegEncoderInPlace", true}),
                         [](const ::testing::TestParamInfo<ForcedPeekCase>& test) {
                           return test.param.name;
                         });

TEST_F(LivePeekTest, ForcedPeekOfThePictureTheTranscodingPlaybackJustDeliveredIsDelivered) {
  // The live playback re-encodes every picture as JPEG; its last one is a key frame, so the
  // peek fetches the very picture the playback delivered last, which is not due by the frame
  // interval. The peek treats it as due.
  streamer->SetEncoderFlags(1);
  streamer->SetCallback(&client);
  ASSERT_TRUE(writer.Write(1));
  streamer->SetPlayMode(PlayMode::Live, 1.0, u"", 0);
  ASSERT_TRUE(recorder.WaitForStreamCount(1));
  ASSERT_TRUE(writer.Write(kKeyInterval));  // pictures 1 .. 10, the last a key frame
  // Pictures 1 to 9 come before a key frame: the playback delivers picture 10 alone.
  ASSERT_TRUE(client.log.WaitForPictures(1));
  const std::vector<ReceivedPicture> played = client.log.pictures();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].timeStamp, TimeStampOf(writer.written().back()));
  EXPECT_EQ(played[0].codecType, kCodecJpeg);

  EXPECT_EQ(Peek(true, &receiver, kLongWaitMs), 1);
  ASSERT_EQ(receiver.log.pictureCount(), 1u);
  EXPECT_EQ(receiver.log.pictures()[0].timeStamp, TimeStampOf(writer.written().back()));
  EXPECT_EQ(receiver.log.pictures()[0].codecType, kCodecJpeg);
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  EXPECT_TRUE(recorder.WaitForStreamCount(0));
  EXPECT_EQ(client.log.pictureCount(), played.size());
  streamer.Release();
  EXPECT_EQ(client.references(), 0u);
  ExpectNothingHeld();
}

TEST_F(LivePeekTest, PeeksWhileTheLivePlaybackRuns) {
  // The playback's pictures and the peeks' share the decoder and the encoders: forced peeks
  // come as JPEG, and the playback, re-encoding from the first forced peek on, keeps its own
  // encoder and label.
  streamer->SetCallback(&client);
  ASSERT_TRUE(writer.Write(1));
  streamer->SetPlayMode(PlayMode::Live, 1.0, u"", 0);
  ASSERT_TRUE(recorder.WaitForStreamCount(1));
  std::jthread recording([&](std::stop_token stop) {
    while (!stop.stop_requested() && writer.Write(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(client.log.WaitForPictures(1));
  constexpr int kPeeks = 12;
  std::vector<int32_t> results;
  for (int i = 0; i < kPeeks; ++i) results.push_back(Peek(i % 2 == 1, &receiver, kLongWaitMs));
  recording.request_stop();
  recording.join();
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);

  EXPECT_EQ(results, std::vector<int32_t>(kPeeks, 1));
  const std::vector<ReceivedPicture> peeked = receiver.log.pictures();
  ASSERT_EQ(peeked.size(), static_cast<std::size_t>(kPeeks));
  for (int i = 0; i < kPeeks; ++i) {
    SCOPED_TRACE("peek " + std::to_string(i));
    EXPECT_EQ(peeked[i].codecType, i % 2 == 1 ? kCodecJpeg : kCodecH264);
  }
  // The playback delivered pictures in order, none twice, and none it re-encoded with the
  // peeks' JPEG encoder.
  const std::vector<ReceivedPicture> played = client.log.pictures();
  ASSERT_FALSE(played.empty());
  for (std::size_t i = 1; i < played.size(); ++i) {
    EXPECT_LT(played[i - 1].timeStamp, played[i].timeStamp);
  }
  EXPECT_TRUE(std::none_of(played.begin(), played.end(),
                           [](const ReceivedPicture& p) { return p.codecType == kCodecJpeg; }));
  streamer.Release();
  EXPECT_EQ(client.references(), 0u);
  ExpectNothingHeld();
}

TEST_F(LivePeekTest, RefusesANullCallback) {
  ASSERT_TRUE(writer.Write(kKeyInterval));
  const uint64_t handles = OpenStoreHandles();
  EXPECT_EQ(Peek(true, nullptr, kShortWaitMs), 0);
  EXPECT_EQ(streamer->PeekLiveIFrame(nullptr, nullptr, kShortWaitMs), 0);
  EXPECT_EQ(OpenStoreHandles(), handles);
  // Without a force byte the picture passes through.
  EXPECT_EQ(streamer->PeekLiveIFrame(nullptr, &receiver, kLongWaitMs), 1);
  ASSERT_EQ(receiver.log.pictureCount(), 1u);
  EXPECT_EQ(receiver.log.pictures()[0].codecType, kCodecH264);
  ExpectNothingHeld();
}

struct PeekFailure {
  const char* function;  // the store function that fails once
  int32_t result;
  bool delivered;
};

class LivePeekFailureTest : public LivePeekTest,
                            public ::testing::WithParamInterface<PeekFailure> {};

TEST_P(LivePeekFailureTest, IsReportedWithTheResultSoFar) {
  const PeekFailure& failure = GetParam();
  ASSERT_TRUE(writer.Write(kKeyInterval));
  DebugCapture debug;
  ZelDBITest_FailCall(failure.function, 1);
  EXPECT_EQ(Peek(false, &receiver, kLongWaitMs), failure.result);
  ZelDBITest_FailCall(failure.function, 0);
  EXPECT_EQ(receiver.log.pictureCount(), failure.delivered ? 1u : 0u);
  EXPECT_EQ(debug.text(), std::string("ZelMediaStreamer::PeekLiveIFrame exception\n") +
                              "injected failure of " + failure.function);
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LivePeekFailureTest,
    ::testing::Values(PeekFailure{"ZelServer_CreateLiveStream", 0, false},
                      PeekFailure{"ZelLiveStream_Open", 0, false},
                      PeekFailure{"ZelLiveStream_PeekPicture", 0, false},
                      PeekFailure{"ZelLiveStream_GetData", 0, false},
                      // The picture was delivered, but not given back when the failure came.
                      PeekFailure{"ZelLiveStream_DoneData", 0, true},
                      PeekFailure{"ZelLiveStream_Close", 1, true}),
    [](const ::testing::TestParamInfo<PeekFailure>& test) {
      return std::string(test.param.function)
          .substr(std::string(test.param.function).find('_') + 1);
    });

}  // namespace
}  // namespace Zel::LiveTesting
