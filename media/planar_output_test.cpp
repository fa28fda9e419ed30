// Tests of the three-plane output: a render into three planes draws what a render into NV12
// draws (every scaler, zoom, output size), the encoders give the same bytes for a picture in
// either layout, the range widening matches its formula, and bad buffers are refused.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/full_range.h"
#include "media/media_test_support.h"
#include "media/status.h"
#include "outside/zel_media.h"

namespace Zel::Media::Testing {
namespace {

// Three planes with rows padded differently from each other, each framed by guard bytes.
class PlanarBuffer {
 public:
  // One guard lies before the luma plane and one after each plane, so the storage needs four of
  // them.
  static constexpr size_t kGuard = 128;
  // The whole storage starts with this value, planes and row padding included, so a stray write of
  // the same value would go unnoticed.
  static constexpr uint8_t kFill = 0xA5;

  // For a width of 640 the pitches are 688, 344 and 360, so code that uses one plane's pitch for
  // another draws in the wrong place. The members are initialised in the order of their
  // declaration, and that order matters: sizes_ reads pitches_, and storage_ reads sizes_.
  PlanarBuffer(uint32_t width, uint32_t lines)
      : lines_(lines),
        pitches_{width + 48, width / 2 + 24, width / 2 + 40},
        sizes_{size_t{pitches_[0]} * lines, size_t{pitches_[1]} * (lines / 2),
               size_t{pitches_[2]} * (lines / 2)},
        storage_(sizes_[0] + sizes_[1] + sizes_[2] + 4 * kGuard, kFill) {}

  // Skips the leading guard, then each earlier plane with the guard behind it: plane(1) starts at
  // 128 + sizes_[0] + 128.
  uint8_t* plane(int index) {
    size_t offset = kGuard;
    for (int i = 0; i < index; ++i) offset += sizes_[i] + kGuard;
    return storage_.data() + offset;
  }
  const uint32_t* pitches() const { return pitches_; }
  // The decoder goes on drawing into these planes in later renders, so the buffer must live as
  // long as the decoder renders.
  int32_t AssignTo(uint64_t decoder) {
    uint8_t* const planes[3] = {plane(0), plane(1), plane(2)};
    return VideoDecoder_AssignBuffer(decoder, planes, pitches_, lines_);
  }
  // The end of a plane, plane(i) + sizes_[i], is where its trailing guard begins. Only writes
  // before, between or after the planes are found; the padding at the end of each row is not
  // checked.
  bool GuardsIntact() {
    const auto intact = [](const uint8_t* begin) {
      return std::all_of(begin, begin + kGuard, [](uint8_t b) { return b == kFill; });
    };
    return intact(storage_.data()) && intact(plane(0) + sizes_[0]) &&
           intact(plane(1) + sizes_[1]) && intact(plane(2) + sizes_[2]);
  }

 private:
  uint32_t lines_;
  uint32_t pitches_[3];
  size_t sizes_[3];
  std::vector<uint8_t> storage_;
};

// Whether the drawn width x height of the planar buffer equals that of the NV12 buffer, Cb and
// Cr being the NV12 chroma's even and odd bytes.
::testing::AssertionResult SamePicture(PlanarBuffer& planar, const Nv12Buffer& nv12, int width,
                                       int height) {
  // Only the drawn width of each row is compared, because the two buffers have different pitches
  // and nothing is expected of their padding.
  for (int y = 0; y < height; ++y) {
    if (std::memcmp(planar.plane(0) + size_t(y) * planar.pitches()[0],
                    nv12.luma() + size_t(y) * nv12.pitch(), size_t(width)) != 0) {
      return ::testing::AssertionFailure() << "luma row " << y << " differs";
    }
  }
  // Cb sample x pairs with NV12 byte 2x and Cr sample x with byte 2x + 1: for x = 3 these are
  // bytes 6 and 7. Swapped chroma planes therefore fail here even when the luma is right.
  for (int y = 0; y < height / 2; ++y) {
    const uint8_t* u = planar.plane(1) + size_t(y) * planar.pitches()[1];
    const uint8_t* v = planar.plane(2) + size_t(y) * planar.pitches()[2];
    const uint8_t* uv = nv12.chroma() + size_t(y) * nv12.pitch();
    for (int x = 0; x < width / 2; ++x) {
      if (u[x] != uv[size_t(2) * x] || v[x] != uv[size_t(2) * x + 1]) {
        return ::testing::AssertionFailure() << "chroma at " << x << "," << y << " differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Takes the encoder's output into a vector of the test's own, so later comparisons don't depend on
// how long the encoder's pointer stays valid. A failed call, a null pointer or a size of zero or
// less all give an empty vector, which callers must rule out before they compare two results.
std::vector<uint8_t> Copy(int32_t status, const uint8_t* bytes, int32_t size) {
  if (status != 0 || bytes == nullptr || size <= 0) return {};
  return {bytes, bytes + size};
}

// The key-frame flag is passed by pointer; what it holds after the call is ignored.
std::vector<uint8_t> EncodeNv12(uint64_t encoder, const Nv12Buffer& buffer, uint32_t width,
                                uint32_t height, bool key = true) {
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  uint8_t keyFrame = key ? 1 : 0;
  const int32_t status = VideoEncoder_Encode(encoder, buffer.luma(), buffer.chroma(), width, height,
                                             buffer.pitch(), &bytes, &size, &keyFrame);
  return Copy(status, bytes, size);
}

// Mirrors EncodeNv12 argument for argument except for the layout, so that a difference in the
// bytes can only come from how the planes are read.
std::vector<uint8_t> EncodePlanar(uint64_t encoder, PlanarBuffer& buffer, uint32_t width,
                                  uint32_t height, bool key = true) {
  const uint8_t* const planes[3] = {buffer.plane(0), buffer.plane(1), buffer.plane(2)};
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  uint8_t keyFrame = key ? 1 : 0;
  const int32_t status = VideoEncoder_EncodePlanes(encoder, planes, buffer.pitches(), width, height,
                                                   &bytes, &size, &keyFrame);
  return Copy(status, bytes, size);
}

TEST(FullRange, EverySampleIsTheRoundedFormula) {
  // Every value, at each place of a 16-sample block and in the tail after the blocks.
  std::vector<uint8_t> row(16 * 256 + 15);
  // Multiplying by 17 steps through different values, but position p of a block would see only 16
  // of them, since 16 * 17 advances by 16 modulo 256 from one block to the next. Adding i / 256
  // shifts the sequence by one after every 16 blocks, so the 256 blocks bring all 256 values to
  // each position. The last 15 samples are too few for a block and exercise the tail.
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 17 + i / 256);
  std::vector<uint8_t> luma(row.size());
  std::vector<uint8_t> chroma(row.size());
  WidenLumaRow(row.data(), luma.data(), row.size());
  WidenChromaRow(row.data(), chroma.data(), row.size());
  std::vector<bool> seen(256);
  for (size_t i = 0; i < row.size(); ++i) {
    const int value = row[i];
    seen[value] = true;
    // Maps 16 to 0 and 235 to 255, rounding halves up: 81 gives 65 * 255 / 219 = 75.68, so 76.
    // Values below 16 or above 235 are clamped; 10 would give about -7 and becomes 0.
    const double fullLuma = std::clamp(std::floor((value - 16) * 255 / 219.0 + 0.5), 0.0, 255.0);
    // The range 16 to 240 is stretched around 128, which stays put. The ends are not symmetrical:
    // 16 gives -127.5 + 128.5 = 1, while 240 gives 127.5 + 128.5 = 256, which the clamp brings to
    // 255.
    const double fullChroma =
        std::clamp(std::floor((value - 128) * 255 / 224.0 + 128.5), 0.0, 255.0);
    ASSERT_EQ(WidenLuma(row[i]), fullLuma) << value;
    ASSERT_EQ(WidenChroma(row[i]), fullChroma) << value;
    ASSERT_EQ(luma[i], fullLuma) << value << " at " << i;
    ASSERT_EQ(chroma[i], fullChroma) << value << " at " << i;
  }
  // Guards the test itself: if the generator of the row were changed so that it missed a value,
  // the loop above would still pass.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
}

struct LayoutCase {
  const char* name;
  uint32_t kind;
  uint32_t width;
  uint32_t height;
};

class EitherLayout : public ::testing::TestWithParam<LayoutCase> {};

// The same pictures in NV12 and in three planes, each into an encoder of its own.
TEST_P(EitherLayout, EncodesToTheSameBytes) {
  // Three pictures go through each encoder, so whatever state it carries from one picture to the
  // next must develop alike in both layouts.
  const LayoutCase& c = GetParam();
  EncoderHandle fromNv12(c.kind);
  EncoderHandle fromPlanes(c.kind);
  ASSERT_EQ(fromNv12.created(), 0);
  ASSERT_EQ(fromPlanes.created(), 0);
  Nv12Buffer nv12(c.width + 32, c.height);
  PlanarBuffer planar(c.width, c.height);
  for (uint32_t index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    const PlanarPicture picture = TestPattern::Draw(index, c.width, c.height, true);
    // Rows are copied one by one because the pattern's luma rows are packed at c.width bytes while
    // both buffers pad theirs.
    for (uint32_t y = 0; y < c.height; ++y) {
      std::memcpy(nv12.luma() + size_t{y} * nv12.pitch(), picture.y.data() + size_t{y} * c.width,
                  c.width);
      std::memcpy(planar.plane(0) + size_t{y} * planar.pitches()[0],
                  picture.y.data() + size_t{y} * c.width, c.width);
    }
    const uint32_t chromaWidth = c.width / 2;
    for (uint32_t y = 0; y < c.height / 2; ++y) {
      const uint8_t* u = picture.u.data() + size_t{y} * picture.chromaWidth();
      const uint8_t* v = picture.v.data() + size_t{y} * picture.chromaWidth();
      std::memcpy(planar.plane(1) + size_t{y} * planar.pitches()[1], u, chromaWidth);
      std::memcpy(planar.plane(2) + size_t{y} * planar.pitches()[2], v, chromaWidth);
      for (uint32_t x = 0; x < chromaWidth; ++x) {
        nv12.chroma()[size_t{y} * nv12.pitch() + size_t{2} * x] = u[x];
        nv12.chroma()[size_t{y} * nv12.pitch() + size_t{2} * x + 1] = v[x];
      }
    }
    // No key frame is asked for, so the choice is left to each encoder. The NV12 result must not
    // be empty, or two failed encodes would compare as equal.
    const std::vector<uint8_t> old = EncodeNv12(fromNv12.get(), nv12, c.width, c.height, false);
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(EncodePlanar(fromPlanes.get(), planar, c.width, c.height, false), old);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, EitherLayout,
    ::testing::Values(LayoutCase{"JpegSmallest", kVideoEncoderJpeg, 2, 2},
                      LayoutCase{"JpegNotWholeBlocks", kVideoEncoderJpeg, 98, 66},
                      LayoutCase{"JpegViewerSize", kVideoEncoderJpeg, 640, 352},
                      LayoutCase{"JpegFullHd", kVideoEncoderJpeg, 1920, 1080},
                      LayoutCase{"H264NotWholeBlocks", kVideoEncoderDefault, 98, 66},
                      LayoutCase{"H264ViewerSize", kVideoEncoderDefault, 640, 352}),
    [](const ::testing::TestParamInfo<LayoutCase>& param) {
      // GoogleTest builds the test's name from this, so case names must be unique and made of
      // letters and digits.
      return std::string(param.param.name);
    });

// The source and output sizes, the codec and the zoom together decide which scaler a case reaches.
struct RenderCase {
  const char* name;
  uint8_t codecType;
  uint16_t width;
  uint16_t height;
  uint32_t outputWidth;
  uint32_t outputHeight;
  bool zoom;
};

class PlanarRender : public ::testing::TestWithParam<RenderCase> {};

// Decoded pictures drawn into NV12 and into three planes by two decoders: the same samples,
// and the same JPEG bytes from the two layouts.
TEST_P(PlanarRender, DrawsAndEncodesWhatNv12Does) {
  const RenderCase& c = GetParam();
  std::vector<Sample> clip = MakeClip(c.codecType, c.width, c.height, 3, 3, true);
  ASSERT_EQ(clip.size(), 3u);
  DecoderHandle toNv12;
  DecoderHandle toPlanes;
  // The first argument is the output width rounded up to a multiple of 32: 638 becomes 640 and
  // 1264 becomes 1280.
  Nv12Buffer nv12((c.outputWidth + 31) & ~31U, c.outputHeight);
  PlanarBuffer planar(c.outputWidth, c.outputHeight);
  ASSERT_EQ(nv12.AssignTo(toNv12.get()), 0);
  ASSERT_EQ(planar.AssignTo(toPlanes.get()), 0);
  for (uint64_t decoder : {toNv12.get(), toPlanes.get()}) {
    ASSERT_EQ(VideoDecoder_SetOutputSize(decoder, c.outputWidth, c.outputHeight), 0);
    // An odd left edge and bottom: the renderer moves them to chroma boundaries.
    const int32_t rectangle[4] = {-int32_t{c.width} / 5 - 1, c.height / 6, c.width * 3 / 4 + 1,
                                  c.height * 2 / 3 + 1};
    // For a 1280 x 720 picture the rectangle is {-257, 120, 961, 481}: the left edge is passed
    // negated, so this means 257 to 961 across and 120 to 481 down.
    if (c.zoom) {
      ASSERT_EQ(VideoDecoder_SetZoom(decoder, rectangle), 0);
    }
  }
  EncoderHandle oldJpeg(kVideoEncoderJpeg);
  EncoderHandle newJpeg(kVideoEncoderJpeg);
  // Both decoders get every sample in clip order, and the buffers are compared after each one,
  // before the next render overwrites them.
  for (Sample& sample : clip) {
    const FrameRef frame = sample.Ref();
    for (uint64_t decoder : {toNv12.get(), toPlanes.get()}) {
      ASSERT_EQ(VideoDecoder_DecompressImage(decoder, &frame), 0);
      int32_t width = 0;
      int32_t height = 0;
      ASSERT_EQ(VideoDecoder_RenderImage(decoder, &frame, &width, &height), 0);
      ASSERT_EQ(width, static_cast<int32_t>(c.outputWidth));
      ASSERT_EQ(height, static_cast<int32_t>(c.outputHeight));
    }
    // The samples are compared before the JPEG bytes, so a failure here points to the drawing, and
    // a failure only below points to the encoding.
    EXPECT_TRUE(SamePicture(planar, nv12, static_cast<int>(c.outputWidth),
                            static_cast<int>(c.outputHeight)));
    EXPECT_TRUE(nv12.GuardsIntact());
    EXPECT_TRUE(planar.GuardsIntact());
    const std::vector<uint8_t> old = EncodeNv12(oldJpeg.get(), nv12, c.outputWidth, c.outputHeight);
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(EncodePlanar(newJpeg.get(), planar, c.outputWidth, c.outputHeight), old);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, PlanarRender,
    ::testing::Values(
        // libyuv's box filter: shrinks up to 3.1.
        RenderCase{"BoxViewerSize", kCodecH264, 1280, 720, 640, 352, false},
        RenderCase{"BoxZoomed", kCodecH264, 1280, 720, 640, 352, true},
        RenderCase{"BoxNearlyWhole", kCodecH264, 1280, 720, 1264, 704, false},
        RenderCase{"BoxNotWholeBlocks", kCodecH264, 1278, 718, 638, 350, false},
        RenderCase{"SameSize", kCodecH264, 352, 288, 352, 288, false},
        // libswscale: larger shrinks, growing and full-range sources.
        RenderCase{"SwsLargeShrink", kCodecH264, 1280, 720, 96, 64, false},
        RenderCase{"SwsSmallest", kCodecH264, 352, 288, 16, 16, false},
        RenderCase{"SwsZoomGrows", kCodecH264, 352, 288, 352, 288, true},
        RenderCase{"SwsFullRangeJpeg", kCodecJpeg, 640, 480, 320, 240, false},
        RenderCase{"SwsFullRangeJpegZoomed", kCodecJpeg, 640, 480, 320, 240, true},
        RenderCase{"Mpeg4", kCodecMpeg4Part2, 352, 288, 176, 144, false}),
    [](const ::testing::TestParamInfo<RenderCase>& param) {
      return std::string(param.param.name);
    });

TEST(PlanarRender, OverlappingPlanesAreRefused) {
  DecoderHandle decoder;
  // A 64 x 32 luma plane and 32 x 16 chroma planes.
  constexpr size_t kLuma = size_t{64} * 32;
  // Luma takes 2048 bytes and each chroma plane 512, 3072 in all; the 4096 bytes allocated leave
  // room for the shifted layouts below.
  constexpr size_t kChroma = size_t{32} * 16;
  constexpr size_t kRow = 64;
  std::vector<uint8_t> bytes(kLuma * 2);
  uint8_t* base = bytes.data();
  const uint32_t pitches[3] = {64, 32, 32};
  struct Case {
    const char* name;
    uint8_t* planes[3];
    bool accepted;
  };
  // Ranges that merely touch are accepted: with Cb just before luma, Cb fills bytes 0 to 511, luma
  // 512 to 2559 and Cr starts at 2560. Moving luma down to 256 makes its first rows share bytes
  // with Cb, which must be refused. In the Cb inside luma case only the last luma row is shared,
  // from byte 1984.
  const Case cases[] = {
      {"apart", {base, base + kLuma, base + kLuma + kChroma}, true},
      {"Cb inside luma", {base, base + kLuma - kRow, base + kLuma + kChroma}, false},
      {"Cr inside luma", {base, base + kLuma, base + kLuma / 2}, false},
      {"Cr inside Cb", {base, base + kLuma, base + kLuma + kChroma / 2}, false},
      {"Cb just before luma", {base + kChroma, base, base + kChroma + kLuma}, true},
      {"Cb over the start of luma", {base + kChroma / 2, base, base + kLuma + kChroma}, false},
  };
  // One decoder serves all the cases, so a refusal must also work when an earlier buffer is
  // already assigned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VideoDecoder_AssignBuffer(decoder.get(), c.planes, pitches, 32) == 0, c.accepted);
  }
}

TEST(PlanarEncoding, BadPlanesOrPitchesEncodeNothing) {
  EncoderHandle encoder(kVideoEncoderJpeg);
  constexpr size_t kLuma = size_t{64} * 32;
  constexpr size_t kChroma = size_t{32} * 16;
  std::vector<uint8_t> bytes(kLuma * 2, 128);
  const uint8_t* planes[3] = {bytes.data(), bytes.data() + kLuma, bytes.data() + kLuma + kChroma};
  struct Case {
    const char* name;
    int missing;  // the plane left out, -1 none
    uint32_t pitches[3];
  };
  // For 64 x 32 the smallest valid pitches are 64, 32 and 32; each short case is one byte below
  // its limit.
  const Case cases[] = {
      {"luma missing", 0, {64, 32, 32}},      {"Cr missing", 2, {64, 32, 32}},
      {"luma pitch short", -1, {63, 32, 32}}, {"Cb pitch short", -1, {64, 31, 32}},
      {"Cr pitch short", -1, {64, 32, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that a plane set to null in one doesn't stay missing in the
    // next.
    const uint8_t* given[3] = {planes[0], planes[1], planes[2]};
    if (c.missing >= 0) given[c.missing] = nullptr;
    // The outputs start as a non-null pointer and a size of 7, so the checks below pass only if
    // the refused call resets them.
    const uint8_t* encoded = planes[0];
    int32_t size = 7;
    uint8_t key = 1;
    EXPECT_EQ(
        VideoEncoder_EncodePlanes(encoder.get(), given, c.pitches, 64, 32, &encoded, &size, &key),
        static_cast<int32_t>(StatusCode::kInvalidArgument));
    EXPECT_EQ(encoded, nullptr);
    EXPECT_EQ(size, 0);
  }
  // With both arrays null any error code will do; the exact code is not checked.
  const uint8_t* encoded = nullptr;
  int32_t size = 0;
  EXPECT_NE(
      VideoEncoder_EncodePlanes(encoder.get(), nullptr, nullptr, 64, 32, &encoded, &size, nullptr),
      0);
  // The same encoder then accepts valid planes, which shows that the refusals came from the
  // arguments and left it usable. It also shows that the key-frame pointer may be null.
  const uint32_t pitches[3] = {64, 32, 32};
  EXPECT_EQ(
      VideoEncoder_EncodePlanes(encoder.get(), planes, pitches, 64, 32, &encoded, &size, nullptr),
      0);
  EXPECT_GT(size, 0);
}

}  // namespace
}  // namespace Zel::Media::Testing
