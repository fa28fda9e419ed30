// Bad input to DeliverFrame: broken samples, failing clients, a missing receiver, a zoom
// outside the picture, no encoder, sizes that disagree, payloads that do not decode. Each is
// met as documented or with a clear diagnostic and the picture dropped; the next good picture
// goes out as usual and every reference is given back.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.h"

namespace Zel::Testing {
namespace {

using Media::Sample;

// Runs a table of faults and judges each by the calls the receiver recorded, the debug text and
// the stream's statistics. A row's function sends samples through the streamer's helper, or
// straight into the pipeline where the reference or the receiver itself must be broken. The loop
// at the end builds a new scene per row, so a fault, a zoom or a destroyed encoder does not carry
// over. The H.264 clip has its key frame at the start and differential pictures after it, while
// each JPEG picture stands alone.
struct Scene {
  TestStreamer streamer;
  CapturingReceiver receiver;
  DebugCapture debug;
  std::vector<Sample> h264 = MakeClip(kCodecH264, 352, 288, 4, 4);
  std::vector<Sample> jpeg = MakeClip(kCodecJpeg, 352, 288, 4, 1);
};

struct FaultCase {
  const char* name;
  std::function<void(Scene&)> run;
};

// The header of a copy of the sample changed by `change`, delivered; then the good sample.
void DeliverBrokenThenGood(Scene& scene, const std::function<void(FrameRef&)>& change,
                           const std::string& diagnostic) {
  Sample broken = scene.h264[0];
  // The reference points into the copy, so a changed header leaves scene.h264[0] intact for the
  // second delivery. A change to the reference's own fields, such as a null payload, exists only
  // in `frame`, so that is what must be delivered.
  FrameRef frame = broken.Ref();
  change(frame);
  scene.streamer->pipeline.DeliverFrame(
      frame, PictureOrigin{}, Orlib::ComPtr<IZelMediaStreamerCallbackEx>(&scene.receiver));
  EXPECT_EQ(scene.receiver.frameCount(), 0u);
  const std::string text = scene.debug.text();
  EXPECT_NE(text.find("ZelMediaStreamer::DeliverFrame: picture dropped: "), std::string::npos);
  EXPECT_NE(text.find(diagnostic), std::string::npos) << text;
  scene.streamer.Deliver(scene.h264[0], scene.receiver);
  EXPECT_EQ(scene.receiver.frameCount(), 1u);
}

TEST(BadInput, EachFaultDropsOnlyItsPicture) {
  const FaultCase cases[] = {
      {"a sample without header",
       [](Scene& s) {
         const FrameRef none{};
         s.streamer->pipeline.DeliverFrame(none, PictureOrigin{},
                                           Orlib::ComPtr<IZelMediaStreamerCallbackEx>(&s.receiver));
         // A null header returns before OnSampleArrived, so not even an arrival is recorded.
         EXPECT_EQ(s.receiver.calls(), "");
         EXPECT_NE(s.debug.text().find("picture dropped: the sample has no header"),
                   std::string::npos);
       }},
      {"an unknown header kind",
       [](Scene& s) {
         DeliverBrokenThenGood(
             s, [](FrameRef& f) { f.header->headerKind = 7; }, "unknown header kind 7");
         // The consistency check runs after OnSampleArrived: the broken sample gives "A", the good
         // one "AF".
         EXPECT_EQ(s.receiver.calls(), "AAF");
       }},
      {"a kind-0 header shorter than 64 bytes",
       [](Scene& s) {
         // Length 40 also breaks the sum of header and payload, so the expected text pins down
         // that the minimum for the kind is reported first.
         DeliverBrokenThenGood(
             s, [](FrameRef& f) { f.header->headerLength = 40; },
             "header of kind 0 is 40 bytes, at least 64 needed");
       }},
      {"a sample length that is not header plus payload",
       [](Scene& s) {
         DeliverBrokenThenGood(
             s, [](FrameRef& f) { f.header->sampleLength += 5; }, "sample length");
       }},
      {"payload bytes without a payload",
       [](Scene& s) {
         DeliverBrokenThenGood(
             s, [](FrameRef& f) { f.payload = nullptr; }, "payload bytes without a payload");
       }},
      {"a client that throws in OnSampleArrived",
       [](Scene& s) {
         s.receiver.SetFault(CapturingReceiver::Fault::kThrowOnArrival);
         s.streamer.Deliver(s.h264[0], s.receiver);
         EXPECT_EQ(s.receiver.calls(), "A");
         s.receiver.SetFault(CapturingReceiver::Fault::kNone);
         s.streamer.Deliver(s.h264[0], s.receiver);
         EXPECT_EQ(s.receiver.calls(), "AAF");
         // The exception leaves DeliverPicture before the picture is counted, so only the second
         // delivery shows here.
         EXPECT_EQ(s.streamer.Info().frames, 1u);
       }},
      {"a client that throws in OnFrame on the pass-through way",
       [](Scene& s) {
         s.receiver.SetFault(CapturingReceiver::Fault::kThrowOnFrame);
         s.streamer.Deliver(s.h264[0], s.receiver);
         s.streamer.Deliver(s.h264[1], s.receiver);
         EXPECT_EQ(s.receiver.frameCount(), 2u);
         // PassThrough counts before it calls OnFrame, so both pictures count although both calls
         // threw.
         EXPECT_EQ(s.streamer.Info().frames, 2u);
       }},
      {"a client that throws in OnFrame on the transcoding way",
       [](Scene& s) {
         s.streamer.client().SetEncoderFlags(1);
         s.receiver.SetFault(CapturingReceiver::Fault::kThrowOnFrame);
         for (Sample& sample : s.jpeg) s.streamer.Deliver(sample, s.receiver);
         const std::vector<DeliveredPicture> frames = s.receiver.frames();
         ASSERT_EQ(frames.size(), s.jpeg.size());
         for (const DeliveredPicture& picture : frames) {
           EXPECT_EQ(picture.header.codecType, kCodecJpeg);
         }
         // One count per sample shows that a throw during transcoding does not send the same
         // picture out again by the pass-through way.
         EXPECT_EQ(s.streamer.Info().frames, s.jpeg.size());
       }},
      {"a client that returns an error",
       [](Scene& s) {
         s.receiver.SetFault(CapturingReceiver::Fault::kFailOnFrame);
         s.streamer.DeliverAll(s.h264, s.receiver);
         EXPECT_EQ(s.receiver.frameCount(), s.h264.size());
       }},
      {"no receiver",
       [](Scene& s) {
         s.streamer->pipeline.DeliverFrame(s.h264[0].Ref(), PictureOrigin{}, nullptr);
         EXPECT_NE(s.debug.text().find("Assertion failed: current != 0"), std::string::npos)
             << s.debug.text();
         // DeliverFrame stops at the empty pointer and never enters DeliverPicture, so nothing is
         // counted.
         EXPECT_EQ(s.streamer.Info().frames, 0u);
       }},
      {"a zoom outside the picture",
       [](Scene& s) {
         s.streamer.client().SetEncoderFlags(1);
         // The rectangle is well formed (2000 > 1000 both ways), so ApplyZoom accepts it and hands
         // it to the decoder; the failure comes only when a 352 x 288 picture is processed.
         s.streamer.client().SetZoom(1000, 1000, 2000, 2000);
         for (std::size_t i = 0; i < 3; ++i) s.streamer.Deliver(s.jpeg[i], s.receiver);
         EXPECT_EQ(s.receiver.frameCount(), 0u);
         // Said once for the run of failures; every attempt is counted.
         EXPECT_EQ(s.debug.Count("the encoder failed"), 1u) << s.debug.text();
         EXPECT_EQ(s.streamer.Info().frames, 3u);
         EXPECT_EQ(s.streamer.Info().bytes, 0u);
         // An all-zero rectangle counts as empty in ApplyZoom, which clears the decoder's zoom.
         s.streamer.client().SetZoom(0, 0, 0, 0);
         s.streamer.Deliver(s.jpeg[3], s.receiver);
         EXPECT_EQ(s.receiver.frameCount(), 1u);
       }},
      {"no encoder, as when its creation failed",
       [](Scene& s) {
         {
           Platform::CriticalSectionLock codec(s.streamer->pipeline.codecLock);
           VideoEncoder_Destroy(s.streamer->pipeline.encoder);
           // Zero means no encoder; otherwise the pipeline would go on using a destroyed handle.
           s.streamer->pipeline.encoder = 0;
         }
         // Smaller than 352 x 288 both ways, so transcoding is really asked for and the unchanged
         // payload addresses below prove the fallback.
         s.streamer.client().SetOutputSize(176, 144);
         s.streamer.DeliverAll(s.h264, s.receiver);
         const std::vector<DeliveredPicture> frames = s.receiver.frames();
         ASSERT_EQ(frames.size(), s.h264.size());
         for (std::size_t i = 0; i < frames.size(); ++i) {
           EXPECT_EQ(frames[i].payloadAddress, s.h264[i].Ref().payload);
         }
       }},
      {"a picture size that disagrees with the payload",
       [](Scene& s) {
         for (Sample& sample : s.h264) {
           sample.Ref().picture->width = 1920;
           sample.Ref().picture->height = 1080;
         }
         // The scale-down test uses the stated 1920 x 1080, so 640 x 360 counts as smaller.
         // Against the real 352 x 288 it would be larger and the pictures would pass through.
         s.streamer.client().SetOutputSize(640, 360);
         s.streamer.DeliverAll(s.h264, s.receiver);
         const std::vector<DeliveredPicture> frames = s.receiver.frames();
         ASSERT_EQ(frames.size(), s.h264.size());
         ClientDecoder decoder;
         for (const DeliveredPicture& picture : frames) {
           // The decoder's size is reported; the picture is drawn at the output size.
           EXPECT_EQ(picture.info.width, 352u);
           EXPECT_EQ(picture.info.height, 288u);
           DecodedPicture decoded;
           ASSERT_TRUE(decoder.Decode(picture, &decoded));
           EXPECT_EQ(decoded.width, 640u);
           // H.264 codes whole 16-line macroblock rows: 360 / 16 = 22.5, so 23 rows, 368 lines.
           EXPECT_EQ(decoded.height, 368u);
         }
       }},
      {"a payload that does not decode",
       [](Scene& s) {
         Sample garbage = s.jpeg[0];
         FrameRef frame = garbage.Ref();
         // The noise keeps the payload's length, so the sample passes the consistency check and
         // fails only in the decoder.
         std::vector<uint8_t> noise(frame.payloadLength, 0x55);
         std::copy(noise.begin(), noise.end(), const_cast<uint8_t*>(frame.payload));
         s.streamer.client().SetEncoderFlags(1);
         s.streamer.Deliver(garbage, s.receiver);
         // A failed decode must not fall back to passing the noise through.
         EXPECT_EQ(s.receiver.frameCount(), 0u);
         s.streamer.Deliver(s.jpeg[1], s.receiver);
         ASSERT_EQ(s.receiver.frameCount(), 1u);
         EXPECT_EQ(s.receiver.frames()[0].header.codecType, kCodecJpeg);
       }},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // A failed ASSERT inside a row returns from that row's function only; the reference check and
    // the later rows still run.
    c.run(scene);
    // Checked while the streamer is still alive, so the references must have been given back by
    // the deliveries, not by its destruction.
    EXPECT_EQ(scene.receiver.references(), 0u);
  }
}

}  // namespace
}  // namespace Zel::Testing
