// Pictures flowing on two threads (playback and a peek) while a third changes every setting:
// each delivered picture stays whole and labelled as its bytes are, deliveries never overlap,
// and every reference comes back. Run under ThreadSanitizer by the threaded label.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.h"

namespace Zel::Testing {
namespace {

using Media::Sample;

// Checks one delivered picture against the samples it may come from.
void CheckWhole(const DeliveredPicture& picture, const std::vector<Sample>& sources) {
  EXPECT_EQ(picture.header.sampleLength, picture.header.headerLength + picture.payload.size());
  for (const Sample& source : sources) {
    if (picture.payloadAddress == source.payload().data()) {
      // Passed through: the sample itself.
      EXPECT_TRUE(std::equal(picture.payload.begin(), picture.payload.end(),
                             source.payload().begin(), source.payload().end()));
      return;
    }
  }
  ASSERT_TRUE(picture.header.codecType == kCodecJpeg || picture.header.codecType == kCodecH264)
      << int{picture.header.codecType};
  ASSERT_GE(picture.payload.size(), 4u);
  if (picture.header.codecType == kCodecJpeg) {
    EXPECT_EQ(picture.payload[0], 0xFF);
    EXPECT_EQ(picture.payload[1], 0xD8);
  } else {
    // Annex B: a start code first.
    EXPECT_EQ(picture.payload[0], 0);
    EXPECT_EQ(picture.payload[1], 0);
  }
}

TEST(ConcurrentSettings, PicturesFlowWhileAnotherThreadChangesTheSettings) {
  std::vector<Sample> played = MakeClip(kCodecH264, 176, 144, 30, 5);
  std::vector<Sample> peeked = MakeClip(kCodecJpeg, 176, 144, 5, 1);
  // Declared first: the decoder may still hold the decompressor when the streamer goes.
  CountingDecompressor decompressor;
  PlainObject plain;
  CapturingReceiver playback;
  CapturingReceiver peek;
  auto made = std::make_unique<TestStreamer>();
  TestStreamer& streamer = *made;
  std::atomic<int> inDelivery{0};
  std::atomic<bool> overlapped{false};
  auto enterDelivery = [&](const DeliveredPicture&) {
    if (inDelivery.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inDelivery.fetch_sub(1);
  };
  playback.onFrame = enterDelivery;
  peek.onFrame = enterDelivery;

  std::atomic<bool> playing{true};
  std::thread player([&] {
    for (int round = 0; round < 4; ++round) {
      for (Sample& sample : played) streamer.Deliver(sample, playback);
    }
    playing = false;
  });
  std::thread peeker([&] {
    for (int i = 0; i < 20; ++i) streamer.Deliver(peeked[i % peeked.size()], peek);
  });
  std::thread settings([&] {
    IZelMediaStreamer& client = streamer.client();
    for (uint32_t i = 0; playing.load(); ++i) {
      switch (i % 12) {
        case 0:
          client.SetOutputSize(96, 64);
          break;
        case 1:
          client.SetZoom(0, 0, 88, 72);
          break;
        case 2:
          client.SetEncoderFlags(1);
          break;
        case 3:
          client.SetTargetBitrate(200 + i % 5 * 100);
          break;
        case 4:
          client.SetFrameInterval(i % 3 * 40);
          break;
        case 5:
          client.RegisterDecompressorCallback(1, &decompressor);
          break;
        case 6:
          client.SetZoom(0, 0, 0, 0);
          break;
        case 7:
          client.SetTargetBitrateEx(900, 300);
          break;
        case 8:
          client.SetOutputSize(0, 0);
          break;
        case 9:
          client.DeregisterDecompressorCallback(&decompressor);
          break;
        case 10:
          client.SetEncoderFlags(i % 2 == 0 ? 2 : 0);
          break;
        default: {
          client.RegisterDecompressorCallback(2, &plain);
          client.DeregisterDecompressorCallback(&plain);
          StreamInfo info{};
          client.GetStreamInfo(&info);
          client.SetBufferLevel(0, 0, static_cast<int32_t>(i % 50));
        }
      }
      std::this_thread::yield();
    }
  });
  player.join();
  peeker.join();
  settings.join();

  EXPECT_FALSE(overlapped.load());
  const std::vector<DeliveredPicture> playedFrames = playback.frames();
  const std::vector<DeliveredPicture> peekedFrames = peek.frames();
  EXPECT_GT(playedFrames.size(), 0u);
  for (const DeliveredPicture& picture : playedFrames) CheckWhole(picture, played);
  for (const DeliveredPicture& picture : peekedFrames) CheckWhole(picture, peeked);
  // Every delivery was counted (and encode attempts that delivered nothing too).
  EXPECT_GE(streamer.Info().frames, playedFrames.size() + peekedFrames.size());
  EXPECT_EQ(playback.references(), 0u);
  EXPECT_EQ(peek.references(), 0u);
  EXPECT_EQ(plain.references(), 0u);
  // Registered at most once more than deregistered; the decoder gives it back when it goes.
  EXPECT_LE(decompressor.references(), 1u);
  made.reset();
  EXPECT_EQ(decompressor.references(), 0u);
}

}  // namespace
}  // namespace Zel::Testing
