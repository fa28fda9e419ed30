// Tests of the 4:2:0 scalers: every filter keeps flat colours (within the one level that libyuv's
// box filter rounds down at a shrink that is not whole) and puts U and V in their
// NV12 places, keeps the test pattern's bars in place, draws three planes as it draws NV12
// (odd-sized sources and crops too), and refuses sizes it cannot draw.
#include "media/plane_scaler.h"

#include <cstdlib>
#include <cstring>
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

// Three planes get, sample for sample, what NV12 gets: every filter, odd-sized sources, a crop.
TEST(PlaneScaler, ThreePlanesGetWhatNv12Gets) {
  struct Case {
    int width, height;  // the source's
    int left, top;      // a crop's corner (even), its size the rest minus as much again
    int outWidth, outHeight;
  };
  const Case cases[] = {
      {1280, 720, 0, 0, 640, 352},    {353, 289, 0, 0, 176, 144}, {353, 289, 0, 0, 350, 286},
      {1279, 719, 100, 50, 400, 224}, {97, 65, 0, 0, 2, 2},
  };
  PlaneScaler scaler;
  for (const Case& c : cases) {
    const PlanarPicture picture = TestPattern::Draw(1, c.width, c.height, true);
    PlanarView view = ViewOf(picture);
    for (int plane = 0; plane < 3; ++plane) {
      const int shift = plane == 0 ? 0 : 1;
      view.planes[plane] += ptrdiff_t{c.top >> shift} * view.strides[plane] + (c.left >> shift);
    }
    view.width = c.width - 2 * c.left;
    view.height = c.height - 2 * c.top;
    for (const ScaleFilter filter : kFilters) {
      SCOPED_TRACE(::testing::Message()
                   << c.width << "x" << c.height << " filter " << static_cast<int>(filter));
      Buffer nv12(c.outWidth, c.outHeight);
      const int chromaPitch = c.outWidth / 2 + 8;
      std::vector<uint8_t> y(size_t(nv12.pitch) * c.outHeight);
      std::vector<uint8_t> u(size_t(chromaPitch) * (c.outHeight / 2));
      std::vector<uint8_t> v(u.size());
      const I420View planes{{y.data(), u.data(), v.data()},
                            {nv12.pitch, chromaPitch, chromaPitch},
                            c.outWidth,
                            c.outHeight};
      ASSERT_TRUE(scaler.Scale(view, nv12.view, filter).ok());
      ASSERT_TRUE(scaler.Scale(view, planes, filter).ok());
      for (int row = 0; row < c.outHeight; ++row) {
        ASSERT_EQ(std::memcmp(y.data() + size_t(row) * nv12.pitch,
                              nv12.view.luma + size_t(row) * nv12.pitch, size_t(c.outWidth)),
                  0)
            << "luma row " << row;
      }
      for (int row = 0; row < c.outHeight / 2; ++row) {
        const uint8_t* uv = nv12.view.chroma + size_t(row) * nv12.pitch;
        for (int x = 0; x < c.outWidth / 2; ++x) {
          ASSERT_EQ(u[size_t(row) * chromaPitch + x], uv[size_t(2) * x]) << x << "," << row;
          ASSERT_EQ(v[size_t(row) * chromaPitch + x], uv[size_t(2) * x + 1]) << x << "," << row;
        }
      }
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
