// Draws the test pattern and encodes it into samples.
#include "media/tools/test_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "media/av_owners.h"
#include "media/ffmpeg_log.h"
#include "media/tools/annexb.h"
#include "media/tools/internal/stream_encoder.h"

namespace Zel::Media {

namespace {

// 100% colour bars in limited-range BT.601.
constexpr std::array<YuvColour, TestPattern::kBarCount> kBars = {{
    {235, 128, 128},  // white
    {210, 16, 146},   // yellow
    {170, 166, 16},   // cyan
    {145, 54, 34},    // green
    {106, 202, 222},  // magenta
    {81, 90, 240},    // red
    {41, 240, 110},   // blue
    {16, 128, 128},   // black
}};
constexpr YuvColour kBackground = {48, 128, 128};
constexpr YuvColour kBox = {200, 90, 180};
constexpr YuvColour kDigit = {235, 128, 128};

// 3 x 5 digit glyphs, one row per 3-bit value, top row first.
constexpr std::array<std::array<uint8_t, 5>, 10> kGlyphs = {{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
}};

// The right and bottom edges are exclusive and clipped to the picture. When x0 lies beyond the
// clipped right edge, std::max(x0, x1) makes the luma range empty instead of reversed.
void FillRect(PlanarPicture* picture, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
              YuvColour colour) {
  x1 = std::min(x1, picture->width);
  y1 = std::min(y1, picture->height);
  for (uint32_t y = y0; y < y1; ++y) {
    std::fill(picture->y.begin() + static_cast<std::ptrdiff_t>(size_t{y} * picture->width + x0),
              picture->y.begin() +
                  static_cast<std::ptrdiff_t>(size_t{y} * picture->width + std::max(x0, x1)),
              colour.y);
  }
  const uint32_t cw = picture->chromaWidth();
  // Each chroma sample covers two by two pixels, and the range is rounded outwards: x from 3 to 5
  // paints chroma columns 1 and 2, which also tints pixels 2 and 5. Callers that need clean colour
  // edges pass even coordinates.
  for (uint32_t y = y0 / 2; y < (y1 + 1) / 2; ++y) {
    for (uint32_t x = x0 / 2; x < (x1 + 1) / 2; ++x) {
      picture->u[y * cw + x] = colour.u;
      picture->v[y * cw + x] = colour.v;
    }
  }
}

// Unsigned arithmetic wraps by definition, so the same coordinates give the same value on every
// run and machine, and a picture can be drawn again exactly from its index.
uint32_t Hash(uint32_t x, uint32_t y) {
  uint32_t h = x * 374761393U + y * 668265263U;
  h = (h ^ (h >> 13)) * 1274126177U;
  return h ^ (h >> 16);
}

// Covers the right half below the bars, and luma only; the chroma there stays that of the
// background.
void DrawTexture(PlanarPicture* picture, uint32_t index) {
  const uint32_t x0 = picture->width / 2;
  const uint32_t y0 = TestPattern::BarsHeight(picture->height);
  for (uint32_t y = y0; y < picture->height; ++y) {
    for (uint32_t x = x0; x < picture->width; ++x) {
      // Pans two pixels per picture so that motion search finds it, with sensor-like noise
      // that no picture shares with another.
      const uint32_t h = Hash((x + 2 * index) / 2, y / 2);
      const uint32_t noise = Hash(x * 7919 + index, y * 104729 + index) & 0x1F;
      // The largest sum is 32 + 127 + 31 + 31 = 221 and the smallest 32, so the byte cannot
      // overflow and the luma stays within limited range.
      picture->y[y * picture->width + x] =
          static_cast<uint8_t>(32 + (h & 0x7F) + ((h >> 8) & 0x1F) + noise);
    }
  }
}

void DrawCounter(PlanarPicture* picture, uint32_t index) {
  const std::string digits = std::to_string(index);
  // A cell is one glyph dot: 4 pixels at height 240, making a digit 12 wide and 20 high. Pictures
  // lower than 60 lines still get one pixel.
  const uint32_t cell = std::max<uint32_t>(1, picture->height / 60);
  const uint32_t top = TestPattern::BarsHeight(picture->height) + 2 * cell;
  uint32_t left = 2 * cell;
  for (char c : digits) {
    const auto& glyph = kGlyphs[c - '0'];
    for (uint32_t row = 0; row < 5; ++row) {
      for (uint32_t column = 0; column < 3; ++column) {
        // The highest of the three bits is the left column: 5 is binary 101, the two outer dots,
        // and 2 is the middle one.
        if ((glyph[row] >> (2 - column)) & 1) {
          FillRect(picture, left + column * cell, top + row * cell, left + (column + 1) * cell,
                   top + (row + 1) * cell, kDigit);
        }
      }
    }
    // Three columns of glyph and one of space.
    left += 4 * cell;
  }
}

// The two lumas are the ends of the limited range, as far apart as they can be, so that the
// reader's threshold between them survives coding losses.
constexpr YuvColour kBlockOne = {235, 128, 128};
constexpr YuvColour kBlockZero = {16, 128, 128};

// Each block ends where the next begins, and the edge after the last block is the width itself, so
// uneven widths leave no gap. The product is taken in 64 bits to keep wide pictures from
// overflowing it.
uint32_t BlockBegin(int block, uint32_t width) {
  return static_cast<uint32_t>(uint64_t{width} * block / TestPattern::kNumberBlockCount);
}

// Bit `block` of the row that codes `number`: the number's bits, then its check byte.
bool BlockBit(uint32_t number, int block) {
  constexpr int bits = TestPattern::kNumberBits;
  // The highest bit is the leftmost block; ReadNumberBlocks shifts the bits in from left to right
  // and depends on that order.
  if (block < bits) return (number >> (bits - 1 - block)) & 1;
  // The check value follows in the same order, its lowest bit in the last block.
  return (TestPattern::NumberCheck(number) >> (TestPattern::kNumberBlockCount - 1 - block)) & 1;
}

void DrawNumberBlocks(PlanarPicture* picture, uint32_t number) {
  const uint32_t top = TestPattern::NumberBlocksTop(picture->height);
  for (int block = 0; block < TestPattern::kNumberBlockCount; ++block) {
    // Even edges keep each block's chroma its own.
    FillRect(picture, BlockBegin(block, picture->width) & ~1U, top,
             BlockBegin(block + 1, picture->width) & ~1U, picture->height,
             BlockBit(number, block) ? kBlockOne : kBlockZero);
  }
}

}  // namespace

std::optional<uint32_t> TestPattern::ReadNumberBlocks(const uint8_t* luma, uint32_t width,
                                                      uint32_t height, uint32_t pitch) {
  // Narrower than one pixel per block there would be blocks without any column to sample. The
  // pitch counts bytes from row to row and may exceed the width, but not fall below it.
  if (luma == nullptr || width < kNumberBlockCount || height < 4 || pitch < width) {
    return std::nullopt;
  }
  const uint32_t top = NumberBlocksTop(height);
  const uint32_t rows = height - top;
  uint32_t number = 0;
  uint32_t check = 0;
  for (int block = 0; block < kNumberBlockCount; ++block) {
    // The middle half of the block in both directions, clear of the edges that scaling and
    // coding blur.
    const uint32_t begin = BlockBegin(block, width);
    const uint32_t span = BlockBegin(block + 1, width) - begin;
    const uint32_t x0 = begin + span / 4;
    // A block 10 wide is sampled from column 2 up to, not including, column 8. The maximum keeps
    // at least one column for a block a single pixel wide, so the division for the mean has no
    // zero divisor.
    const uint32_t x1 = std::max(x0 + 1, begin + span - span / 4);
    const uint32_t y0 = top + rows / 4;
    const uint32_t y1 = std::max(y0 + 1, height - rows / 4);
    uint64_t sum = 0;
    for (uint32_t y = y0; y < y1; ++y) {
      for (uint32_t x = x0; x < x1; ++x) sum += luma[size_t{y} * pitch + x];
    }
    const uint64_t mean = sum / (uint64_t{x1 - x0} * (y1 - y0));
    // Drawn blocks have luma 235 or 16, whose midpoint is 125.5, so a mean from 126 up counts as a
    // one.
    const uint32_t bit = mean >= 126 ? 1 : 0;
    if (block < kNumberBits) {
      number = number << 1 | bit;
    } else {
      check = check << 1 | bit;
    }
  }
  // A picture without the blocks, or with a bit misread, will usually fail this comparison and
  // gives no number rather than a false one.
  if (check != NumberCheck(number)) return std::nullopt;
  return number;
}

std::vector<uint8_t> PlanarPicture::ToNv12(uint32_t pitch) const {
  // A pitch that is too small, zero included, is raised to the width rounded up to even, because a
  // chroma row holds whole U and V pairs: width 5 needs 6 bytes.
  pitch = std::max(pitch, width + (width & 1));
  // Zero-filled, so the padding between the width and the pitch has a defined value.
  std::vector<uint8_t> nv12(size_t{pitch} * height + size_t{pitch} * chromaHeight(), 0);
  for (uint32_t row = 0; row < height; ++row) {
    std::memcpy(nv12.data() + size_t{row} * pitch, y.data() + size_t{row} * width, width);
  }
  uint8_t* chroma = nv12.data() + size_t{pitch} * height;
  for (uint32_t row = 0; row < chromaHeight(); ++row) {
    for (uint32_t column = 0; column < chromaWidth(); ++column) {
      // NV12 has one chroma plane with U first and V right after it, where the picture keeps two
      // separate planes.
      chroma[size_t{row} * pitch + size_t{2} * column] = u[size_t{row} * chromaWidth() + column];
      chroma[size_t{row} * pitch + size_t{2} * column + 1] =
          v[size_t{row} * chromaWidth() + column];
    }
  }
  return nv12;
}

YuvColour TestPattern::BarColour(int bar) { return kBars[std::clamp(bar, 0, kBarCount - 1)]; }

int TestPattern::BarAt(uint32_t x, uint32_t width) {
  // Multiplies before dividing: with eight bars on 640 pixels, x = 200 gives 1600 / 640, bar 2.
  // The width must not be zero; an x beyond the right edge counts as the last bar.
  return std::clamp(static_cast<int>(uint64_t{x} * kBarCount / width), 0, kBarCount - 1);
}

// Later layers cover earlier ones: background, bars, texture, moving box, counter, number blocks.
// The result depends on the arguments alone, so a test can redraw picture `index` and compare.
PlanarPicture TestPattern::Draw(uint32_t index, uint32_t width, uint32_t height, bool texture,
                                bool numberBlocks) {
  PlanarPicture picture;
  picture.width = width;
  picture.height = height;
  picture.y.assign(size_t{width} * height, kBackground.y);
  picture.u.assign(size_t{picture.chromaWidth()} * picture.chromaHeight(), kBackground.u);
  picture.v.assign(picture.u.size(), kBackground.v);
  const uint32_t barsHeight = BarsHeight(height);
  for (int bar = 0; bar < kBarCount; ++bar) {
    FillRect(&picture, BarBegin(bar, width), 0, BarBegin(bar + 1, width), barsHeight, kBars[bar]);
  }
  if (texture) DrawTexture(&picture, index);
  // Half the height below the bars, rounded down to even so that the box's edges fall between
  // chroma samples.
  const uint32_t box = std::max<uint32_t>(2, (height - barsHeight) / 2) & ~1U;
  // Without this the modulo below would divide by zero where the box is as wide as the picture.
  if (width > box) {
    // The remainder is taken first and then rounded down to even. At width 640 the box moves 16
    // pixels per picture before it wraps; the least step of 2 survives the rounding, so narrow
    // pictures move too.
    const uint32_t x = (index * std::max<uint32_t>(2, width / 40)) % (width - box) & ~1U;
    const uint32_t y = (barsHeight + (height - barsHeight - box) / 2) & ~1U;
    FillRect(&picture, x, y, x + box, y + box, kBox);
  }
  DrawCounter(&picture, index);
  // Drawn last because anything painted over the blocks would change the bits read back.
  if (numberBlocks) DrawNumberBlocks(&picture, index);
  return picture;
}

Status TestPattern::Generate(const Options& options, const std::function<Status(Sample&&)>& sink) {
  // Odd sizes are refused because the 4:2:0 chroma planes halve both dimensions; a zero rate or
  // interval would be a divisor further down.
  if (options.width < 2 || options.height < 2 || (options.width & 1) || (options.height & 1) ||
      options.frameRate == 0 || options.keyInterval == 0) {
    return Status::InvalidArgument("test pattern needs an even size, a rate and a key interval");
  }
  ConfigureFfmpegLog();
  StreamEncoder::Settings settings;
  settings.codecType = options.codecType;
  settings.width = options.width;
  settings.height = options.height;
  // One tick per picture, so a picture's index serves directly as its pts.
  settings.timeBase = AVRational{1, static_cast<int>(options.frameRate)};
  settings.frameRate = AVRational{static_cast<int>(options.frameRate), 1};
  settings.keyInterval = static_cast<int>(options.keyInterval);
  settings.bitrateKbps = options.bitrateKbps;
  settings.threads = options.threads;
  std::unique_ptr<StreamEncoder> encoder;
  Status status = StreamEncoder::Create(settings, &encoder);
  if (!status.ok()) return status;

  FramePtr frame(av_frame_alloc());
  if (!frame) return Status::LibraryError("out of memory");
  ParameterSetRepeater repeater(options.codecType);
  // Hands the packets on in the encoder's order. The first error from the sink ends the run, and
  // Generate returns it unchanged.
  auto deliver = [&](std::vector<EncodedPacket>& packets) -> Status {
    for (EncodedPacket& packet : packets) {
      // Taken from the coded bytes, not from the request passed to Encode, so the sample's flag
      // describes what the encoder really produced.
      const bool key = ClassifyPicture(options.codecType, packet.data).keyFrame;
      const std::vector<uint8_t> payload = repeater.Process(packet.data, key);
      SampleDescription description;
      description.codecType = options.codecType;
      // Multiplying the whole pts before dividing keeps rounding from adding up: at 30 pictures
      // per second the offsets are 0, 33, 66 and then exactly 100 ms.
      description.timeStamp =
          options.startTime + static_cast<uint64_t>(packet.pts) * 1000 / options.frameRate;
      description.width = options.width;
      description.height = options.height;
      description.keyFrame = key;
      Status delivered = sink(Sample::Build(description, payload));
      if (!delivered.ok()) return delivered;
    }
    // The same vector goes into the next Encode and into Flush.
    packets.clear();
    return Status::Ok();
  };

  std::vector<EncodedPacket> packets;
  for (uint32_t index = 0; index < options.frames; ++index) {
    PlanarPicture picture =
        Draw(index, options.width, options.height, options.texture, options.numberBlocks);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = options.width;
    frame->height = options.height;
    // The frame only borrows the planes and owns no buffer. `picture` must stay alive until Encode
    // has returned, and it is gone at the end of this pass.
    frame->data[0] = picture.y.data();
    frame->data[1] = picture.u.data();
    frame->data[2] = picture.v.data();
    frame->linesize[0] = static_cast<int>(picture.width);
    frame->linesize[1] = frame->linesize[2] = static_cast<int>(picture.chromaWidth());
    frame->pts = index;
    // Asks for a key frame at every multiple of the interval: with 25, pictures 0, 25, 50 and so
    // on.
    status = encoder->Encode(*frame, index % options.keyInterval == 0, &packets);
    if (!status.ok()) return status;
    status = deliver(packets);
    if (!status.ok()) return status;
  }
  // An encoder may hold pictures back, so the packets of the last ones can come out only here and
  // still have to be delivered.
  status = encoder->Flush(&packets);
  if (!status.ok()) return status;
  return deliver(packets);
}

Status TestPattern::Generate(const Options& options, std::vector<Sample>* samples) {
  return Generate(options, [samples](Sample&& sample) {
    // Appends to what the vector already holds. After an error, the samples delivered until then
    // remain in it.
    samples->push_back(std::move(sample));
    return Status::Ok();
  });
}

}  // namespace Zel::Media
