// Benchmark of the renderer's scalers for the downscales a viewer asks for: libyuv (box,
// bilinear) against libswscale (bicubic, the renderer's filter until now; bilinear; area), side by
// side in one run, each into the renderer's NV12 buffer. Quality: SSIM of luma and of chroma
// against a full-precision reference (a separable Lanczos-3 in double precision, its kernel
// widened by the scale factor) of the same picture; speed: time per picture.
// The pictures are the test pattern with its panning noise texture, a few of them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/plane_scaler.h"
#include "media/tools/planar_view.h"
#include "media/tools/test_pattern.h"

namespace {

using Zel::Media::Nv12View;
using Zel::Media::PlanarPicture;
using Zel::Media::PlanarView;
using Zel::Media::PlaneScaler;
using Zel::Media::ScaleFilter;
using Zel::Media::ViewOf;

struct Size {
  int width;
  int height;
};

// The viewer downscales: source and target.
struct Case {
  Size source;
  Size target;
};
const Case kCases[] = {
    {{1920, 1080}, {640, 352}},  {{1920, 1080}, {480, 272}}, {{1920, 1080}, {320, 192}},
    {{1920, 1080}, {1280, 720}}, {{1280, 720}, {640, 352}},
};

struct Method {
  ScaleFilter filter;
  const char* name;
};
const Method kMethods[] = {
    {ScaleFilter::kSwsBicubic, "libswscale bicubic"},
    {ScaleFilter::kSwsBilinear, "libswscale bilinear"},
    {ScaleFilter::kSwsArea, "libswscale area"},
    {ScaleFilter::kYuvBox, "libyuv box"},
    {ScaleFilter::kYuvBilinear, "libyuv bilinear"},
};

constexpr uint32_t kPictures = 4;

// --- the reference ----------------------------------------------------------------------------

double Lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double pix = M_PI * x;
  return 3.0 * std::sin(pix) * std::sin(pix / 3.0) / (pix * pix);
}

// One dimension's weights: for each target sample, the first source sample and its weights.
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<double>> weights;
};

Taps MakeTaps(int source, int target) {
  Taps taps;
  const double scale = static_cast<double>(source) / target;
  const double support = 3.0 * std::max(1.0, scale);
  for (int i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;  // pixel centres aligned, as the scalers do
    const int first = static_cast<int>(std::floor(centre - support)) + 1;
    const int last = static_cast<int>(std::ceil(centre + support)) - 1;
    std::vector<double> weights;
    double sum = 0;
    for (int s = first; s <= last; ++s) {
      const double w = Lanczos3((s - centre) / std::max(1.0, scale));
      weights.push_back(w);
      sum += w;
    }
    for (double& w : weights) w /= sum;
    taps.first.push_back(first);
    taps.weights.push_back(std::move(weights));
  }
  return taps;
}

// The plane scaled in double precision (edges repeated), rounded to 8 bits.
std::vector<uint8_t> Reference(const uint8_t* plane, int width, int height, int stride,
                               int targetWidth, int targetHeight) {
  const Taps horizontal = MakeTaps(width, targetWidth);
  const Taps vertical = MakeTaps(height, targetHeight);
  std::vector<double> rows(size_t(targetWidth) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < targetWidth; ++x) {
      double sum = 0;
      const std::vector<double>& w = horizontal.weights[x];
      for (size_t k = 0; k < w.size(); ++k) {
        const int s = std::clamp(horizontal.first[x] + static_cast<int>(k), 0, width - 1);
        sum += w[k] * plane[size_t(y) * stride + s];
      }
      rows[size_t(y) * targetWidth + x] = sum;
    }
  }
  std::vector<uint8_t> out(size_t(targetWidth) * targetHeight);
  for (int y = 0; y < targetHeight; ++y) {
    const std::vector<double>& w = vertical.weights[y];
    for (int x = 0; x < targetWidth; ++x) {
      double sum = 0;
      for (size_t k = 0; k < w.size(); ++k) {
        const int s = std::clamp(vertical.first[y] + static_cast<int>(k), 0, height - 1);
        sum += w[k] * rows[size_t(s) * targetWidth + x];
      }
      out[size_t(y) * targetWidth + x] =
          static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
    }
  }
  return out;
}

// --- SSIM -------------------------------------------------------------------------------------

// Mean SSIM over 8x8 windows every 4 pixels (the usual constants for 8-bit values).
double Ssim(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
  constexpr double c1 = (0.01 * 255) * (0.01 * 255);
  constexpr double c2 = (0.03 * 255) * (0.03 * 255);
  double total = 0;
  int windows = 0;
  for (int y = 0; y + 8 <= height; y += 4) {
    for (int x = 0; x + 8 <= width; x += 4) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
          const double va = a[size_t(y + j) * strideA + x + i];
          const double vb = b[size_t(y + j) * strideB + x + i];
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      }
      const double n = 64;
      const double ma = sa / n, mb = sb / n;
      const double va = saa / n - ma * ma, vb = sbb / n - mb * mb, cov = sab / n - ma * mb;
      total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++windows;
    }
  }
  return windows > 0 ? total / windows : 1.0;
}

// --- pictures and references, made once per case ------------------------------------------------

struct Prepared {
  std::vector<PlanarPicture> pictures;
  std::vector<std::vector<uint8_t>> referenceY, referenceU, referenceV;
};

const Prepared& PreparedFor(const Case& c) {
  static std::map<std::pair<int, int>, Prepared> prepared;
  const auto key = std::make_pair(c.source.width * 100000 + c.source.height,
                                  c.target.width * 100000 + c.target.height);
  auto found = prepared.find(key);
  if (found != prepared.end()) return found->second;
  Prepared& made = prepared[key];
  for (uint32_t i = 0; i < kPictures; ++i) {
    PlanarPicture picture =
        Zel::Media::TestPattern::Draw(i * 37, c.source.width, c.source.height, true);
    const int cw = static_cast<int>(picture.chromaWidth());
    const int ch = static_cast<int>(picture.chromaHeight());
    made.referenceY.push_back(Reference(picture.y.data(), c.source.width, c.source.height,
                                        c.source.width, c.target.width, c.target.height));
    made.referenceU.push_back(
        Reference(picture.u.data(), cw, ch, cw, c.target.width / 2, c.target.height / 2));
    made.referenceV.push_back(
        Reference(picture.v.data(), cw, ch, cw, c.target.width / 2, c.target.height / 2));
    made.pictures.push_back(std::move(picture));
  }
  return made;
}

void BM_Scale(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const Method& method = kMethods[state.range(1)];
  const Prepared& prepared = PreparedFor(c);
  // The renderer's buffer: rows padded to 32 bytes, chroma after the luma rows.
  const int pitch = (c.target.width + 31) & ~31;
  std::vector<uint8_t> buffer(size_t(pitch) * c.target.height * 3 / 2);
  Nv12View target{buffer.data(), pitch,          buffer.data() + size_t(pitch) * c.target.height,
                  pitch,         c.target.width, c.target.height};
  PlaneScaler scaler;
  size_t next = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    const PlanarPicture& picture = prepared.pictures[next++ % prepared.pictures.size()];
    if (!scaler.Scale(ViewOf(picture), target, method.filter).ok()) {
      state.SkipWithError("scaling failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  // Quality, untimed: every picture against its reference.
  double ssimY = 0, ssimC = 0;
  const int cw = c.target.width / 2, ch = c.target.height / 2;
  std::vector<uint8_t> u(size_t(cw) * ch), v(u.size());
  for (size_t i = 0; i < prepared.pictures.size(); ++i) {
    scaler.Scale(ViewOf(prepared.pictures[i]), target, method.filter);
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        u[size_t(y) * cw + x] = target.chroma[size_t(y) * pitch + 2 * size_t(x)];
        v[size_t(y) * cw + x] = target.chroma[size_t(y) * pitch + 2 * size_t(x) + 1];
      }
    }
    ssimY += Ssim(target.luma, pitch, prepared.referenceY[i].data(), c.target.width, c.target.width,
                  c.target.height);
    ssimC += (Ssim(u.data(), cw, prepared.referenceU[i].data(), cw, cw, ch) +
              Ssim(v.data(), cw, prepared.referenceV[i].data(), cw, cw, ch)) /
             2;
  }
  const auto pictures = static_cast<double>(prepared.pictures.size());
  state.counters["SSIM Y"] = ssimY / pictures;
  state.counters["SSIM UV"] = ssimC / pictures;
  state.SetLabel(std::to_string(c.source.width) + "x" + std::to_string(c.source.height) + "->" +
                 std::to_string(c.target.width) + "x" + std::to_string(c.target.height) + " " +
                 method.name);
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
  for (int c = 0; c < static_cast<int>(std::size(kCases)); ++c) {
    for (int m = 0; m < static_cast<int>(std::size(kMethods)); ++m) benchmark->Args({c, m});
  }
}

BENCHMARK(BM_Scale)->Apply(Arguments)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
