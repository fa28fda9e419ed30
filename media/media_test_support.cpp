// Test helpers for the media libraries.
#include "media/media_test_support.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace Zel::Media::Testing {

// The helpers own what a test needs and report trouble through gtest expectations, which record a
// failure and let the test go on. Handles are made in constructors and destroyed in destructors;
// Nv12Buffer frames its picture with bytes of a known value, so a write outside it shows up
// afterwards. MakeClip supplies the input samples, LumaPsnr and Near judge the result, and
// CountingCallback keeps what a test wants to know about the last picture delivered.
DecoderHandle::DecoderHandle() { EXPECT_EQ(VideoDecoder_Create(&handle_), 0); }
DecoderHandle::~DecoderHandle() {
  if (handle_ != 0) {
    EXPECT_EQ(VideoDecoder_Destroy(handle_), 0);
  }
}

// The status is kept rather than expected to be 0, so a test can also ask for a kind that is
// refused and look at created().
EncoderHandle::EncoderHandle(uint32_t kind) { status_ = VideoEncoder_Create(&handle_, kind); }
EncoderHandle::~EncoderHandle() {
  if (handle_ != 0) {
    EXPECT_EQ(VideoEncoder_Destroy(handle_), 0);
  }
}

Nv12Buffer::Nv12Buffer(uint32_t pitch, uint32_t lines)
    : pitch_(pitch), lines_(lines), storage_(2 * kGuard + size_t{pitch} * lines * 3 / 2) {
  Fill();
}

int32_t Nv12Buffer::AssignTo(uint64_t decoder) {
  // NV12 has one interleaved chroma plane, so the third entry repeats the second.
  uint8_t* const planes[3] = {luma(), chroma(), chroma()};
  const uint32_t pitches[3] = {pitch_, pitch_, pitch_};
  return VideoDecoder_AssignBuffer(decoder, planes, pitches, lines_);
}

void Nv12Buffer::Fill(uint8_t value) {
  // The whole storage gets kFill before the inner part gets value, so the guards hold kFill
  // whatever value is.
  std::fill(storage_.begin(), storage_.end(), kFill);
  std::fill(storage_.begin() + kGuard, storage_.end() - kGuard, value);
}

bool Nv12Buffer::GuardsIntact() const {
  return std::all_of(storage_.begin(), storage_.begin() + kGuard,
                     [](uint8_t b) { return b == kFill; }) &&
         std::all_of(storage_.end() - kGuard, storage_.end(), [](uint8_t b) { return b == kFill; });
}

// Compares against kFill, so it is meaningful after Fill with the default value; after Fill(0) it
// is false at once.
bool Nv12Buffer::Untouched() const {
  return std::all_of(storage_.begin(), storage_.end(), [](uint8_t b) { return b == kFill; });
}

YuvColour Nv12Buffer::At(uint32_t x, uint32_t y) const {
  // Four pixels share a chroma pair: pixel (5, 3) reads chroma row 1, bytes 4 and 5. Clearing the
  // low bit of x lands on U, not V.
  const uint8_t* c = chroma() + size_t{y / 2} * pitch_ + (x & ~1U);
  return {luma()[size_t{y} * pitch_ + x], c[0], c[1]};
}

std::vector<Sample> MakeClip(uint8_t codecType, uint16_t width, uint16_t height, uint32_t frames,
                             uint32_t keyInterval, bool texture) {
  TestPattern::Options options;
  options.codecType = codecType;
  options.width = width;
  options.height = height;
  options.frames = frames;
  options.keyInterval = keyInterval;
  options.texture = texture;
  // A fixed start instead of the clock keeps the time stamps independent of when the test runs.
  options.startTime = kMillisecondsFrom1601To1970 + 1'700'000'000'000ULL;
  std::vector<Sample> samples;
  const Status status = TestPattern::Generate(options, &samples);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(samples.size(), frames);
  return samples;
}

// Covers the reference's width and height, so the buffer must be at least that large; its pitch
// may be wider.
double LumaPsnr(const Nv12Buffer& buffer, const PlanarPicture& reference) {
  double sum = 0;
  for (uint32_t y = 0; y < reference.height; ++y) {
    for (uint32_t x = 0; x < reference.width; ++x) {
      const double d = double(buffer.luma()[size_t{y} * buffer.pitch() + x]) -
                       reference.y[size_t{y} * reference.width + x];
      sum += d * d;
    }
  }
  const double mse = sum / (double(reference.width) * reference.height);
  // Identical pictures would divide by zero, so they score 99 dB. For scale, a mean squared error
  // of 1 gives about 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool Near(YuvColour a, YuvColour b, int tolerance) {
  return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance &&
         std::abs(a.v - b.v) <= tolerance;
}

HRESULT CountingCallback::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IZelDecompressorCallback) {
    *object = static_cast<IZelDecompressorCallback*>(this);
    // A pointer handed out by QueryInterface carries its own reference, which the receiver gives
    // back with Release.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT CountingCallback::OnDecodedPicture(const ZelDecodedPicture* picture) {
  ++pictures;
  last = *picture;
  // The colour is read here because the planes cannot be read after the call. In a 640 x 480
  // picture the sample lies 40 pixels into bar 0, on row 120.
  const uint32_t x = TestPattern::BarBegin(0, picture->width) + picture->width / 16;
  const uint32_t y = picture->height / 4;
  const uint8_t* c = picture->chroma + size_t{y / 2} * picture->chromaPitch + (x & ~1U);
  firstBarColour = {picture->luma[size_t{y} * picture->lumaPitch + x], c[0], c[1]};
  last.luma = last.chroma = nullptr;  // valid only during the call
  return S_OK;
}

}  // namespace Zel::Media::Testing

// libx265 (3.5) keeps some of the frame filter's memory after x265_encoder_close; the
// leak checker is told so that leaks of our own still fail the run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
