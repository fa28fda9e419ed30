// Tests of the decoder handle through its C interface, with real codecs on generated clips.
#include <string>

#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "outside/zel_media.h"

namespace Zel::Media::Testing {
namespace {

constexpr uint16_t kWidth = 320;
constexpr uint16_t kHeight = 240;
// Lossy codecs and the scaler blur the bar edges; the middle of a bar stays close.
constexpr int kColourTolerance = 12;

// Checks that every bar's middle, at mid-height of the bars, has the bar's colour, for a
// picture of the pattern drawn at width x height (bars scale with the picture).
void ExpectBars(const Nv12Buffer& buffer, uint32_t width, uint32_t height) {
  const uint32_t y = TestPattern::BarsHeight(height) / 2;
  for (int bar = 0; bar < TestPattern::kBarCount; ++bar) {
    // The middle lies halfway between this bar's start and the next one's, as far as possible from
    // the blurred edges. For the last bar, BarBegin is asked for one index past the end, which
    // stands for the picture's right edge.
    const uint32_t x =
        (TestPattern::BarBegin(bar, width) + TestPattern::BarBegin(bar + 1, width)) / 2;
    const YuvColour got = buffer.At(x, y);
    const YuvColour want = TestPattern::BarColour(bar);
    EXPECT_TRUE(Near(got, want, kColourTolerance))
        << "bar " << bar << " at x " << x << ": got " << int(got.y) << "," << int(got.u) << ","
        << int(got.v) << " want " << int(want.y) << "," << int(want.u) << "," << int(want.v);
  }
}

// Draws the picture decoded last. The frame argument can be null because VideoDecoder_RenderImage
// does not read it.
int32_t Render(uint64_t decoder, int32_t* width, int32_t* height) {
  return VideoDecoder_RenderImage(decoder, nullptr, width, height);
}

class EachCodecTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(EachCodecTest, DecodesEveryPictureAndRendersTheBars) {
  const uint8_t codecType = GetParam();
  // Eight pictures with a key frame every four, so the differential codecs go through two groups
  // and the second key frame arrives mid-stream.
  std::vector<Sample> clip = MakeClip(codecType, kWidth, kHeight, 8, 4);
  DecoderHandle decoder;
  for (size_t i = 0; i < clip.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const FrameRef frame = clip[i].Ref();
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
    RenderInfo info{};
    ASSERT_EQ(VideoDecoder_GetRenderInfo(decoder.get(), &info), 0);
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, kHeight);
    EXPECT_EQ(info.codecType, codecType);
    // The count must rise with each call: a decoder that held pictures back for reordering would
    // lag behind i + 1 here.
    EXPECT_EQ(info.decodedFrames, i + 1);
    EXPECT_EQ(info.timeStamp, clip[i].timeStamp());
    EXPECT_EQ(info.keyFrame, clip[i].keyFrame() ? 1U : 0U);
  }
  Nv12Buffer buffer(kWidth, kHeight);
  ASSERT_EQ(buffer.AssignTo(decoder.get()), 0);
  ASSERT_EQ(VideoDecoder_SetOutputSize(decoder.get(), kWidth, kHeight), 0);
  int32_t width = 0;
  int32_t height = 0;
  ASSERT_EQ(Render(decoder.get(), &width, &height), 0);
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  ExpectBars(buffer, kWidth, kHeight);
  EXPECT_TRUE(buffer.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Codecs, EachCodecTest,
                         ::testing::Values(kCodecH264, kCodecH265, kCodecJpeg, kCodecMpeg4Part2),
                         [](const ::testing::TestParamInfo<uint8_t>& param) {
                           // The codec type number makes each test name unique, for example Type9
                           // for type 9; GoogleTest accepts only letters, digits and underscores
                           // in these names.
                           return "Type" + std::to_string(param.param);
                         });

// Decodes the first key frame of an H.264 clip into a fresh decoder.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_ = MakeClip(kCodecH264, kWidth, kHeight, 1, 1);
    // Fatal, because the next line indexes the clip. A fatal failure in SetUp also keeps the test
    // body from running without a picture.
    ASSERT_EQ(clip_.size(), 1U);
    const FrameRef frame = clip_[0].Ref();
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder_.get(), &frame), 0);
  }

  std::vector<Sample> clip_;
  DecoderHandle decoder_;
};

TEST_F(RenderTest, ScalesDownToTheOutputSize) {
  // The pipeline hands sizes in multiples of 16 and pads rows to 32 bytes.
  Nv12Buffer buffer(192, 128);
  ASSERT_EQ(buffer.AssignTo(decoder_.get()), 0);
  // The output is narrower than the buffer's rows: 176 is a multiple of 16 but not of 32, and the
  // next multiple of 32 is 192. Columns 176 to 191 of each row are therefore padding that must
  // keep its fill value.
  ASSERT_EQ(VideoDecoder_SetOutputSize(decoder_.get(), 176, 128), 0);
  int32_t width = 0;
  int32_t height = 0;
  ASSERT_EQ(Render(decoder_.get(), &width, &height), 0);
  EXPECT_EQ(width, 176);
  EXPECT_EQ(height, 128);
  ExpectBars(buffer, 176, 128);
  // Nothing beyond the drawn width of each row is touched.
  for (uint32_t y = 0; y < 128; ++y) EXPECT_EQ(buffer.At(180, y).y, Nv12Buffer::kFill);
  EXPECT_TRUE(buffer.GuardsIntact());
}

TEST_F(RenderTest, ZoomCropsToTheRectangleWithTheLeftEdgeNegated) {
  struct Case {
    const char* name;
    int firstBar;        // the zoom spans bars [firstBar, firstBar + 2)
    int32_t rightExtra;  // pushes the right edge past the picture: clamped
  };
  const Case cases[] = {{"inside", 2, 0}, {"right edge beyond the picture", 6, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t left = static_cast<int32_t>(TestPattern::BarBegin(c.firstBar, kWidth));
    // In the second case 5000 is added to the end of bar 7, far beyond the 320 columns. The edge
    // has to be clamped to the picture; otherwise the two bars would not fill the output and the
    // colour checks below would miss them.
    const int32_t right =
        static_cast<int32_t>(TestPattern::BarBegin(c.firstBar + 2, kWidth)) + c.rightExtra;
    // The order is negated left, top, right, bottom: a left edge at column 80 is passed as -80.
    // The bottom stops at the end of the bars, so whatever the pattern holds below them stays out
    // of the crop.
    const int32_t zoom[4] = {-left, 0, right,
                             static_cast<int32_t>(TestPattern::BarsHeight(kHeight))};
    ASSERT_EQ(VideoDecoder_SetZoom(decoder_.get(), zoom), 0);
    // A new buffer for each case, so bars drawn by the previous case cannot satisfy the checks.
    Nv12Buffer buffer(160, 96);
    ASSERT_EQ(buffer.AssignTo(decoder_.get()), 0);
    ASSERT_EQ(VideoDecoder_SetOutputSize(decoder_.get(), 160, 96), 0);
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_EQ(Render(decoder_.get(), &width, &height), 0);
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 96);
    // Two bars fill the output: the first on the left half, the second on the right.
    EXPECT_TRUE(Near(buffer.At(40, 48), TestPattern::BarColour(c.firstBar), kColourTolerance));
    // Each bar covers 80 of the 160 output columns, so columns 40 and 120 are the bar middles, and
    // row 48 is half of 96.
    EXPECT_TRUE(Near(buffer.At(120, 48), TestPattern::BarColour(c.firstBar + 1), kColourTolerance));
    EXPECT_TRUE(buffer.GuardsIntact());
  }
  // A null rectangle removes the zoom, so the same decoded picture must now be drawn whole again,
  // without another decode.
  ASSERT_EQ(VideoDecoder_SetZoom(decoder_.get(), nullptr), 0);
  Nv12Buffer buffer(kWidth, kHeight);
  ASSERT_EQ(buffer.AssignTo(decoder_.get()), 0);
  ASSERT_EQ(VideoDecoder_SetOutputSize(decoder_.get(), kWidth, kHeight), 0);
  int32_t width = 0;
  int32_t height = 0;
  ASSERT_EQ(Render(decoder_.get(), &width, &height), 0);
  ExpectBars(buffer, kWidth, kHeight);
}

TEST(DecoderTest, AllZeroFrameRefResets) {
  // Key frames fall on pictures 0 and 2, which gives the end of the test a differential picture
  // (1) and a key frame (2) to send after the reset.
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, 4, 2);
  DecoderHandle decoder;
  for (Sample& sample : clip) {
    const FrameRef frame = sample.Ref();
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
  }
  // Null pointers and a zero length ask for a reset, which is reported as success and not as a bad
  // frame.
  const FrameRef zero{};
  ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &zero), 0);
  RenderInfo info{};
  ASSERT_EQ(VideoDecoder_GetRenderInfo(decoder.get(), &info), 0);
  EXPECT_EQ(info.decodedFrames, 0U);
  EXPECT_EQ(info.width, 0U);

  Nv12Buffer buffer(kWidth, kHeight);
  ASSERT_EQ(buffer.AssignTo(decoder.get()), 0);
  ASSERT_EQ(VideoDecoder_SetOutputSize(decoder.get(), kWidth, kHeight), 0);
  // Starting from -1 shows that the failing call itself writes the zeros: the sizes are cleared
  // before the decoder looks for a picture.
  int32_t width = -1;
  int32_t height = -1;
  EXPECT_NE(Render(decoder.get(), &width, &height), 0);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  EXPECT_TRUE(buffer.Untouched());

  // After a reset a differential picture has nothing to refer to; the next key frame decodes.
  FrameRef differential = clip[1].Ref();
  // Guards the test's own premise: if picture 1 were a key frame, the refusal expected next would
  // prove nothing.
  ASSERT_FALSE(clip[1].keyFrame());
  EXPECT_NE(VideoDecoder_DecompressImage(decoder.get(), &differential), 0);
  FrameRef key = clip[2].Ref();
  ASSERT_TRUE(clip[2].keyFrame());
  EXPECT_EQ(VideoDecoder_DecompressImage(decoder.get(), &key), 0);
  ASSERT_EQ(Render(decoder.get(), &width, &height), 0);
  ExpectBars(buffer, kWidth, kHeight);
}

TEST(DecoderTest, FollowsCodecTypeChangesMidStream) {
  DecoderHandle decoder;
  Nv12Buffer buffer(kWidth, kHeight);
  ASSERT_EQ(buffer.AssignTo(decoder.get()), 0);
  // Buffer and output size are set once, before any picture exists, and must survive every codec
  // change below.
  ASSERT_EQ(VideoDecoder_SetOutputSize(decoder.get(), kWidth, kHeight), 0);
  // H.264 comes first and last, so returning to a codec used earlier is covered as well as moving
  // to a new one.
  for (uint8_t codecType : {kCodecH264, kCodecJpeg, kCodecH265, kCodecMpeg4Part2, kCodecH264}) {
    SCOPED_TRACE("codec type " + std::to_string(codecType));
    // An interval equal to the clip's length makes the first picture a key frame, so every codec
    // change starts at a point that can be decoded.
    std::vector<Sample> clip = MakeClip(codecType, kWidth, kHeight, 3, 3);
    for (Sample& sample : clip) {
      const FrameRef frame = sample.Ref();
      ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
    }
    RenderInfo info{};
    ASSERT_EQ(VideoDecoder_GetRenderInfo(decoder.get(), &info), 0);
    EXPECT_EQ(info.codecType, codecType);
    EXPECT_EQ(info.decodedFrames, 3U);  // counted afresh for the new codec
    // Wipes the bars drawn for the previous codec, which look the same and would hide a render
    // that wrote nothing.
    buffer.Fill();
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_EQ(Render(decoder.get(), &width, &height), 0);
    ExpectBars(buffer, kWidth, kHeight);
  }
}

TEST(DecoderTest, CallsDecompressorCallbacksWithEachPicture) {
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, 6, 3);
  // The callbacks are declared outside the block below so that they outlive the decoder and their
  // reference counts can be read after it is gone.
  CountingCallback first;
  CountingCallback second;
  {
    DecoderHandle decoder;
    ASSERT_EQ(VideoDecoder_RegisterDecompressorCallback(decoder.get(), 11, &first), 0);
    ASSERT_EQ(VideoDecoder_RegisterDecompressorCallback(decoder.get(), 22, &second), 0);
    EXPECT_EQ(first.references(), 2U);  // the decoder keeps its own
    EXPECT_NE(VideoDecoder_RegisterDecompressorCallback(decoder.get(), 33, nullptr), 0);
    for (size_t i = 0; i < clip.size(); ++i) {
      const FrameRef frame = clip[i].Ref();
      ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
      // Callbacks run inside VideoDecoder_DecompressImage, before it returns, so the values can be
      // compared at once without waiting.
      EXPECT_EQ(first.last.timeStamp, clip[i].timeStamp());
      EXPECT_EQ(first.last.keyFrame, clip[i].keyFrame() ? 1U : 0U);
      // Removed after the third picture: `second` has then seen pictures 0, 1 and 2 and stays at
      // 3, while `first` goes on to 6.
      if (i == 2) {
        ASSERT_EQ(VideoDecoder_DeregisterDecompressorCallback(decoder.get(), &second), 0);
        EXPECT_EQ(second.references(), 1U);
      }
    }
    EXPECT_EQ(first.pictures, 6);
    EXPECT_EQ(second.pictures, 3);
    EXPECT_EQ(first.last.identifier, 11U);
    EXPECT_EQ(second.last.identifier, 22U);
    EXPECT_EQ(first.last.width, kWidth);
    EXPECT_EQ(first.last.height, kHeight);
    // Rows may be padded, so the pitch is only bounded from below.
    EXPECT_GE(first.last.lumaPitch, kWidth);
    EXPECT_TRUE(Near(first.firstBarColour, TestPattern::BarColour(0), kColourTolerance));
    // `second` was already removed in the loop, so removing it again is an error.
    EXPECT_NE(VideoDecoder_DeregisterDecompressorCallback(decoder.get(), &second), 0);
  }
  // Destroying the decoder gives back the references it still held.
  EXPECT_EQ(first.references(), 1U);
  // This reference was given back on deregistration; a count still at 1 shows that destroying the
  // decoder did not release it a second time.
  EXPECT_EQ(second.references(), 1U);
}

TEST(DecoderTest, TakesJpegPicturesPaddedAfterTheirEndMarker) {
  std::vector<Sample> clip = MakeClip(kCodecJpeg, kWidth, kHeight, 1, 1);
  std::vector<uint8_t> padded(clip[0].payload().begin(), clip[0].payload().end());
  // Adds 24 filler bytes behind the complete JPEG data. The sample is built anew so that its
  // lengths cover the filler too.
  padded.insert(padded.end(), 24, 0xAA);
  SampleDescription description;
  description.codecType = kCodecJpeg;
  description.width = kWidth;
  description.height = kHeight;
  description.keyFrame = true;
  Sample sample = Sample::Build(description, padded);
  DecoderHandle decoder;
  const FrameRef frame = sample.Ref();
  EXPECT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
}

TEST(DecoderTest, RejectsUnknownHandlesAndNullArguments) {
  const uint64_t unknown = 0xDEADBEEF;
  // On a live decoder this frame is a valid reset, so its failure below can only come from the
  // unknown handle.
  const FrameRef zero{};
  RenderInfo info{};
  int32_t width = 0;
  int32_t height = 0;
  EXPECT_NE(VideoDecoder_DecompressImage(unknown, &zero), 0);
  EXPECT_NE(VideoDecoder_GetRenderInfo(unknown, &info), 0);
  EXPECT_NE(VideoDecoder_RenderImage(unknown, nullptr, &width, &height), 0);
  EXPECT_NE(VideoDecoder_SetOutputSize(unknown, 16, 16), 0);
  EXPECT_NE(VideoDecoder_Destroy(unknown), 0);
  EXPECT_NE(VideoDecoder_Create(nullptr), 0);

  // A plain handle instead of a DecoderHandle, because the test destroys it itself and then goes
  // on using the dead value.
  uint64_t decoder = 0;
  ASSERT_EQ(VideoDecoder_Create(&decoder), 0);
  // The handle is valid from here on, so these calls get past the lookup and fail on their null
  // arguments.
  EXPECT_NE(VideoDecoder_DecompressImage(decoder, nullptr), 0);
  EXPECT_NE(VideoDecoder_GetRenderInfo(decoder, nullptr), 0);
  EXPECT_NE(VideoDecoder_AssignBuffer(decoder, nullptr, nullptr, 16), 0);
  ASSERT_EQ(VideoDecoder_Destroy(decoder), 0);
  // A destroyed handle stays dead.
  EXPECT_NE(VideoDecoder_Destroy(decoder), 0);
  EXPECT_NE(VideoDecoder_GetRenderInfo(decoder, &info), 0);
}

}  // namespace
}  // namespace Zel::Media::Testing
