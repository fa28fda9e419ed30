// DeliverFrame with real samples of the test pattern: what the client receives on the
// pass-through way and on the transcoding way, the zoom, the frame-interval thinning, the
// output size change at key frames, the statistics and the limit of a database jump.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/pipeline_test_support.h"

namespace Zel::Testing {
namespace {

using Media::Sample;
using Media::TestPattern;

TEST(PassThrough, TheClientGetsTheSampleItself) {
  std::vector<Sample> clip = MakeClip(kCodecH264, 352, 288, 12, 6);
  TestStreamer streamer(41);
  streamer->playControl.playMode.store(PlayMode::Forward);
  CapturingReceiver receiver;
  streamer.DeliverAll(clip, receiver);

  const std::vector<DeliveredPicture> frames = receiver.frames();
  ASSERT_EQ(frames.size(), clip.size());
  uint64_t bytes = 0;
  for (std::size_t i = 0; i < clip.size(); ++i) {
    SCOPED_TRACE(i);
    const FrameRef source = clip[i].Ref();
    const DeliveredPicture& got = frames[i];
    // Neither decoded nor copied: the client reads the fetched sample in place.
    EXPECT_EQ(got.headerAddress, source.header);
    EXPECT_EQ(got.pictureAddress, source.picture);
    EXPECT_EQ(got.payloadAddress, source.payload);
    ASSERT_EQ(got.payload.size(), source.payloadLength);
    EXPECT_EQ(std::memcmp(got.payload.data(), source.payload, source.payloadLength), 0);
    EXPECT_EQ(std::memcmp(&got.header, source.header, sizeof(SampleHeader)), 0);
    EXPECT_EQ(std::memcmp(&got.picture, source.picture, sizeof(PictureInfo)), 0);
    EXPECT_EQ(got.info.width, 352u);
    EXPECT_EQ(got.info.height, 288u);
    EXPECT_EQ(got.info.playMode, static_cast<uint32_t>(PlayMode::Forward));
    bytes += source.payloadLength;
  }
  // OnSampleArrived comes first for every picture, with the streamer's channel.
  std::string calls;
  for (std::size_t i = 0; i < clip.size(); ++i) calls += "AF";
  EXPECT_EQ(receiver.calls(), calls);
  EXPECT_EQ(receiver.lastChannel(), 41);
  const Statistics info = streamer.Info();
  EXPECT_EQ(info.frames, clip.size());
  EXPECT_EQ(info.bytes, bytes);
  EXPECT_EQ(info.transcoding, 0);
  EXPECT_EQ(receiver.references(), 0u);
}

// One way of producing pictures and what the client must receive.
struct WayCase {
  const char* name;
  uint8_t sourceCodec;
  uint16_t sourceWidth;
  uint16_t sourceHeight;
  std::vector<uint32_t> flagCalls;  // SetEncoderFlags calls, in order
  uint32_t outputWidth;             // SetOutputSize when not both 0
  uint32_t outputHeight;
  bool transcoded;
  uint8_t codecType;      // of the delivered pictures when transcoded
  uint32_t decodedWidth;  // their size as the client's decoder finds it
  uint32_t decodedHeight;
};

TEST(Transcoding, EachWayDeliversWhatTheSettingsAskFor) {
  const WayCase cases[] = {
      {"H.264 scaled down to 640 x 360",
       kCodecH264,
       704,
       576,
       {},
       640,
       360,
       true,
       kCodecH264,
       640,
       368},
      {"JPEG flag at the picture's size",
       kCodecH264,
       352,
       288,
       {1},
       0,
       0,
       true,
       kCodecJpeg,
       352,
       288},
      {"JPEG source scaled down, default encoder",
       kCodecJpeg,
       352,
       288,
       {},
       176,
       144,
       true,
       kCodecH264,
       176,
       144},
      {"JPEG flag cleared: the JPEG encoder in place labels its pictures",
       kCodecH264,
       352,
       288,
       {1, 0},
       176,
       144,
       true,
       kCodecJpeg,
       176,
       144},
      {"output larger than the picture", kCodecH264, 352, 288, {}, 704, 576, false, 0, 0, 0},
      {"output equal to the picture", kCodecH264, 352, 288, {}, 352, 288, false, 0, 0, 0},
      {"output 0 in one dimension", kCodecH264, 352, 288, {}, 0, 144, false, 0, 0, 0},
      {"only the width shrinks", kCodecH264, 352, 288, {}, 176, 400, false, 0, 0, 0},
      {"flag bit 1 passes H.264 through", kCodecH264, 352, 288, {2}, 0, 0, false, 0, 0, 0},
      {"flag bit 1 re-encodes JPEG at its own size",
       kCodecJpeg,
       352,
       288,
       {2},
       0,
       0,
       true,
       kCodecH264,
       352,
       288},
      {"flag bit 1 re-encodes MPEG-4 Part 2",
       kCodecMpeg4Part2,
       352,
       288,
       {2},
       0,
       0,
       true,
       kCodecH264,
       352,
       288},
  };
  for (const WayCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sample> clip = MakeClip(c.sourceCodec, c.sourceWidth, c.sourceHeight, 6, 3);
    TestStreamer streamer;
    for (uint32_t flags : c.flagCalls) streamer.client().SetEncoderFlags(flags);
    if (c.outputWidth != 0 || c.outputHeight != 0) {
      streamer.client().SetOutputSize(c.outputWidth, c.outputHeight);
    }
    CapturingReceiver receiver;
    streamer.DeliverAll(clip, receiver);
    const std::vector<DeliveredPicture> frames = receiver.frames();
    ASSERT_EQ(frames.size(), clip.size());
    ClientDecoder decoder;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const DeliveredPicture& got = frames[i];
      const Media::Sample& source = clip[i];
      EXPECT_EQ(got.info.width, c.sourceWidth);
      EXPECT_EQ(got.info.height, c.sourceHeight);
      EXPECT_EQ(got.header.sampleLength, got.header.headerLength + got.payload.size());
      EXPECT_EQ(got.picture.timeStamp, source.picture().timeStamp);
      if (!c.transcoded) {
        EXPECT_EQ(got.header.codecType, c.sourceCodec);
        EXPECT_TRUE(std::equal(got.payload.begin(), got.payload.end(), source.payload().begin(),
                               source.payload().end()));
        continue;
      }
      EXPECT_EQ(got.header.codecType, c.codecType);
      EXPECT_EQ(got.picture.width, c.decodedWidth);
      EXPECT_EQ(got.picture.height, c.decodedHeight);
      // The first encoded picture after the change is a key frame.
      if (i == 0) {
        EXPECT_TRUE(got.keyFrame());
      }
      DecodedPicture decoded;
      ASSERT_TRUE(decoder.Decode(got, &decoded));
      EXPECT_EQ(decoded.width, c.decodedWidth);
      EXPECT_EQ(decoded.height, c.decodedHeight);
    }
    EXPECT_EQ(receiver.references(), 0u);
  }
}

TEST(Transcoding, TheZoomShowsThePartAskedFor) {
  constexpr uint16_t kWidth = 352;
  constexpr uint16_t kHeight = 288;
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, 4, 4);
  TestStreamer streamer;
  streamer.client().SetEncoderFlags(1);
  // Bars 2 and 3 (cyan and green), upper half of the bars: each fills half the picture.
  const uint16_t left = static_cast<uint16_t>(TestPattern::BarBegin(2, kWidth));
  const uint16_t right = static_cast<uint16_t>(TestPattern::BarBegin(4, kWidth));
  const uint16_t bottom = static_cast<uint16_t>(TestPattern::BarsHeight(kHeight) / 2);
  streamer.client().SetZoom(left, 0, right, bottom);
  CapturingReceiver receiver;
  streamer.Deliver(clip[0], receiver);
  streamer.Deliver(clip[1], receiver);
  EXPECT_EQ(streamer.Info().zoomActive, 1);
  streamer.client().SetZoom(0, 0, 0, 0);
  streamer.Deliver(clip[2], receiver);
  EXPECT_EQ(streamer.Info().zoomActive, 0);

  const std::vector<DeliveredPicture> frames = receiver.frames();
  ASSERT_EQ(frames.size(), 3u);
  ClientDecoder decoder;
  DecodedPicture zoomed;
  ASSERT_TRUE(decoder.Decode(frames[0], &zoomed));
  ASSERT_EQ(zoomed.width, kWidth);
  ASSERT_EQ(zoomed.height, kHeight);
  const Media::YuvColour cyan = TestPattern::BarColour(2);
  const Media::YuvColour green = TestPattern::BarColour(3);
  for (uint32_t y : {20u, 144u, 260u}) {
    SCOPED_TRACE(y);
    EXPECT_TRUE(Near(zoomed.At(40, y), cyan, 16));
    EXPECT_TRUE(Near(zoomed.At(130, y), cyan, 16));
    EXPECT_TRUE(Near(zoomed.At(220, y), green, 16));
    EXPECT_TRUE(Near(zoomed.At(320, y), green, 16));
  }
  // Without the zoom the whole pattern is back: white bar at the left, black at the right.
  DecodedPicture whole;
  ASSERT_TRUE(decoder.Decode(frames[2], &whole));
  EXPECT_TRUE(Near(whole.At(20, 40), TestPattern::BarColour(0), 16));
  EXPECT_TRUE(Near(whole.At(kWidth - 20, 40), TestPattern::BarColour(7), 16));
}

struct ThinningCase {
  const char* name;
  uint32_t interval;
  std::vector<uint64_t> offsets;  // time stamps after kClipStart
  std::vector<std::size_t> due;   // the pictures delivered on the transcoding way
};

TEST(Transcoding, TheFrameIntervalThinsByTimeStamp) {
  const ThinningCase cases[] = {
      {"10 apart, interval 40: every third", 40, {0, 10, 20, 30, 40, 50, 60, 70, 80}, {0, 3, 6}},
      {"40 apart, interval 40: all", 40, {0, 40, 80, 120}, {0, 1, 2, 3}},
      {"21 apart, interval 40: all", 40, {0, 21, 42}, {0, 1, 2}},
      {"20 apart, interval 40: every second", 40, {0, 20, 40, 60}, {0, 2}},
      {"40 apart, interval 100: every third", 100, {0, 40, 80, 120, 160, 200, 240}, {0, 3, 6}},
      {"interval 0: all, even the same time", 0, {0, 0, 5}, {0, 1, 2}},
      {"the same time again is not due", 40, {0, 0, 0}, {0}},
      {"older by more than 20 wraps round and is due", 40, {100, 130, 105, 110}, {0, 1, 2}},
      {"older by 20 is not due", 40, {100, 80}, {0}},
  };
  for (const ThinningCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sample> clip =
        MakeClip(kCodecJpeg, 176, 144, static_cast<uint32_t>(c.offsets.size()), 1);
    for (std::size_t i = 0; i < clip.size(); ++i) {
      clip[i].Ref().picture->timeStamp = kClipStart + c.offsets[i];
    }
    TestStreamer transcoding;
    transcoding.client().SetFrameInterval(c.interval);
    transcoding.client().SetEncoderFlags(1);
    CapturingReceiver encoded;
    transcoding.DeliverAll(clip, encoded);
    std::vector<uint64_t> expected;
    for (std::size_t i : c.due) expected.push_back(kClipStart + c.offsets[i]);
    std::vector<uint64_t> got;
    for (const DeliveredPicture& picture : encoded.frames()) {
      got.push_back(picture.picture.timeStamp);
    }
    EXPECT_EQ(got, expected);
    // Every attempt is counted, no more.
    EXPECT_EQ(transcoding.Info().frames, c.due.size());

    // The pass-through way delivers all of them.
    TestStreamer passing;
    passing.client().SetFrameInterval(c.interval);
    CapturingReceiver passed;
    passing.DeliverAll(clip, passed);
    EXPECT_EQ(passed.frameCount(), clip.size());
  }
}

TEST(Transcoding, AnOutputSizeWaitsForTheNextKeyFrame) {
  std::vector<Sample> clip = MakeClip(kCodecH264, 352, 288, 12, 6);
  TestStreamer streamer;
  CapturingReceiver receiver;
  streamer.Deliver(clip[0], receiver);
  streamer.Deliver(clip[1], receiver);
  streamer.client().SetOutputSize(176, 144);
  for (std::size_t i = 2; i < 6; ++i) streamer.Deliver(clip[i], receiver);
  // Differential pictures meanwhile keep the old way, and the statistics the old state.
  const Statistics before = streamer.Info();
  EXPECT_EQ(before.transcoding, 0);
  EXPECT_EQ(before.sourceWidth, 0u);
  for (std::size_t i = 6; i < clip.size(); ++i) streamer.Deliver(clip[i], receiver);

  const std::vector<DeliveredPicture> frames = receiver.frames();
  ASSERT_EQ(frames.size(), clip.size());
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].payloadAddress, clip[i].Ref().payload);
  }
  ClientDecoder decoder;
  for (std::size_t i = 6; i < clip.size(); ++i) {
    SCOPED_TRACE(i);
    const DeliveredPicture& got = frames[i];
    EXPECT_EQ(got.header.codecType, kCodecH264);
    EXPECT_EQ(got.picture.width, 176);
    EXPECT_EQ(got.picture.height, 144);
    // The first encoded picture is asked to be a key frame; later ones follow the encoder.
    EXPECT_EQ(got.keyFrame(), i == 6);
    DecodedPicture decoded;
    ASSERT_TRUE(decoder.Decode(got, &decoded));
    EXPECT_EQ(decoded.width, 176u);
    EXPECT_EQ(decoded.height, 144u);
  }
  const Statistics after = streamer.Info();
  EXPECT_EQ(after.transcoding, 1);
  EXPECT_EQ(after.sourceWidth, 352u);
  EXPECT_EQ(after.sourceHeight, 288u);
  EXPECT_EQ(after.encodedWidth, 176u);
  EXPECT_EQ(after.encodedHeight, 144u);
}

TEST(Statistics, CountPassedAndEncodedPicturesAndTheSizes) {
  // JPEG source: every picture a key frame, so the default encoder's answer is what differs.
  std::vector<Sample> clip = MakeClip(kCodecJpeg, 352, 288, 9, 1);
  TestStreamer streamer;
  CapturingReceiver receiver;
  uint64_t bytes = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    streamer.Deliver(clip[i], receiver);
    bytes += clip[i].payload().size();
  }
  Statistics info = streamer.Info();
  EXPECT_EQ(info.frames, 3u);
  EXPECT_EQ(info.bytes, bytes);

  streamer.client().SetOutputSize(176, 144);
  streamer.Deliver(clip[3], receiver);
  streamer.Deliver(clip[4], receiver);
  info = streamer.Info();
  EXPECT_EQ(info.transcoding, 1);
  EXPECT_EQ(info.sourceWidth, 352u);
  EXPECT_EQ(info.encodedWidth, 176u);
  std::vector<DeliveredPicture> frames = receiver.frames();
  ASSERT_EQ(frames.size(), 5u);
  bytes += frames[3].payload.size() + frames[4].payload.size();
  EXPECT_EQ(info.frames, 5u);
  EXPECT_EQ(info.bytes, bytes);
  // The source's pictures are all key frames; the encoder's second one is not.
  EXPECT_TRUE(frames[3].keyFrame());
  EXPECT_FALSE(frames[4].keyFrame());

  // An output size change at a key frame: no encoded size until the next encode.
  streamer.client().SetOutputSize(0, 0);
  streamer.client().SetEncoderFlags(1);
  streamer.Deliver(clip[5], receiver);
  info = streamer.Info();
  EXPECT_EQ(info.transcoding, 1);  // set again by the encode of the JPEG flag
  EXPECT_EQ(info.encodedWidth, 352u);
  EXPECT_EQ(info.frames, 6u);
}

TEST(Transcoding, TheLeadInOfAJumpIsDecodedNotShown) {
  std::vector<Sample> clip = MakeClip(kCodecH264, 176, 144, 6, 6);
  TestStreamer streamer;
  streamer.client().SetEncoderFlags(1);
  CapturingReceiver receiver;
  streamer.Deliver(clip[0], receiver, 10, true);  // the key frame the target decodes from
  // Held back: decoded, not even drawn.
  EXPECT_EQ(streamer->pipeline.LastRenderedSampleId(), 0);
  streamer.Deliver(clip[1], receiver, 0);  // a peek's picture meanwhile: shown
  streamer.Deliver(clip[2], receiver, 12, true);
  EXPECT_EQ(streamer->pipeline.LastRenderedSampleId(), 0);
  streamer.Deliver(clip[3], receiver, 13);  // the target: drawn once and delivered
  EXPECT_EQ(streamer->pipeline.LastRenderedSampleId(), 13);
  streamer.Deliver(clip[4], receiver, 11);
  std::vector<uint64_t> got;
  for (const DeliveredPicture& picture : receiver.frames())
    got.push_back(picture.picture.timeStamp);
  EXPECT_EQ(got,
            (std::vector<uint64_t>{clip[1].timeStamp(), clip[3].timeStamp(), clip[4].timeStamp()}));
  // The pictures held back were decoded all the same: the target decodes as it should.
  const std::vector<DeliveredPicture> frames = receiver.frames();
  ClientDecoder decoder;
  DecodedPicture decoded;
  ASSERT_TRUE(decoder.Decode(frames[1], &decoded));
  EXPECT_TRUE(Near(decoded.At(10, 10), TestPattern::BarColour(0), 16));
}

TEST(Transcoding, APeekWhileARunIsQueuedGetsAKeyFrameAndThePlaybackItsRun) {
  // A group of six on the playback's way to a picture, queued on the decoder's frame threads
  // (nothing drained yet), then a live key-frame peek for another client.
  std::vector<Sample> clip = MakeClip(kCodecH264, 352, 288, 7, 6);
  TestStreamer streamer;
  streamer.client().SetOutputSize(176, 144);
  CapturingReceiver playback;
  for (std::size_t i = 0; i < 6; ++i) {
    PictureOrigin origin;
    origin.sampleId = static_cast<int64_t>(i) + 1;
    origin.inRun = true;
    streamer->pipeline.DeliverFrame(clip[i].Ref(), origin,
                                    Orlib::ComPtr<IZelMediaStreamerCallbackEx>(&playback));
  }
  CapturingReceiver peek;
  streamer->pipeline.DeliverPeekedKeyFrame(clip[6].Ref(), PlayMode::Pause, false,
                                           Orlib::ComPtr<IZelMediaStreamerCallbackEx>(&peek));
  // The queued pictures went to the playback, not the peek; the peek's one picture is a key
  // frame a client can decode alone.
  const std::vector<DeliveredPicture> peeked = peek.frames();
  ASSERT_EQ(peeked.size(), 1u);
  EXPECT_TRUE(peeked[0].keyFrame());
  EXPECT_EQ(peeked[0].header.codecType, kCodecH264);
  ClientDecoder decoder;
  DecodedPicture decoded;
  EXPECT_TRUE(decoder.Decode(peeked[0], &decoded));
  const std::vector<DeliveredPicture> played = playback.frames();
  ASSERT_FALSE(played.empty());
  EXPECT_TRUE(played[0].keyFrame());
  for (std::size_t i = 0; i < played.size(); ++i) {
    EXPECT_EQ(played[i].picture.timeStamp, clip[i].timeStamp()) << i;
  }
}

TEST(Transcoding, TheLastRenderedPictureIsShownAgainAsAKeyFrame) {
  std::vector<Sample> clip = MakeClip(kCodecH264, 352, 288, 4, 4);
  TestStreamer streamer;
  CapturingReceiver receiver;
  // Nothing rendered yet: nothing to show.
  streamer->pipeline.ShowRenderedAgain(Orlib::ComPtr<IZelMediaStreamerCallbackEx>(&receiver),
                                       PlayMode::Refresh);
  EXPECT_EQ(receiver.frameCount(), 0u);
  EXPECT_EQ(streamer->pipeline.LastRenderedSampleId(), 0);

  streamer.client().SetOutputSize(176, 144);
  for (int64_t i = 0; i < 3; ++i) streamer.Deliver(clip[i], receiver, 21 + i);
  EXPECT_EQ(streamer->pipeline.LastRenderedSampleId(), 23);
  streamer.client().SetZoom(0, 0, 176, 144);
  streamer->pipeline.ShowRenderedAgain(Orlib::ComPtr<IZelMediaStreamerCallbackEx>(&receiver),
                                       PlayMode::Refresh);
  const std::vector<DeliveredPicture> frames = receiver.frames();
  ASSERT_EQ(frames.size(), 4u);
  const DeliveredPicture& again = frames[3];
  // The re-shown picture's own header, encoded as a key frame at the current zoom.
  EXPECT_EQ(again.picture.timeStamp, clip[2].timeStamp());
  EXPECT_TRUE(again.keyFrame());
  EXPECT_EQ(again.header.codecType, kCodecH264);
  EXPECT_EQ(streamer.Info().zoomActive, 1);
  ClientDecoder fresh;
  DecodedPicture decoded;
  ASSERT_TRUE(fresh.Decode(again, &decoded));
  EXPECT_EQ(decoded.width, 176u);
  // The upper left quarter, zoomed: the white bar fills the left of the picture.
  EXPECT_TRUE(Near(decoded.At(10, 10), TestPattern::BarColour(0), 16));
  EXPECT_TRUE(Near(decoded.At(60, 10), TestPattern::BarColour(1), 16));
  EXPECT_EQ(receiver.references(), 0u);
}

TEST(Transcoding, ARestartMakesTheNextPictureDueAndAKeyFrame) {
  std::vector<Sample> clip = MakeClip(kCodecH264, 176, 144, 6, 6);
  TestStreamer streamer;
  streamer.client().SetOutputSize(96, 80);
  streamer.client().SetFrameInterval(10'000);
  CapturingReceiver receiver;
  streamer.Deliver(clip[0], receiver);
  streamer.Deliver(clip[1], receiver);
  EXPECT_EQ(receiver.frameCount(), 1u);
  streamer->pipeline.RestartEncoding(true);
  streamer.Deliver(clip[2], receiver);
  streamer.Deliver(clip[3], receiver);
  const std::vector<DeliveredPicture> frames = receiver.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].picture.timeStamp, clip[2].timeStamp());
  // A differential source picture, encoded as a key frame: the client can start there.
  EXPECT_FALSE(clip[2].keyFrame());
  EXPECT_TRUE(frames[1].keyFrame());
  ClientDecoder fresh;
  DecodedPicture decoded;
  EXPECT_TRUE(fresh.Decode(frames[1], &decoded));
  // Without dueAtOnce only the key-frame request is renewed: the interval still holds.
  streamer->pipeline.RestartEncoding(false);
  streamer.Deliver(clip[4], receiver);
  EXPECT_EQ(receiver.frameCount(), 2u);
}

}  // namespace
}  // namespace Zel::Testing
