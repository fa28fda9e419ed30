// Test helpers for the media libraries: owned decoder and encoder handles, guarded NV12
// buffers, clips made from the test pattern, picture comparison and a counting callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "media/tools/sample.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace Zel::Media::Testing {

// A decoder handle destroyed with the test.
class DecoderHandle {
 public:
  DecoderHandle();
  ~DecoderHandle();
  DecoderHandle(const DecoderHandle&) = delete;
  DecoderHandle& operator=(const DecoderHandle&) = delete;
  uint64_t get() const { return handle_; }

 private:
  uint64_t handle_ = 0;
};

class EncoderHandle {
 public:
  explicit EncoderHandle(uint32_t kind);
  ~EncoderHandle();
  EncoderHandle(const EncoderHandle&) = delete;
  EncoderHandle& operator=(const EncoderHandle&) = delete;
  uint64_t get() const { return handle_; }
  int32_t created() const { return status_; }

 private:
  uint64_t handle_ = 0;
  int32_t status_ = 0;
};

// An NV12 buffer laid out as the pipeline lays it out (pitch x lines luma, lines / 2 chroma
// rows), framed by guard bytes that must survive every render.
class Nv12Buffer {
 public:
  static constexpr size_t kGuard = 256;
  static constexpr uint8_t kFill = 0x5A;

  Nv12Buffer(uint32_t pitch, uint32_t lines);
  uint8_t* luma() { return storage_.data() + kGuard; }
  uint8_t* chroma() { return luma() + size_t{pitch_} * lines_; }
  const uint8_t* luma() const { return storage_.data() + kGuard; }
  const uint8_t* chroma() const { return luma() + size_t{pitch_} * lines_; }
  uint32_t pitch() const { return pitch_; }
  uint32_t lines() const { return lines_; }

  int32_t AssignTo(uint64_t decoder);
  void Fill(uint8_t value = kFill);
  bool GuardsIntact() const;
  // True when no byte of the buffer changed since Fill.
  bool Untouched() const;
  YuvColour At(uint32_t x, uint32_t y) const;

 private:
  uint32_t pitch_;
  uint32_t lines_;
  std::vector<uint8_t> storage_;
};

// A clip of the test pattern in one codec.
std::vector<Sample> MakeClip(uint8_t codecType, uint16_t width, uint16_t height, uint32_t frames,
                             uint32_t keyInterval, bool texture = false);

// Luma PSNR in dB of a rendered width x height picture against the pattern picture.
double LumaPsnr(const Nv12Buffer& buffer, const PlanarPicture& reference);

// Whether two colours differ by at most tolerance in each component.
bool Near(YuvColour a, YuvColour b, int tolerance);

// A decompressor callback that counts its pictures and its references.
class CountingCallback final : public IZelDecompressorCallback {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }  // lives on the test's stack
  HRESULT OnDecodedPicture(const ZelDecodedPicture* picture) override;

  ULONG references() const { return references_; }
  int pictures = 0;
  ZelDecodedPicture last{};
  YuvColour firstBarColour{};  // colour at the middle of bar 0 of the last picture

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace Zel::Media::Testing
