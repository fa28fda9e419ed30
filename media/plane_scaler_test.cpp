// Tests of the 4:2:0 scalers: every filter keeps flat colours (within the one level that libyuv's
// box filter rounds down at a shrink that is not whole) and puts U and V in their
// NV12 places, keeps the test pattern's bars in place, and refuses sizes it cannot draw.
#include "media/plane_scaler.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "media/tools/planar_view.h"
#include "media/tools/test_pattern.h"

namespace Zel::Media {
namespace {

constexpr ScaleFilter kFilters[] = {ScaleFilter::kSwsBicubic, ScaleFilter::kSwsBilinear,
                                    ScaleFilter::kSwsArea, ScaleFilter::kYuvBox,
                                    ScaleFilter::kYuvBilinear};

struct Buffer {
  Buffer(int width, int height) : pitch((width + 31) & ~31), bytes(size_t(pitch) * height * 3 / 2) {
    view =
        Nv12View{bytes.data(), pitch, bytes.data() + size_t(pitch) * height, pitch, width, height};
  }
  int pitch;
  std::vector<uint8_t> bytes;
  Nv12View view;
};

TEST(PlaneScaler, FlatColoursStayWithChromaInterleaved) {
  PlanarPicture flat;
  flat.width = 1920;
  flat.height = 1080;
  flat.y.assign(size_t{1920} * 1080, 81);
  flat.u.assign(size_t{960} * 540, 90);
  flat.v.assign(flat.u.size(), 240);
  PlaneScaler scaler;
  for (const ScaleFilter filter : kFilters) {
    SCOPED_TRACE(static_cast<int>(filter));
    Buffer out(640, 352);
    ASSERT_TRUE(scaler.Scale(ViewOf(flat), out.view, filter).ok());
    for (int y = 0; y < 352; y += 17) {
      for (int x = 0; x < 640; x += 13) {
        ASSERT_LE(std::abs(out.view.luma[size_t(y) * out.pitch + x] - 81), 1);
      }
    }
    for (int y = 0; y < 176; y += 11) {
      for (int x = 0; x < 320; x += 7) {
        ASSERT_LE(std::abs(out.view.chroma[size_t(y) * out.pitch + 2 * size_t(x)] - 90), 1);
        ASSERT_LE(std::abs(out.view.chroma[size_t(y) * out.pitch + 2 * size_t(x) + 1] - 240), 1);
      }
    }
  }
}

TEST(PlaneScaler, TheBarsStayWhereThePatternDrewThem) {
  const PlanarPicture picture = TestPattern::Draw(0, 1280, 720, false);
  PlaneScaler scaler;
  for (const ScaleFilter filter : kFilters) {
    SCOPED_TRACE(static_cast<int>(filter));
    Buffer out(640, 352);
    ASSERT_TRUE(scaler.Scale(ViewOf(picture), out.view, filter).ok());
    for (int bar = 0; bar < TestPattern::kBarCount; ++bar) {
      // The middle of each bar, well inside it, in the upper rows that the bars fill.
      const int x = (2 * bar + 1) * 640 / (2 * TestPattern::kBarCount);
      const YuvColour colour = TestPattern::BarColour(bar);
      EXPECT_LE(std::abs(out.view.luma[size_t(40) * out.pitch + x] - colour.y), 2) << bar;
      EXPECT_LE(std::abs(out.view.chroma[size_t(20) * out.pitch + (x & ~1)] - colour.u), 2) << bar;
      EXPECT_LE(std::abs(out.view.chroma[size_t(20) * out.pitch + (x & ~1) + 1] - colour.v), 2)
          << bar;
    }
  }
}

TEST(PlaneScaler, RefusesOddOrTinySizes) {
  const PlanarPicture picture = TestPattern::Draw(0, 64, 48, false);
  PlaneScaler scaler;
  for (const auto& [width, height] : {std::pair{31, 16}, std::pair{32, 15}, std::pair{0, 16}}) {
    Buffer out(32, 16);
    out.view.width = width;
    out.view.height = height;
    EXPECT_FALSE(scaler.Scale(ViewOf(picture), out.view, ScaleFilter::kYuvBox).ok());
  }
}

}  // namespace
}  // namespace Zel::Media
