// Tests of payload reading without decoding: NAL splitting, picture kinds, parameter sets.
#include "media/tools/annexb.h"

#include <gtest/gtest.h>

#include "media/tools/test_pattern.h"

namespace Zel::Media {
namespace {

// Checks the NAL splitter, the picture classifier and the parameter-set repeater on streams
// spelled out byte by byte, with Bytes turning the integers into a payload. The last test runs the
// classifier on clips made by TestPattern, so that real encoder output is judged by the same rules
// as the hand-made bytes. The repeater test depends on its order: each call sees the sets that
// earlier calls left behind.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// The three units follow a 4-byte, a 3-byte and a 4-byte start code, so both lengths occur between
// units.
TEST(AnnexBTest, SplitsAtThreeAndFourByteStartCodes) {
  const auto stream = Bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 0});
  const std::vector<NalUnit> units = SplitAnnexB(stream);
  ASSERT_EQ(units.size(), 3U);
  EXPECT_EQ(units[0].offset, 4U);
  EXPECT_EQ(units[0].size, 3U);
  EXPECT_EQ(units[1].offset, 10U);
  EXPECT_EQ(units[1].size, 2U);
  // The pattern 00 00 01 is found at 13, but the zero at 12 belongs to the start code, which also
  // ends the second unit there: 12 - 10 = 2 bytes.
  EXPECT_EQ(units[2].startCodeOffset, 12U);
  EXPECT_EQ(units[2].size, 3U);  // the trailing zero is no part of it
  EXPECT_TRUE(SplitAnnexB({}).empty());
  EXPECT_TRUE(SplitAnnexB(Bytes({1, 2, 3})).empty());
}

// After the leading 1 bit, 0x9A goes on with 00110, slice type 5 (P); 0xA8 with 010, type 1 (B);
// 0xB8 with 011, type 2 (I); 0x88 with 0001000, type 7 (I). The H.265 types are the first header
// byte shifted right by one: 0x40, 0x42 and 0x44 give 32, 33 and 34, 0x2A gives 21 (CRA) and 0x10
// gives 8 (RASL).
TEST(AnnexBTest, ClassifiesHandMadePictures) {
  struct Case {
    const char* name;
    uint8_t codecType;
    std::vector<uint8_t> payload;
    bool key, closed, b, open, sets;
  };
  // H.264 slice headers: first_mb_in_slice 0 ("1"), then slice_type as ue(v).
  const Case cases[] = {
      {"H.264 IDR with SPS and PPS", 9,
       Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x80}), true, true,
       false, false, true},
      {"H.264 P slice", 9, Bytes({0, 0, 1, 0x41, 0x9A}), false, false, false, false, false},
      {"H.264 B slice", 9, Bytes({0, 0, 1, 0x01, 0xA8}), false, false, true, false, false},
      // A non-IDR intra picture is no key frame: later pictures may refer across it.
      {"H.264 non-IDR I slice", 9, Bytes({0, 0, 1, 0x01, 0xB8}), false, false, false, false, false},
      {"H.265 IDR with VPS, SPS, PPS", 8,
       Bytes({0, 0, 1, 0x40, 1, 9, 0, 0, 1, 0x42, 1, 9, 0, 0, 1, 0x44, 1, 9, 0, 0, 1, 0x26, 1, 9}),
       true, true, false, false, true},
      {"H.265 CRA", 8, Bytes({0, 0, 1, 0x2A, 1, 9}), true, true, false, false, false},
      {"H.265 RASL", 8, Bytes({0, 0, 1, 0x10, 1, 9}), false, false, false, true, false},
      {"MPEG-4 VOL and I-VOP", 3, Bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0x20, 8, 0, 0, 1, 0xB6, 0x10}),
       true, true, false, false, true},
      {"MPEG-4 P-VOP", 3, Bytes({0, 0, 1, 0xB6, 0x50}), false, false, false, false, false},
      {"MPEG-4 B-VOP", 3, Bytes({0, 0, 1, 0xB6, 0x90}), false, false, true, false, false},
      {"JPEG", 6, Bytes({0xFF, 0xD8, 0xFF, 0xD9}), true, true, false, false, true},
      {"unknown codec", 42, Bytes({0, 0, 1, 0x65}), false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Names the failing case, since the expectations below are shared by the whole table.
    SCOPED_TRACE(c.name);
    const PictureKind kind = ClassifyPicture(c.codecType, c.payload);
    EXPECT_EQ(kind.keyFrame, c.key);
    EXPECT_EQ(kind.closedKey, c.closed);
    EXPECT_EQ(kind.bPicture, c.b);
    EXPECT_EQ(kind.openGopPart, c.open);
    EXPECT_EQ(kind.hasParameterSets, c.sets);
  }
}

TEST(AnnexBTest, RepeatsParameterSetsInFrontOfKeyFramesThatLackThem) {
  ParameterSetRepeater repeater(9);
  const auto first =
      Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88});
  EXPECT_EQ(repeater.Process(first, true), first);  // it has its own
  const auto p = Bytes({0, 0, 0, 1, 0x41, 0x9A});
  // The sets are stored by now, but a picture not flagged as a key frame gets nothing in front.
  EXPECT_EQ(repeater.Process(p, false), p);
  const auto bareKey = Bytes({0, 0, 0, 1, 0x65, 0x88, 0x81});
  const auto repeated = repeater.Process(bareKey, true);
  const auto expected =
      Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x81});
  EXPECT_EQ(repeated, expected);
  EXPECT_TRUE(ClassifyPicture(9, repeated).hasParameterSets);

  // Sets that a reader put in front of a key frame that had its own appear once.
  auto doubled = Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE});
  doubled.insert(doubled.end(), first.begin(), first.end());
  // The payload has its sets, so none are added; the second SPS and PPS are dropped as repeats.
  // Every start code here has four bytes, so the rebuilt stream can equal first exactly.
  EXPECT_EQ(repeater.Process(doubled, true), first);

  // A container's configuration seeds the repeater.
  ParameterSetRepeater seeded(9);
  seeded.Seed(Bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}));
  // The sets can only come from Seed, as this repeater has processed no picture before.
  EXPECT_EQ(seeded.Process(bareKey, true), expected);

  ParameterSetRepeater mpeg4(3);
  const auto config = Bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0x20, 8});
  auto withVop = config;
  for (int b : {0, 0, 1, 0xB6, 0x10}) withVop.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(mpeg4.Process(withVop, true), withVop);
  const auto bareVop = Bytes({0, 0, 1, 0xB6, 0x10, 0x22});
  auto expectedVop = config;
  // The stored headers are the ten bytes in front of the VOP start code, copied with their own
  // 3-byte start codes.
  expectedVop.insert(expectedVop.end(), bareVop.begin(), bareVop.end());
  EXPECT_EQ(mpeg4.Process(bareVop, true), expectedVop);
}

TEST(AnnexBTest, GeneratedClipsHaveClosedKeyFramesWithParameterSets) {
  for (uint8_t codecType : {uint8_t{9}, uint8_t{8}, uint8_t{3}, uint8_t{6}}) {
    SCOPED_TRACE("codec type " + std::to_string(codecType));
    TestPattern::Options options;
    options.codecType = codecType;
    options.width = 64;
    options.height = 48;
    options.frames = 6;
    options.keyInterval = 3;
    std::vector<Sample> samples;
    // A failed assertion leaves the whole test, so the codec types after it are not tried.
    ASSERT_TRUE(TestPattern::Generate(options, &samples).ok());
    for (size_t i = 0; i < samples.size(); ++i) {
      const PictureKind kind = ClassifyPicture(codecType, samples[i].payload());
      // With an interval of 3 the pictures 0 and 3 are key frames; for JPEG all of them are.
      const bool key = codecType == 6 || i % 3 == 0;
      EXPECT_EQ(kind.keyFrame, key) << i;
      // The sample's own flag must agree with what the bytes say.
      EXPECT_EQ(samples[i].keyFrame(), key) << i;
      EXPECT_FALSE(kind.bPicture);
      EXPECT_FALSE(kind.openGopPart);
      if (key) {
        EXPECT_TRUE(kind.closedKey);
        EXPECT_TRUE(kind.hasParameterSets) << i;
      }
    }
  }
}

}  // namespace
}  // namespace Zel::Media
