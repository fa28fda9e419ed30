// The settings slots: what each stores, which events it signals, the client's half of the
// flow control, the encoder change and the queued live stream parameters.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "frame/test_client.h"
#include "frame/zel_media_streamer.h"

namespace Zel::Testing {
namespace {

// A streamer without server and without worker, so that its events stay as the slots leave
// them.
class SettingsSlotsTest : public ::testing::Test {
 protected:
  // The zero is the server handle. Calls go through made_ as a client's would, while streamer_
  // looks at the fields behind them.
  void SetUp() override {
    ASSERT_EQ(CreateZelMediaStreamerObject(&made_, 0, 2), S_OK);
    streamer_ = static_cast<ZelMediaStreamer*>(made_);
  }
  // Also runs when SetUp failed, hence the null check. The release gives back the one reference
  // the factory handed out, after which streamer_ is invalid as well.
  void TearDown() override {
    if (made_ != nullptr) made_->Release();
  }
  // Polls without waiting. A successful wait consumes an auto-reset event, so asking twice about
  // one signal gives true, then false.
  static bool Signalled(const Platform::UniqueHandle& event) {
    return WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
  }

  IZelMediaStreamer* made_ = nullptr;
  // The same object as made_, borrowed: it holds no reference of its own.
  ZelMediaStreamer* streamer_ = nullptr;
};

TEST_F(SettingsSlotsTest, ClientDataRoundTripAndNullRecords) {
  ClientData in{};
  for (uint8_t i = 0; i < 16; ++i) in.data[i] = static_cast<uint8_t>(i * 7);
  in.value = -2.5;
  made_->SetClientData(&in);
  ClientData out{};
  made_->GetClientData(&out);
  EXPECT_EQ(std::memcmp(in.data, out.data, sizeof(in.data)), 0);
  EXPECT_EQ(in.value, out.value);
  made_->SetClientData(nullptr);
  made_->GetClientData(nullptr);
  made_->GetClientData(&out);
  EXPECT_EQ(out.value, -2.5);
  made_->GetStreamInfo(nullptr);
}

TEST_F(SettingsSlotsTest, OutputSizeAndZoomAreStoredAndSignalled) {
  made_->SetOutputSize(352, 288);
  EXPECT_EQ(streamer_->pipeline.outputWidth, 352u);
  EXPECT_EQ(streamer_->pipeline.outputHeight, 288u);
  EXPECT_TRUE(Signalled(streamer_->pipeline.outputSizeEvent));
  EXPECT_TRUE(Signalled(streamer_->playControl.wakeEvent));
  EXPECT_FALSE(Signalled(streamer_->playControl.wakeEvent));  // auto reset: consumed by the test

  made_->SetZoom(10, 20, 65535, 40);
  EXPECT_EQ(streamer_->pipeline.requestedZoom.left, 10);
  EXPECT_EQ(streamer_->pipeline.requestedZoom.top, 20);
  EXPECT_EQ(streamer_->pipeline.requestedZoom.right, 65535);
  EXPECT_EQ(streamer_->pipeline.requestedZoom.bottom, 40);
  EXPECT_TRUE(Signalled(streamer_->pipeline.zoomEvent));
}

TEST_F(SettingsSlotsTest, FrameIntervalWakesOnlyALiveWorker) {
  made_->SetFrameInterval(100);
  EXPECT_EQ(streamer_->pipeline.frameInterval.load(), 100u);
  EXPECT_FALSE(Signalled(streamer_->playControl.wakeEvent));
  streamer_->playControl.playMode.store(PlayMode::Live);
  made_->SetFrameInterval(25);
  EXPECT_EQ(streamer_->pipeline.frameInterval.load(), 25u);
  EXPECT_TRUE(Signalled(streamer_->playControl.wakeEvent));
  streamer_->playControl.playMode.store(PlayMode::None);
}

TEST_F(SettingsSlotsTest, BufferLevelResumesAHeldFetchBelowTheLowerLevel) {
  struct Case {
    const char* name;
    uint32_t flowBefore;
    int32_t level;
    bool resumes;
  };
  const Case cases[] = {
      {"held, below", FlowHeld, 24, true},   {"held, exactly at the level", FlowHeld, 25, false},
      {"held, above", FlowHeld, 200, false}, {"held, negative", FlowHeld, -3, true},
      {"not held, below", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamer_->database.flowState.store(c.flowBefore);
    made_->SetBufferLevel(0xFFFFFFFF, 7, c.level);
    EXPECT_EQ(streamer_->database.clientBufferLevel.load(), c.level);
    EXPECT_EQ(streamer_->database.flowState.load(), c.flowBefore | (c.resumes ? FlowResume : 0));
    EXPECT_EQ(Signalled(streamer_->database.flowEvent), c.resumes);
  }
}

TEST_F(SettingsSlotsTest, EncoderFlagsReplaceTheEncoderForJpeg) {
  const uint64_t original = streamer_->pipeline.encoder;
  made_->SetEncoderFlags(1);
  const uint64_t firstJpeg = streamer_->pipeline.encoder;
  EXPECT_NE(firstJpeg, 0u);
  EXPECT_NE(firstJpeg, original);
  EXPECT_EQ(streamer_->pipeline.encoderKind, kVideoEncoderJpeg);
  made_->SetEncoderFlags(3);
  EXPECT_NE(streamer_->pipeline.encoder, 0u);
  EXPECT_EQ(streamer_->pipeline.renderDemand.load(), 2);
  // Bit 0 clear: the JPEG encoder stays, the demand stays.
  const uint64_t jpeg = streamer_->pipeline.encoder;
  made_->SetEncoderFlags(0);
  EXPECT_EQ(streamer_->pipeline.encoder, jpeg);
  EXPECT_EQ(streamer_->pipeline.encoderFlags.load(), 0u);
  EXPECT_EQ(streamer_->pipeline.renderDemand.load(), 2);
}

TEST_F(SettingsSlotsTest, DecompressorCallbacksCountEvenWithoutTheInterface) {
  RecordingCallback notADecompressor;
  made_->RegisterDecompressorCallback(5, &notADecompressor);
  EXPECT_EQ(streamer_->pipeline.renderDemand.load(), 1);
  EXPECT_TRUE(Signalled(streamer_->pipeline.outputSizeEvent));
  ResetEvent(streamer_->pipeline.outputSizeEvent.get());
  made_->RegisterDecompressorCallback(6, nullptr);
  EXPECT_EQ(streamer_->pipeline.renderDemand.load(), 2);
  made_->DeregisterDecompressorCallback(&notADecompressor);
  EXPECT_EQ(streamer_->pipeline.renderDemand.load(), 1);
  EXPECT_TRUE(Signalled(streamer_->pipeline.outputSizeEvent));
  // The query's reference was given back.
  EXPECT_EQ(notADecompressor.references(), 0u);
}

TEST_F(SettingsSlotsTest, StreamParameterQueuesTheLastPair) {
  made_->SetStreamParameter(1, 2);
  made_->SetStreamParameter(30, 40);
  EXPECT_TRUE(streamer_->live.streamParamPending.load());
  const StreamParameters& p = streamer_->live.streamParams;
  EXPECT_EQ(p.structSize, 24u);
  EXPECT_EQ(p.value1, 30u);
  EXPECT_EQ(p.value2, 40u);
  EXPECT_EQ(p.reserved0, 0u);
  EXPECT_EQ(p.flag1, 1u);
  EXPECT_EQ(p.flag2, 1u);
  EXPECT_EQ(p.frameInterval, 0u);
}

TEST_F(SettingsSlotsTest, SettingsAfterStopFindNoCodec) {
  made_->Stop();
  made_->SetTargetBitrate(500);
  made_->SetTargetBitrateEx(500, 800);
  made_->RegisterDecompressorCallback(1, nullptr);
  EXPECT_EQ(streamer_->pipeline.decoder, 0u);
}

}  // namespace
}  // namespace Zel::Testing
