// Tests of the test pattern: what it draws and the samples it makes.
#include "media/tools/test_pattern.h"

#include <gtest/gtest.h>

#include "media/media_test_support.h"

namespace Zel::Media {
namespace {

// Checks the drawing and its NV12 form pixel by pixel, then the samples that Generate makes with
// each codec. Drawing tests compare chosen pixels with the bar colours or with the planar source.
// The codec tests run one short stream per codec type and decode each key frame in a decoder of
// its own. The last test feeds Generate options it has to turn down and expects no sample from
// them.
TEST(TestPatternTest, DrawsBarsAboveAMovingBox) {
  const PlanarPicture first = TestPattern::Draw(0, 320, 240, false);
  const PlanarPicture later = TestPattern::Draw(10, 320, 240, false);
  ASSERT_EQ(first.y.size(), 320U * 240U);
  ASSERT_EQ(first.u.size(), 160U * 120U);
  for (int bar = 0; bar < TestPattern::kBarCount; ++bar) {
    // Each bar is 320 / 8 = 40 columns wide, so 20 columns in is its middle, away from chroma
    // shared with a neighbour.
    const uint32_t x = TestPattern::BarBegin(bar, 320) + 20;
    EXPECT_EQ(TestPattern::BarAt(x, 320), bar);
    EXPECT_EQ(first.y[50 * 320 + x], TestPattern::BarColour(bar).y);
    // Luma row 50 and column x share the chroma sample at row 25, column x / 2.
    EXPECT_EQ(first.u[25 * 160 + x / 2], TestPattern::BarColour(bar).u);
    EXPECT_EQ(first.v[25 * 160 + x / 2], TestPattern::BarColour(bar).v);
  }
  // The bars stay; the lower third changes from picture to picture.
  const uint32_t barsEnd = TestPattern::BarsHeight(240) * 320;
  EXPECT_TRUE(std::equal(first.y.begin(), first.y.begin() + barsEnd, later.y.begin()));
  // By picture 10 the box has moved 10 * 8 = 80 columns and the counter shows other digits.
  EXPECT_FALSE(std::equal(first.y.begin() + barsEnd, first.y.end(), later.y.begin() + barsEnd));
}

TEST(TestPatternTest, ConvertsToNv12WithPaddedRows) {
  const PlanarPicture picture = TestPattern::Draw(3, 64, 32, true);
  // The pitch of 96 leaves 32 bytes of padding after each 64-pixel row, so code that mixes up
  // pitch and width fails here.
  const std::vector<uint8_t> nv12 = picture.ToNv12(96);
  ASSERT_EQ(nv12.size(), 96U * 32U * 3U / 2U);
  for (uint32_t y : {0U, 17U, 31U}) {
    for (uint32_t x : {0U, 33U, 63U}) {
      EXPECT_EQ(nv12[y * 96 + x], picture.y[y * 64 + x]);
      // Odd positions check the rounding: x 33, y 17 belongs to chroma column 16, row 8, at byte
      // 3072 + 768 + 32 = 3872.
      const size_t chroma = 96 * 32 + (y / 2) * 96 + (x / 2) * 2;
      EXPECT_EQ(nv12[chroma], picture.u[(y / 2) * 32 + x / 2]);
      EXPECT_EQ(nv12[chroma + 1], picture.v[(y / 2) * 32 + x / 2]);
    }
  }
}

class GenerateTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(GenerateTest, MakesTimedSamplesWhoseKeyFramesDecodeAlone) {
  TestPattern::Options options;
  options.codecType = GetParam();
  options.width = 128;
  options.height = 96;
  options.frameRate = 10;
  options.keyInterval = 4;
  // Nine pictures at an interval of 4 put key frames at 0, 4 and 8, so the stream ends on one.
  options.frames = 9;
  options.startTime = 13'000'000'000'000ULL;
  std::vector<Sample> samples;
  const Status status = TestPattern::Generate(options, &samples);
  ASSERT_TRUE(status.ok()) << status.message();
  // Also shows that pictures held back by the encoder were flushed.
  ASSERT_EQ(samples.size(), 9U);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    Sample& sample = samples[i];
    EXPECT_EQ(sample.codecType(), options.codecType);
    EXPECT_EQ(sample.header().headerLength, 64);
    EXPECT_EQ(sample.header().sampleLength, sample.bytes().size());
    // Ten pictures per second are 100 ms apart.
    EXPECT_EQ(sample.timeStamp(), options.startTime + i * 100);
    EXPECT_EQ(sample.picture().width, 128);
    EXPECT_EQ(sample.picture().height, 96);
    const bool key = options.codecType == kCodecJpeg || i % 4 == 0;
    EXPECT_EQ(sample.keyFrame(), key);
    if (key) {
      Testing::DecoderHandle fresh;
      const FrameRef frame = sample.Ref();
      EXPECT_EQ(VideoDecoder_DecompressImage(fresh.get(), &frame), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, GenerateTest,
                         ::testing::Values(kCodecH264, kCodecH265, kCodecJpeg, kCodecMpeg4Part2),
                         [](const ::testing::TestParamInfo<uint8_t>& param) {
                           // to_string takes the uint8_t as an integer, so the name reads Type9
                           // and holds no raw character.
                           return "Type" + std::to_string(param.param);
                         });

TEST(TestPatternTest, RefusesWhatItCannotMake) {
  struct Case {
    const char* name;
    uint16_t width, height;
    uint32_t rate, keyInterval;
    uint8_t codecType;
  };
  // The unknown codec passes the check of size, rate and interval at the top of Generate, so its
  // refusal has to come from a later step.
  const Case cases[] = {
      {"odd width", 33, 32, 25, 25, 9},      {"odd height", 32, 33, 25, 25, 9},
      {"zero size", 0, 0, 25, 25, 9},        {"no rate", 32, 32, 0, 25, 9},
      {"no key interval", 32, 32, 25, 0, 9}, {"unknown codec", 32, 32, 25, 25, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPattern::Options options;
    options.width = c.width;
    options.height = c.height;
    options.frameRate = c.rate;
    options.keyInterval = c.keyInterval;
    options.codecType = c.codecType;
    // With pictures asked for, a missed refusal would leave samples in the vector.
    options.frames = 2;
    std::vector<Sample> samples;
    EXPECT_FALSE(TestPattern::Generate(options, &samples).ok());
    EXPECT_TRUE(samples.empty());
  }
}

}  // namespace
}  // namespace Zel::Media
