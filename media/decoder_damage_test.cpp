// Damaged and unusable input for the decoder handle: no crash, no write outside the buffer, a
// failure reported, nothing drawn from it, and recovery at the next key frame.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "outside/zel_media.h"

namespace Zel::Media::Testing {
namespace {

constexpr uint16_t kWidth = 160;
constexpr uint16_t kHeight = 96;
constexpr int kColourTolerance = 14;
// Key frames at 0, 4 and 8: the damage hits picture 4, recovery comes at 8.
constexpr uint32_t kKeyInterval = 4;
constexpr uint32_t kFrames = 10;
constexpr size_t kDamaged = 4;
constexpr size_t kRecovery = 8;

// A damaged sample: its own bytes and the FrameRef the decoder gets.
struct Damaged {
  std::vector<uint8_t> payload;
  SampleHeader header{};
  PictureInfo picture{};
  FrameRef frame{};
  // Whether a decoder must be able to tell that this sample is bad. Flipped bits inside
  // entropy-coded data can decode into a wrong but valid picture: there is no checksum.
  bool mustFail = true;
};

using Damage = std::function<void(Damaged*)>;

struct DamageCase {
  const char* name;
  Damage damage;
};

Damaged Prepare(Sample& sample, const Damage& damage) {
  Damaged d;
  const auto payload = sample.payload();
  d.payload.assign(payload.begin(), payload.end());
  d.header = sample.header();
  d.picture = sample.picture();
  damage(&d);
  if (d.frame.header == nullptr && d.frame.payload == nullptr && d.frame.picture == nullptr &&
      d.frame.payloadLength == 0) {
    d.frame.payloadLength = static_cast<uint32_t>(d.payload.size());
    d.frame.payload = d.payload.data();
    d.frame.header = &d.header;
    d.frame.picture = &d.picture;
  }
  return d;
}

const DamageCase kDamageCases[] = {
    {"truncated to a quarter", [](Damaged* d) { d->payload.resize(d->payload.size() / 4); }},
    {"truncated to its first bytes", [](Damaged* d) { d->payload.resize(12); }},
    {"corrupt middle",
     [](Damaged* d) {
       for (size_t i = d->payload.size() / 3; i < d->payload.size() * 2 / 3; i += 7) {
         d->payload[i] ^= 0xA5;
       }
       d->mustFail = false;
     }},
    {"noise as a key frame",
     [](Damaged* d) {
       uint32_t x = 12345;
       for (uint8_t& b : d->payload) {
         x = x * 1103515245U + 12345U;
         b = static_cast<uint8_t>(x >> 24);
       }
       d->mustFail = false;
     }},
    {"empty payload",
     [](Damaged* d) {
       d->frame = {0, 0, d->payload.data(), &d->header, &d->picture};
     }},
    {"null payload with a length",
     [](Damaged* d) {
       d->frame = {100, 0, nullptr, &d->header, &d->picture};
     }},
    {"no header",
     [](Damaged* d) {
       d->frame = {12, 0, d->payload.data(), nullptr, &d->picture};
     }},
    {"no picture description",
     [](Damaged* d) {
       d->frame = {12, 0, d->payload.data(), &d->header, nullptr};
     }},
    {"unknown codec type", [](Damaged* d) { d->header.codecType = 42; }},
    {"differential picture labelled key frame of another codec",
     [](Damaged* d) {
       d->header.codecType = d->header.codecType == 9 ? 8 : 9;
       d->mustFail = false;
     }},
};

class DamageTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(DamageTest, FailsDrawsNothingAndRecoversAtTheNextKeyFrame) {
  std::vector<Sample> clip = MakeClip(GetParam(), kWidth, kHeight, kFrames, kKeyInterval);
  ASSERT_TRUE(clip[kDamaged].keyFrame());
  ASSERT_TRUE(clip[kRecovery].keyFrame());
  for (const DamageCase& c : kDamageCases) {
    SCOPED_TRACE(c.name);
    DecoderHandle decoder;
    // A tight buffer: the guards sit right after the last chroma row.
    Nv12Buffer buffer(kWidth, kHeight);
    ASSERT_EQ(buffer.AssignTo(decoder.get()), 0);
    ASSERT_EQ(VideoDecoder_SetOutputSize(decoder.get(), kWidth, kHeight), 0);
    for (size_t i = 0; i < kDamaged; ++i) {
      const FrameRef frame = clip[i].Ref();
      ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
    }
    Damaged damaged = Prepare(clip[kDamaged], c.damage);
    const int32_t status = VideoDecoder_DecompressImage(decoder.get(), &damaged.frame);
    if (damaged.mustFail) {
      EXPECT_NE(status, 0);
    }
    buffer.Fill();
    int32_t width = -1;
    int32_t height = -1;
    const int32_t rendered = VideoDecoder_RenderImage(decoder.get(), nullptr, &width, &height);
    if (status != 0) {
      // A failed picture leaves nothing to draw.
      EXPECT_NE(rendered, 0);
      EXPECT_EQ(width, 0);
      EXPECT_EQ(height, 0);
      EXPECT_TRUE(buffer.Untouched());
    }
    // The differential pictures that depend on a failed one wait for the next key frame, and
    // nothing is drawn meanwhile (JPEG pictures are all key frames and decode).
    bool drawable = status == 0;
    for (size_t i = kDamaged + 1; i < kRecovery; ++i) {
      const FrameRef frame = clip[i].Ref();
      const int32_t decoded = VideoDecoder_DecompressImage(decoder.get(), &frame);
      if (status != 0 && !clip[i].keyFrame() && !drawable) {
        EXPECT_NE(decoded, 0) << "picture " << i;
      }
      drawable = drawable || decoded == 0;
    }
    if (!drawable) {
      EXPECT_NE(VideoDecoder_RenderImage(decoder.get(), nullptr, &width, &height), 0);
      EXPECT_TRUE(buffer.Untouched());
    }
    EXPECT_TRUE(buffer.GuardsIntact());
    for (size_t i = kRecovery; i < kFrames; ++i) {
      const FrameRef frame = clip[i].Ref();
      ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0) << "picture " << i;
    }
    ASSERT_EQ(VideoDecoder_RenderImage(decoder.get(), nullptr, &width, &height), 0);
    EXPECT_EQ(width, kWidth);
    const uint32_t y = TestPattern::BarsHeight(kHeight) / 2;
    for (int bar = 0; bar < TestPattern::kBarCount; ++bar) {
      const uint32_t x = TestPattern::BarBegin(bar, kWidth) + kWidth / 16;
      EXPECT_TRUE(Near(buffer.At(x, y), TestPattern::BarColour(bar), kColourTolerance))
          << "bar " << bar;
    }
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, DamageTest,
                         ::testing::Values(kCodecH264, kCodecH265, kCodecJpeg, kCodecMpeg4Part2),
                         [](const ::testing::TestParamInfo<uint8_t>& param) {
                           return "Type" + std::to_string(param.param);
                         });

// Render settings that cannot be drawn: nothing is written, the drawn size is 0 x 0.
TEST(RenderDamageTest, UnusableSettingsDrawNothing) {
  std::vector<Sample> clip = MakeClip(kCodecH264, kWidth, kHeight, 1, 1);
  struct Case {
    const char* name;
    uint32_t pitch, lines;      // of the buffer
    uint32_t width, height;     // output size asked for
    std::vector<int32_t> zoom;  // {-left, top, right, bottom}, empty for none
    bool drawn;                 // whether a picture is drawn at all
  };
  const Case cases[] = {
      {"zero width", kWidth, kHeight, 0, kHeight, {}, false},
      {"zero height", kWidth, kHeight, kWidth, 0, {}, false},
      {"odd width", kWidth, kHeight, kWidth - 1, kHeight, {}, false},
      {"odd height", kWidth, kHeight, kWidth, kHeight - 1, {}, false},
      {"wider than the pitch", kWidth, kHeight, kWidth + 16, kHeight, {}, false},
      {"more rows than the buffer", kWidth, kHeight, kWidth, kHeight + 16, {}, false},
      {"huge output size", kWidth, kHeight, 0x7FFFFFF0, 0x7FFFFFF0, {}, false},
      {"zoom right of the picture", kWidth, kHeight, kWidth, kHeight, {-1000, 0, 2000, 50}, false},
      {"zoom below the picture", kWidth, kHeight, kWidth, kHeight, {0, 500, 100, 900}, false},
      {"zoom left of the picture", kWidth, kHeight, kWidth, kHeight, {500, 0, -10, 50}, false},
      {"zoom with extreme values",
       kWidth,
       kHeight,
       kWidth,
       kHeight,
       {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
       true},
      // An inverted rectangle is refused and removes the zoom: the whole picture is drawn.
      {"zoom inverted", kWidth, kHeight, kWidth, kHeight, {-100, 50, 20, 10}, true},
      {"zoom of one pixel, drawn enlarged",
       kWidth,
       kHeight,
       kWidth,
       kHeight,
       {-kWidth + 1, kHeight - 1, kWidth, kHeight},
       true},
      {"tight buffer", kWidth, kHeight, kWidth, kHeight, {}, true},
      {"upscaled zoom", kWidth, kHeight, kWidth, kHeight, {-2, 2, 6, 6}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderHandle decoder;
    const FrameRef frame = clip[0].Ref();
    ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
    Nv12Buffer buffer(c.pitch, c.lines);
    ASSERT_EQ(buffer.AssignTo(decoder.get()), 0);
    VideoDecoder_SetOutputSize(decoder.get(), c.width, c.height);
    VideoDecoder_SetZoom(decoder.get(), c.zoom.empty() ? nullptr : c.zoom.data());
    int32_t width = -1;
    int32_t height = -1;
    const int32_t status = VideoDecoder_RenderImage(decoder.get(), nullptr, &width, &height);
    EXPECT_TRUE(buffer.GuardsIntact());
    if (c.drawn) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(width, static_cast<int32_t>(c.width));
      EXPECT_EQ(height, static_cast<int32_t>(c.height));
    } else {
      EXPECT_NE(status, 0);
      EXPECT_EQ(width, 0);
      EXPECT_EQ(height, 0);
      EXPECT_TRUE(buffer.Untouched());
    }
  }
}

TEST(RenderDamageTest, BadBufferAssignmentsAreRefused) {
  uint8_t storage[64] = {};
  uint8_t* const overlapping[3] = {storage, storage + 8, storage + 8};
  uint8_t* const missingChroma[3] = {storage, nullptr, nullptr};
  const uint32_t pitches[3] = {8, 8, 8};
  const uint32_t zeroPitches[3] = {0, 0, 0};
  DecoderHandle decoder;
  EXPECT_NE(VideoDecoder_AssignBuffer(decoder.get(), overlapping, pitches, 4), 0);
  EXPECT_NE(VideoDecoder_AssignBuffer(decoder.get(), missingChroma, pitches, 4), 0);
  EXPECT_NE(VideoDecoder_AssignBuffer(decoder.get(), overlapping, zeroPitches, 4), 0);
  EXPECT_NE(VideoDecoder_AssignBuffer(decoder.get(), overlapping, pitches, 0), 0);
  // Nothing was accepted, so even a decoded picture is not drawn.
  std::vector<Sample> clip = MakeClip(kCodecJpeg, 16, 16, 1, 1);
  const FrameRef frame = clip[0].Ref();
  ASSERT_EQ(VideoDecoder_DecompressImage(decoder.get(), &frame), 0);
  ASSERT_EQ(VideoDecoder_SetOutputSize(decoder.get(), 8, 4), 0);
  int32_t width = -1;
  int32_t height = -1;
  EXPECT_NE(VideoDecoder_RenderImage(decoder.get(), nullptr, &width, &height), 0);
  EXPECT_EQ(width, 0);
  EXPECT_TRUE(
      std::all_of(std::begin(storage), std::end(storage), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace Zel::Media::Testing
