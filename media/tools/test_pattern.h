// A generated test pattern, drawn and encoded into samples: colour bars over the top two thirds,
// a moving box and a frame counter below, optionally a panning texture that loads the codecs
// as camera pictures do and a row of blocks that codes the picture number for machine reading.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "media/status.h"
#include "media/tools/sample.h"

namespace Zel::Media {

// A planar 4:2:0 picture (I420) in limited-range BT.601 values.
struct PlanarPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> y;  // width x height
  std::vector<uint8_t> u;  // (width + 1) / 2 x (height + 1) / 2
  std::vector<uint8_t> v;

  uint32_t chromaWidth() const { return (width + 1) / 2; }
  uint32_t chromaHeight() const { return (height + 1) / 2; }
  // The picture in the two-plane layout (NV12), rows of `pitch` bytes (>= width), the chroma
  // plane right after height rows of luma.
  std::vector<uint8_t> ToNv12(uint32_t pitch) const;
};

struct YuvColour {
  uint8_t y, u, v;
};

class TestPattern {
 public:
  struct Options {
    uint16_t width = 320;
    uint16_t height = 240;
    uint32_t frameRate = 25;    // pictures per second; sets the time stamps
    uint32_t keyInterval = 25;  // pictures from one key frame to the next
    uint8_t codecType = 9;      // 9 H.264, 8 H.265, 6 JPEG, 3 MPEG-4 Part 2
    uint32_t frames = 25;
    uint64_t startTime = 0;     // time stamp of the first picture, UTC ms since 1601
    uint32_t bitrateKbps = 0;   // 0: the codec's default quality
    bool texture = false;       // a panning noise texture in the lower right
    bool numberBlocks = false;  // the picture number as a row of blocks along the bottom
    int threads = 1;            // encoder threads; 0 lets the encoder choose
  };

  static constexpr int kBarCount = 8;
  // White, yellow, cyan, green, magenta, red, blue, black.
  static YuvColour BarColour(int bar);
  // The bar that covers column x, and the columns [first, end) of bar i, for a width.
  static int BarAt(uint32_t x, uint32_t width);
  static uint32_t BarBegin(int bar, uint32_t width) { return bar * width / kBarCount; }
  // The bars cover rows [0, BarsHeight(height)).
  static uint32_t BarsHeight(uint32_t height) { return height * 2 / 3 / 2 * 2; }

  // The number blocks: kNumberBlockCount equal blocks side by side across the whole width in
  // rows [NumberBlocksTop(height), height), each white (a 1) or black (a 0). The first
  // kNumberBits code the picture number, most significant first; the last 8 are a check,
  // NumberCheck(number), so that a misread row or a picture without blocks reads as none.
  // Wide, full-height blocks survive scaling down to tile size and JPEG coding.
  static constexpr int kNumberBlockCount = 32;
  static constexpr int kNumberBits = 24;
  static uint32_t NumberBlocksTop(uint32_t height) {
    return height - std::max(2U, (height / 12) & ~1U);
  }
  static uint8_t NumberCheck(uint32_t number) {
    return static_cast<uint8_t>((number >> 16) ^ (number >> 8) ^ number ^ 0x5A);
  }
  // Reads the number back from a luma plane (rows of `pitch` bytes, any size the picture was
  // scaled to); nothing when the blocks are missing or do not check.
  static std::optional<uint32_t> ReadNumberBlocks(const uint8_t* luma, uint32_t width,
                                                  uint32_t height, uint32_t pitch);

  // Draws picture `index` of the pattern.
  static PlanarPicture Draw(uint32_t index, uint32_t width, uint32_t height, bool texture,
                            bool numberBlocks = false);

  // Draws and encodes options.frames pictures (no B-frames, a key frame every keyInterval
  // pictures, parameter sets in every key frame) and hands each sample to sink in order.
  static Status Generate(const Options& options, const std::function<Status(Sample&&)>& sink);
  static Status Generate(const Options& options, std::vector<Sample>* samples);
};

}  // namespace Zel::Media
