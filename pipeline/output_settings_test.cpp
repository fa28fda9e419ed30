// The output, encoder and stream settings as the pictures show them: the order of the bit-rate
// arguments, the buffer level at the lower bound, the encoder flags twice, decompressor
// callbacks with and without the interface, zoom removal, frame interval changes, null
// records and queued stream parameters. One table; each case on a fresh streamer.
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.h"

namespace Zel::Testing {
namespace {

using Media::Sample;

// Built anew for each case, so that flags, encoders and flow state cannot leak from one case into
// the next. The clips, in contrast, are shared by the cases.
struct Scene {
  TestStreamer streamer;
  CapturingReceiver receiver;
};

struct SettingCase {
  const char* name;
  std::function<void(Scene&)> run;
};

// Polls with a zero timeout. On an auto-reset event a successful wait also consumes the signal, so
// asking twice can give true and then false.
bool Signalled(const Platform::UniqueHandle& event) {
  return WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

// Total encoded bytes of `clip` delivered after `settings` on the JPEG encoder.
uint64_t JpegBytesAfter(Scene& scene, std::vector<Sample>& clip,
                        const std::function<void(IZelMediaStreamer&)>& settings) {
  // Pictures of an earlier run on the same scene must not be added to this total.
  scene.receiver.Clear();
  settings(scene.streamer.client());
  scene.streamer.DeliverAll(clip, scene.receiver);
  uint64_t bytes = 0;
  for (const DeliveredPicture& picture : scene.receiver.frames()) {
    EXPECT_EQ(picture.header.codecType, kCodecJpeg);
    bytes += picture.payload.size();
  }
  // Two totals can only be compared when no picture was dropped from either run.
  EXPECT_EQ(scene.receiver.frameCount(), clip.size());
  return bytes;
}

TEST(OutputSettings, EdgeCasesAsThePicturesShowThem) {
  // Textured pictures, so that the JPEG quality shows in the size.
  std::vector<Sample> jpeg = MakeClip(kCodecJpeg, 352, 288, 3, 1, true);
  std::vector<Sample> h264 = MakeClip(kCodecH264, 352, 288, 8, 4);

  const SettingCase cases[] = {
      {"SetTargetBitrateEx(a, b) reaches the encoder as (mode 0, b, a)",
       [&](Scene& s) {
         s.streamer.client().SetEncoderFlags(1);
         // JPEG takes its quality from the average, the encoder's first number.
         const uint64_t lowAverage = JpegBytesAfter(
             s, jpeg, [](IZelMediaStreamer& c) { c.SetTargetBitrateEx(80'000, 150); });
         const uint64_t highAverage = JpegBytesAfter(
             s, jpeg, [](IZelMediaStreamer& c) { c.SetTargetBitrateEx(150, 80'000); });
         EXPECT_GT(highAverage, 3 * lowAverage) << lowAverage << " " << highAverage;
       }},
      {"SetTargetBitrate(value) reaches the encoder as (mode 1, value, 0)",
       [&](Scene& s) {
         s.streamer.client().SetEncoderFlags(1);
         const uint64_t low =
             JpegBytesAfter(s, jpeg, [](IZelMediaStreamer& c) { c.SetTargetBitrate(150); });
         const uint64_t high =
             JpegBytesAfter(s, jpeg, [](IZelMediaStreamer& c) { c.SetTargetBitrate(80'000); });
         EXPECT_GT(high, 3 * low) << low << " " << high;
       }},
      {"a buffer level exactly at PresendMinLvl does not resume; one below does, once",
       [](Scene& s) {
         ZelMediaStreamer& streamer = s.streamer.get();
         streamer.database.flowState.store(FlowHeld);
         s.streamer.client().SetBufferLevel(0, 0, streamer.PresendMinLvl);
         EXPECT_EQ(streamer.database.flowState.load(), FlowHeld);
         EXPECT_FALSE(Signalled(streamer.database.flowEvent));
         s.streamer.client().SetBufferLevel(0, 0, streamer.PresendMinLvl - 1);
         EXPECT_EQ(streamer.database.flowState.load(), FlowHeld | FlowResume);
         EXPECT_TRUE(Signalled(streamer.database.flowEvent));
         EXPECT_FALSE(Signalled(streamer.database.flowEvent));  // auto reset: one resume
         EXPECT_EQ(streamer.database.clientBufferLevel.load(), streamer.PresendMinLvl - 1);
         // Nothing held back: a low level only updates the level.
         streamer.database.flowState.store(0);
         s.streamer.client().SetBufferLevel(0, 0, 0);
         EXPECT_EQ(streamer.database.flowState.load(), 0u);
         EXPECT_FALSE(Signalled(streamer.database.flowEvent));
       }},
      {"SetEncoderFlags(1) twice replaces the encoder twice; 0 keeps the JPEG encoder",
       [&](Scene& s) {
         const uint64_t original = s.streamer->pipeline.encoder;
         s.streamer.client().SetEncoderFlags(1);
         const uint64_t first = s.streamer->pipeline.encoder;
         s.streamer.client().SetEncoderFlags(1);
         const uint64_t second = s.streamer->pipeline.encoder;
         EXPECT_NE(first, original);
         EXPECT_NE(second, first);
         // The replaced encoders are gone.
         EXPECT_NE(VideoEncoder_Destroy(original), 0);
         EXPECT_NE(VideoEncoder_Destroy(first), 0);
         EXPECT_EQ(s.streamer->pipeline.renderDemand.load(), 2);
         s.streamer.Deliver(h264[0], s.receiver);
         s.streamer.Deliver(h264[1], s.receiver);
         s.streamer.client().SetEncoderFlags(0);
         EXPECT_EQ(s.streamer->pipeline.encoder, second);
         EXPECT_EQ(s.streamer->pipeline.renderDemand.load(), 2);
         // The way stays transcoding until an output size change, and the JPEG encoder in
         // place labels its pictures as JPEG although the flag is clear.
         for (std::size_t i = 2; i < h264.size(); ++i) s.streamer.Deliver(h264[i], s.receiver);
         const std::vector<DeliveredPicture> frames = s.receiver.frames();
         ASSERT_EQ(frames.size(), h264.size());
         for (const DeliveredPicture& picture : frames) {
           EXPECT_EQ(picture.header.codecType, kCodecJpeg);
           ASSERT_GE(picture.payload.size(), 2u);
           EXPECT_EQ(picture.payload[0], 0xFF);
           EXPECT_EQ(picture.payload[1], 0xD8);
         }
       }},
      {"an object without the decompressor interface still turns rendering on at a key frame",
       [&](Scene& s) {
         PlainObject plain;
         s.streamer.Deliver(h264[0], s.receiver);
         s.streamer.client().RegisterDecompressorCallback(3, &plain);
         EXPECT_EQ(plain.references(), 0u);
         EXPECT_EQ(s.streamer->pipeline.renderDemand.load(), 1);
         for (std::size_t i = 1; i < h264.size(); ++i) s.streamer.Deliver(h264[i], s.receiver);
         const std::vector<DeliveredPicture> frames = s.receiver.frames();
         ASSERT_EQ(frames.size(), h264.size());
         // Pass-through until the key frame at 4, then encoded at the picture's own size.
         for (std::size_t i = 0; i < frames.size(); ++i) {
           SCOPED_TRACE(i);
           if (i < 4) {
             EXPECT_EQ(frames[i].payloadAddress, h264[i].Ref().payload);
           } else {
             EXPECT_NE(frames[i].payloadAddress, h264[i].Ref().payload);
             EXPECT_EQ(frames[i].header.codecType, kCodecH264);
             EXPECT_EQ(frames[i].picture.width, 352);
           }
         }
         s.streamer.client().DeregisterDecompressorCallback(&plain);
         EXPECT_EQ(s.streamer->pipeline.renderDemand.load(), 0);
         EXPECT_EQ(plain.references(), 0u);
       }},
      {"a decompressor callback sees every decoded picture",
       [&](Scene& s) {
         CountingDecompressor decompressor;
         s.streamer.client().RegisterDecompressorCallback(9, &decompressor);
         EXPECT_EQ(decompressor.references(), 1u);  // the decoder's own
         s.streamer.DeliverAll(h264, s.receiver);
         EXPECT_EQ(decompressor.pictures(), static_cast<int>(h264.size()));
         s.streamer.client().DeregisterDecompressorCallback(&decompressor);
         EXPECT_EQ(decompressor.references(), 0u);
       }},
      {"SetZoom(0, 0, 0, 0) removes the zoom at the next picture",
       [&](Scene& s) {
         s.streamer.client().SetEncoderFlags(1);
         s.streamer.client().SetZoom(0, 0, 176, 144);
         s.streamer.Deliver(jpeg[0], s.receiver);
         EXPECT_EQ(s.streamer.Info().zoomActive, 1);
         s.streamer.client().SetZoom(0, 0, 0, 0);
         EXPECT_EQ(s.streamer.Info().zoomActive, 1);
         s.streamer.Deliver(jpeg[1], s.receiver);
         EXPECT_EQ(s.streamer.Info().zoomActive, 0);
         EXPECT_EQ(s.receiver.frameCount(), 2u);
       }},
      {"a frame interval applies from the next picture",
       [&](Scene& s) {
         s.streamer.client().SetEncoderFlags(1);
         s.streamer.Deliver(h264[0], s.receiver);
         s.streamer.Deliver(h264[1], s.receiver);
         s.streamer.client().SetFrameInterval(1000);
         for (std::size_t i = 2; i < h264.size(); ++i) s.streamer.Deliver(h264[i], s.receiver);
         // 40 ms apart: after the change nothing is due within the next second.
         EXPECT_EQ(s.receiver.frameCount(), 2u);
       }},
      {"null records are ignored",
       [](Scene& s) {
         ClientData kept{};
         kept.value = 4.5;
         s.streamer.client().SetClientData(&kept);
         s.streamer.client().SetClientData(nullptr);
         s.streamer.client().GetClientData(nullptr);
         s.streamer.client().GetStreamInfo(nullptr);
         ClientData back{};
         s.streamer.client().GetClientData(&back);
         EXPECT_EQ(back.value, 4.5);
       }},
      {"SetStreamParameter twice keeps the second pair",
       [](Scene& s) {
         s.streamer.client().SetStreamParameter(1, 2);
         s.streamer.client().SetStreamParameter(7, 8);
         EXPECT_TRUE(s.streamer->live.streamParamPending.load());
         EXPECT_EQ(s.streamer->live.streamParams.value1, 7u);
         EXPECT_EQ(s.streamer->live.streamParams.value2, 8u);
       }},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    c.run(scene);
    EXPECT_EQ(scene.receiver.references(), 0u);
  }
}

}  // namespace
}  // namespace Zel::Testing
