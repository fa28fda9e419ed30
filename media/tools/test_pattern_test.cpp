// Tests of the test pattern: what it draws and the samples it makes.
#include "media/tools/test_pattern.h"

#include <algorithm>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "media/media_test_support.h"

namespace Zel::Media {
namespace {

TEST(TestPatternTest, DrawsBarsAboveAMovingBox) {
  const PlanarPicture first = TestPattern::Draw(0, 320, 240, false);
  const PlanarPicture later = TestPattern::Draw(10, 320, 240, false);
  ASSERT_EQ(first.y.size(), 320U * 240U);
  ASSERT_EQ(first.u.size(), 160U * 120U);
  for (int bar = 0; bar < TestPattern::kBarCount; ++bar) {
    // Bars are 320 / 8 = 40 columns wide, so 20 further in is the middle of the bar: columns 20,
    // 60 and so on up to 300, clear of the edges where rounding could pick the neighbour.
    const uint32_t x = TestPattern::BarBegin(bar, 320) + 20;
    EXPECT_EQ(TestPattern::BarAt(x, 320), bar);
    // Row 50 lies well inside the 160 bar rows. Its chroma is row 25 of the half-size planes, at
    // column x / 2.
    EXPECT_EQ(first.y[50 * 320 + x], TestPattern::BarColour(bar).y);
    EXPECT_EQ(first.u[25 * 160 + x / 2], TestPattern::BarColour(bar).u);
    EXPECT_EQ(first.v[25 * 160 + x / 2], TestPattern::BarColour(bar).v);
  }
  // The bars stay; the lower third changes from picture to picture.
  const uint32_t barsEnd = TestPattern::BarsHeight(240) * 320;
  // BarsHeight(240) is 160, so this compares the first 160 * 320 = 51200 luma samples.
  EXPECT_TRUE(std::equal(first.y.begin(), first.y.begin() + barsEnd, later.y.begin()));
  EXPECT_FALSE(std::equal(first.y.begin() + barsEnd, first.y.end(), later.y.begin() + barsEnd));
}

TEST(TestPatternTest, ConvertsToNv12WithPaddedRows) {
  const PlanarPicture picture = TestPattern::Draw(3, 64, 32, true);
  // The pitch of 96 is wider than the 64 columns, so a conversion that packed its rows without
  // padding would fail the size check and put later rows in the wrong place.
  const std::vector<uint8_t> nv12 = picture.ToNv12(96);
  ASSERT_EQ(nv12.size(), 96U * 32U * 3U / 2U);
  // First, last and odd positions between them: 17 and 33 share their chroma sample with 16 and
  // 32, which checks the rounding down.
  for (uint32_t y : {0U, 17U, 31U}) {
    for (uint32_t x : {0U, 33U, 63U}) {
      EXPECT_EQ(nv12[y * 96 + x], picture.y[y * 64 + x]);
      // Chroma starts after 96 * 32 = 3072 luma bytes, and its rows keep the full pitch because U
      // and V alternate. For x = 33, y = 17 that gives 3072 + 8 * 96 + 16 * 2 = 3872 for U and
      // 3873 for V.
      const size_t chroma = 96 * 32 + (y / 2) * 96 + (x / 2) * 2;
      EXPECT_EQ(nv12[chroma], picture.u[(y / 2) * 32 + x / 2]);
      EXPECT_EQ(nv12[chroma + 1], picture.v[(y / 2) * 32 + x / 2]);
    }
  }
}

// The parameter is the codec type, so each codec runs as a test of its own.
class GenerateTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(GenerateTest, MakesTimedSamplesWhoseKeyFramesDecodeAlone) {
  TestPattern::Options options;
  options.codecType = GetParam();
  options.width = 128;
  options.height = 96;
  options.frameRate = 10;
  options.keyInterval = 4;
  // Nine pictures at an interval of 4 put key frames at 0, 4 and 8, so the interval is seen to
  // repeat and the last picture is a key frame too.
  options.frames = 9;
  options.startTime = 13'000'000'000'000ULL;
  std::vector<Sample> samples;
  const Status status = TestPattern::Generate(options, &samples);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(samples.size(), 9U);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    Sample& sample = samples[i];
    EXPECT_EQ(sample.codecType(), options.codecType);
    EXPECT_EQ(sample.header().headerLength, 64);
    EXPECT_EQ(sample.header().sampleLength, sample.bytes().size());
    // Ten pictures a second are 100 ms apart; picture 8 is due 800 ms after the start.
    EXPECT_EQ(sample.timeStamp(), options.startTime + i * 100);
    EXPECT_EQ(sample.picture().width, 128);
    EXPECT_EQ(sample.picture().height, 96);
    // JPEG pictures refer to no other picture, so the key interval does not apply to them.
    const bool key = options.codecType == kCodecJpeg || i % 4 == 0;
    EXPECT_EQ(sample.keyFrame(), key);
    if (key) {
      // A new decoder for each key frame has seen no earlier parameter sets or references, so
      // decoding succeeds only if the sample carries what it needs itself.
      Testing::DecoderHandle fresh;
      const FrameRef frame = sample.Ref();
      EXPECT_EQ(VideoDecoder_DecompressImage(fresh.get(), &frame), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, GenerateTest,
                         ::testing::Values(kCodecH264, kCodecH265, kCodecJpeg, kCodecMpeg4Part2),
                         [](const ::testing::TestParamInfo<uint8_t>& param) {
                           // GoogleTest requires unique names of letters, digits and underscores.
                           // to_string takes the uint8_t as an integer, so the names end in the
                           // decimal type, such as Type9.
                           return "Type" + std::to_string(param.param);
                         });

TEST(NumberBlocksTest, ReadBackFromTheDrawnPicture) {
  // The ends of the range are included: 0 has no number bit set, yet its check is 0x5A, and the
  // largest value sets all 24 bits.
  const uint32_t numbers[] = {0, 1, 2, 49, 50, 12345, (1U << TestPattern::kNumberBits) - 1};
  // Blocks are 10, 2 and 60 columns wide at these sizes; 64 x 32 is the tight case, with just two
  // rows of blocks.
  for (const auto& [width, height] : {std::pair{320U, 240U}, {64U, 32U}, {1920U, 1080U}}) {
    for (uint32_t number : numbers) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " picture " +
                   std::to_string(number));
      const PlanarPicture picture = TestPattern::Draw(number, width, height, true, true);
      EXPECT_EQ(TestPattern::ReadNumberBlocks(picture.y.data(), width, height, width), number);
    }
  }
  // Without blocks, or with blocks that do not check, nothing is read.
  const PlanarPicture plain = TestPattern::Draw(7, 320, 240, true, false);
  EXPECT_EQ(TestPattern::ReadNumberBlocks(plain.y.data(), 320, 240, 320), std::nullopt);
  PlanarPicture damaged = TestPattern::Draw(7, 320, 240, false, true);
  const uint32_t top = TestPattern::NumberBlocksTop(240);
  // The two leading blocks turned white: the number changes, its check does not follow.
  for (uint32_t y = top; y < 240; ++y) {
    // The fill covers 2 * 320 / 32 = 20 columns, the top two number bits. The number 7 then reads
    // as 0xC00007, whose check would be 0x9D, while the row still holds 0x5D.
    std::fill_n(damaged.y.begin() + static_cast<std::ptrdiff_t>(y) * 320,
                2 * 320 / TestPattern::kNumberBlockCount, 235);
  }
  EXPECT_EQ(TestPattern::ReadNumberBlocks(damaged.y.data(), 320, 240, 320), std::nullopt);
  // The blocks are off by default: the pattern other tests compare with is unchanged.
  EXPECT_EQ(TestPattern::Draw(7, 320, 240, true).y, plain.y);
}

// The blocks survive what a viewer's picture goes through: coding at camera size, decoding,
// and scaling down to a small tile.
TEST(NumberBlocksTest, SurviveCodingAndScalingDown) {
  for (const uint8_t codecType : {kCodecH264, kCodecJpeg}) {
    SCOPED_TRACE("codec " + std::to_string(codecType));
    TestPattern::Options options;
    options.codecType = codecType;
    options.width = 1280;
    options.height = 720;
    // With 12 pictures the H.264 key frames are 0, 5 and 10; the others build on earlier pictures,
    // so coding losses can carry over into their blocks.
    options.keyInterval = 5;
    options.frames = 12;
    options.texture = true;
    options.numberBlocks = true;
    std::vector<Sample> samples;
    ASSERT_TRUE(TestPattern::Generate(options, &samples).ok());
    ASSERT_EQ(samples.size(), 12U);
    // A block of 1280 / 32 = 40 columns shrinks to 5 in the tile. The pitch exceeds the tile
    // width, so the reader has to step by pitch.
    constexpr uint32_t kTileWidth = 160, kTileHeight = 96, kPitch = 192;
    // One decoder takes the whole sequence in order, since the differential pictures need the ones
    // before them.
    Testing::DecoderHandle decoder;
    Testing::Nv12Buffer buffer(kPitch, kTileHeight);
    ASSERT_EQ(buffer.AssignTo(decoder.get()), 0);
    ASSERT_EQ(VideoDecoder_SetOutputSize(decoder.get(), kTileWidth, kTileHeight), 0);
    for (uint32_t index = 0; index < samples.size(); ++index) {
      SCOPED_TRACE("picture " + std::to_string(index));
      const FrameRef frame = samples[index].Ref();
      ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
      int32_t width = 0, height = 0;
      ASSERT_EQ(VideoDecoder_RenderImage(decoder.get(), nullptr, &width, &height), 0);
      ASSERT_EQ(width, static_cast<int32_t>(kTileWidth));
      EXPECT_EQ(TestPattern::ReadNumberBlocks(buffer.luma(), kTileWidth, kTileHeight, kPitch),
                index);
    }
  }
}

TEST(TestPatternTest, RefusesWhatItCannotMake) {
  struct Case {
    const char* name;
    uint16_t width, height;
    uint32_t rate, keyInterval;
    uint8_t codecType;
  };
  // Each case spoils one setting, or the size as a whole, and keeps the rest valid, so a refusal
  // can be traced to it.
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
    options.frames = 2;
    std::vector<Sample> samples;
    EXPECT_FALSE(TestPattern::Generate(options, &samples).ok());
    // The refusal has to come before the first sample is handed over, not after part of the
    // sequence.
    EXPECT_TRUE(samples.empty());
  }
}

}  // namespace
}  // namespace Zel::Media
