// Tests of the encoder handles through their C interface: round trips through the decoder,
// key frames, bit rates and bad arguments.
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "outside/zel_media.h"

namespace Zel::Media::Testing {
namespace {

// Drives the encoders through their C functions with drawn test pictures and judges them by what
// comes out: decoded likeness, key frame flags, byte totals and refusals. EncodePattern is the
// common path: it draws a picture by index, encodes it and copies the bytes, which AsSample can
// wrap for a decoder. The same index, size and texture setting are used to draw the source again
// for comparison. Pictures go to an encoder in index order, since its state carries over from one
// to the next.
constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr uint32_t kPitch = 352;  // padded as the pipeline pads rows

struct Encoded {
  int32_t status = -1;
  std::vector<uint8_t> bytes;
  bool keyFrame = false;
};

// Encodes pattern picture `index` (optionally textured) and copies the result out.
Encoded EncodePattern(uint64_t encoder, uint32_t index, bool askKey, bool texture = false,
                      uint32_t width = kWidth, uint32_t height = kHeight) {
  const PlanarPicture picture = TestPattern::Draw(index, width, height, texture);
  // Rows are 32 bytes longer than the picture, so an encoder that took the width for the pitch
  // would read skewed rows. For 320 by 240 the pitch is 352 and the chroma plane starts at byte
  // 352 * 240 = 84480.
  const uint32_t pitch = width + 32;
  const std::vector<uint8_t> nv12 = picture.ToNv12(pitch);
  const uint8_t* bytes = nullptr;
  int32_t size = -1;
  // Passed in as the request and read back below as the answer.
  uint8_t key = askKey ? 1 : 0;
  Encoded out;
  out.status = VideoEncoder_Encode(encoder, nv12.data(), nv12.data() + size_t{pitch} * height,
                                   width, height, pitch, &bytes, &size, &key);
  if (out.status == 0) {
    EXPECT_NE(bytes, nullptr);
    EXPECT_GT(size, 0);
    // Copied at once, because the pointer comes from the encoder and this helper does not rely on
    // it after the call.
    out.bytes.assign(bytes, bytes + size);
  } else {
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 0);
  }
  out.keyFrame = key != 0;
  return out;
}

// Always describes a picture of kWidth by kHeight, so pass only pictures encoded at the default
// size. Time stamps rise by 40 a picture: index 3 gets 1120.
Sample AsSample(const Encoded& encoded, uint8_t codecType, uint32_t index) {
  SampleDescription description;
  description.codecType = codecType;
  description.timeStamp = 1000 + index * 40;
  description.width = kWidth;
  description.height = kHeight;
  description.keyFrame = encoded.keyFrame;
  return Sample::Build(description, encoded.bytes);
}

// Decodes a sample and renders it at full size into the assigned buffer; returns the decode
// status.
int32_t DecodeAndRender(uint64_t decoder, Sample& sample) {
  // The caller must first assign a buffer and set the output size on the decoder. A failed decode
  // returns before rendering, so an earlier picture is not taken for this one.
  const FrameRef frame = sample.Ref();
  const int32_t status = VideoDecoder_DecompressImage(decoder, &frame);
  if (status != 0) return status;
  int32_t width = 0;
  int32_t height = 0;
  EXPECT_EQ(VideoDecoder_RenderImage(decoder, nullptr, &width, &height), 0);
  EXPECT_EQ(width, static_cast<int32_t>(kWidth));
  return status;
}

struct RoundTrip {
  const char* name;
  uint32_t kind;
  uint8_t codecType;
  // In decibels. For 8-bit samples, 30 means a mean squared error of 255 * 255 / 1000, about 65,
  // or roughly 8 levels of typical error.
  double minimumPsnr;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, DecodesBackCloseToTheSource) {
  const RoundTrip& trip = GetParam();
  EncoderHandle encoder(trip.kind);
  ASSERT_EQ(encoder.created(), 0);
  DecoderHandle decoder;
  Nv12Buffer buffer(kPitch, kHeight);
  ASSERT_EQ(buffer.AssignTo(decoder.get()), 0);
  ASSERT_EQ(VideoDecoder_SetOutputSize(decoder.get(), kWidth, kHeight), 0);
  // One encoder and one decoder serve all eight pictures, because a picture that is not a key
  // frame may build on those before it. Only picture 0 asks for a key frame.
  for (uint32_t index = 0; index < 8; ++index) {
    SCOPED_TRACE("picture " + std::to_string(index));
    const Encoded encoded = EncodePattern(encoder.get(), index, index == 0, true);
    ASSERT_EQ(encoded.status, 0);
    if (index == 0) {
      EXPECT_TRUE(encoded.keyFrame);
    }
    Sample sample = AsSample(encoded, trip.codecType, index);
    ASSERT_EQ(DecodeAndRender(decoder.get(), sample), 0);
    const double psnr = LumaPsnr(buffer, TestPattern::Draw(index, kWidth, kHeight, true));
    EXPECT_GT(psnr, trip.minimumPsnr);
  }
  EXPECT_TRUE(buffer.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Encoders, RoundTripTest,
                         ::testing::Values(RoundTrip{"H264", kVideoEncoderDefault, kCodecH264, 30},
                                           RoundTrip{"JPEG", kVideoEncoderJpeg, kCodecJpeg, 30}),
                         [](const ::testing::TestParamInfo<RoundTrip>& param) {
                           return param.param.name;
                         });

TEST(H264EncoderTest, MakesKeyFramesOnRequestOnly) {
  EncoderHandle encoder(kVideoEncoderDefault);
  for (uint32_t index = 0; index < 12; ++index) {
    SCOPED_TRACE("picture " + std::to_string(index));
    // Asks at 0 and 7 and expects no other key frames. Twelve pictures stay well below the
    // interval of 50 given in h264_encoder.h, so a periodic key frame should not fall among them.
    const bool ask = index == 0 || index == 7;
    const Encoded encoded = EncodePattern(encoder.get(), index, ask);
    ASSERT_EQ(encoded.status, 0);
    EXPECT_EQ(encoded.keyFrame, ask);
    // A key frame is an IDR with its parameter sets, so that it decodes alone.
    if (ask) {
      // A new decoder has seen no earlier picture or parameter sets, so success at picture 7 shows
      // that the key frame carries all it needs.
      DecoderHandle fresh;
      Sample sample = AsSample(encoded, kCodecH264, index);
      const FrameRef frame = sample.Ref();
      EXPECT_EQ(VideoDecoder_DecompressImage(fresh.get(), &frame), 0);
    }
  }
}

TEST(H264EncoderTest, NewPictureSizeStartsWithAKeyFrame) {
  EncoderHandle encoder(kVideoEncoderDefault);
  ASSERT_EQ(EncodePattern(encoder.get(), 0, true).status, 0);
  // Shows that an unasked picture of the same size is not a key frame, so the one after it must
  // owe its key frame to the change of size.
  ASSERT_FALSE(EncodePattern(encoder.get(), 1, false).keyFrame);
  const Encoded resized = EncodePattern(encoder.get(), 2, false, false, 176, 144);
  ASSERT_EQ(resized.status, 0);
  EXPECT_TRUE(resized.keyFrame);
}

// Total bytes of `count` textured pictures after setting a bit rate.
size_t BytesAtBitrate(uint32_t kind, uint32_t mode, uint32_t a, uint32_t b, uint32_t count) {
  // A new encoder for each total, fed the same pictures, so that two totals differ only through
  // the rate settings.
  EncoderHandle encoder(kind);
  EXPECT_EQ(VideoEncoder_SetTargetBitrate(encoder.get(), mode, a, b), 0);
  size_t total = 0;
  for (uint32_t index = 0; index < count; ++index) {
    const Encoded encoded = EncodePattern(encoder.get(), index, index == 0, true);
    EXPECT_EQ(encoded.status, 0);
    total += encoded.bytes.size();
  }
  return total;
}

TEST(BitrateTest, HigherRatesGiveMoreBytes) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t mode;
  };
  const Case cases[] = {{"H.264 average", kVideoEncoderDefault, 1},
                        {"H.264 average with peak", kVideoEncoderDefault, 0},
                        {"JPEG average", kVideoEncoderJpeg, 1},
                        {"JPEG average with peak", kVideoEncoderJpeg, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t low = BytesAtBitrate(c.kind, c.mode, 100, 150, 20);
    const size_t high = BytesAtBitrate(c.kind, c.mode, 1500, 2000, 20);
    // The rate rises 15 times from 100 to 1500, but only a little over double the bytes is
    // required, which leaves room for rate control that is slow or misses its target over 20
    // pictures.
    EXPECT_GT(high, low * 2);
  }
}

TEST(BitrateTest, ChangeWhileRunningMovesTheOutputSize) {
  for (uint32_t kind : {kVideoEncoderDefault, kVideoEncoderJpeg}) {
    SCOPED_TRACE(kind == kVideoEncoderJpeg ? "JPEG" : "H.264");
    EncoderHandle encoder(kind);
    // Encodes pictures first to first + count - 1 on the same encoder and returns their bytes.
    // Only picture 0 asks for a key frame, so later runs continue the stream.
    auto run = [&](uint32_t first, uint32_t count) {
      size_t total = 0;
      for (uint32_t index = first; index < first + count; ++index) {
        total += EncodePattern(encoder.get(), index, index == 0, true).bytes.size();
      }
      return total;
    };
    ASSERT_EQ(VideoEncoder_SetTargetBitrate(encoder.get(), 1, 1500, 0), 0);
    const size_t high = run(0, 20);
    ASSERT_EQ(VideoEncoder_SetTargetBitrate(encoder.get(), 1, 100, 0), 0);
    // Pictures 20 to 29 are encoded but not counted, so that the change of rate does not blur the
    // next total. The measured runs are 0 to 19, 30 to 49 and 60 to 79, all 20 pictures long and
    // so comparable.
    run(20, 10);  // rate control settles
    const size_t low = run(30, 20);
    // Also switches from mode 1 to mode 0, so the running encoder must take a new mode as well as
    // a new rate.
    ASSERT_EQ(VideoEncoder_SetTargetBitrate(encoder.get(), 0, 1500, 2000), 0);
    run(50, 10);
    const size_t highAgain = run(60, 20);
    EXPECT_LT(low * 2, high);
    EXPECT_LT(low * 2, highAgain);
  }
}

TEST(EncoderTest, RefusesBadPicturesAndArguments) {
  for (uint32_t kind : {kVideoEncoderDefault, kVideoEncoderJpeg}) {
    SCOPED_TRACE(kind == kVideoEncoderJpeg ? "JPEG" : "H.264");
    EncoderHandle encoder(kind);
    // 8192 bytes, while a 32 by 32 picture needs 1024 for luma and 512 for chroma. The small cases
    // thus differ from a good picture in one value only, and that value must cause the refusal.
    std::vector<uint8_t> plane(64 * 64 * 2, 128);
    struct Case {
      const char* name;
      const uint8_t* luma;
      const uint8_t* chroma;
      uint32_t width, height, pitch;
    };
    // The odd sizes are refused because 4:2:0 chroma has one sample pair for each 2 by 2 block of
    // luma. In the last case 0x10000 * 0x10000 is 2 to the power 32, which wraps to 0 in 32 bits,
    // so a size check done in 32 bits could let it through.
    const Case cases[] = {
        {"no luma", nullptr, plane.data(), 32, 32, 32},
        {"no chroma", plane.data(), nullptr, 32, 32, 32},
        {"zero width", plane.data(), plane.data(), 0, 32, 32},
        {"zero height", plane.data(), plane.data(), 32, 0, 32},
        {"odd width", plane.data(), plane.data(), 31, 32, 32},
        {"odd height", plane.data(), plane.data(), 32, 31, 32},
        {"pitch shorter than a row", plane.data(), plane.data(), 32, 32, 16},
        {"absurd size", plane.data(), plane.data(), 0x10000, 0x10000, 0x10000},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The outputs start with values that no failure may leave behind, so the checks below see
      // whether the call really cleared them.
      const uint8_t* bytes = plane.data();
      int32_t size = 77;
      uint8_t key = 1;
      EXPECT_NE(VideoEncoder_Encode(encoder.get(), c.luma, c.chroma, c.width, c.height, c.pitch,
                                    &bytes, &size, &key),
                0);
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(size, 0);
    }
    // Mode 2 is neither of the two modes used above, and the next call asks for a rate of zero.
    EXPECT_NE(VideoEncoder_SetTargetBitrate(encoder.get(), 2, 100, 0), 0);
    EXPECT_NE(VideoEncoder_SetTargetBitrate(encoder.get(), 1, 0, 0), 0);
    // The encoder still works after all that.
    EXPECT_EQ(EncodePattern(encoder.get(), 0, true).status, 0);
  }
  uint64_t handle = 0;
  EXPECT_NE(VideoEncoder_Create(&handle, 0x12345678), 0);
  EXPECT_EQ(handle, 0U);
  EXPECT_NE(VideoEncoder_Create(nullptr, kVideoEncoderDefault), 0);
  EXPECT_NE(VideoEncoder_Destroy(0xBADBAD), 0);
  EXPECT_NE(VideoEncoder_SetTargetBitrate(0xBADBAD, 1, 100, 0), 0);
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  uint8_t key = 0;
  // The handle lookup fails before the planes are looked at, so the null pointers play no part in
  // this refusal.
  EXPECT_NE(VideoEncoder_Encode(0xBADBAD, nullptr, nullptr, 16, 16, 16, &bytes, &size, &key), 0);
}

}  // namespace
}  // namespace Zel::Media::Testing
