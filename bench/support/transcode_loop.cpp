// The transcoding baseline loop over the media library's C interface.
#include "bench/support/transcode_loop.h"

#include <chrono>
#include <ctime>

#include <benchmark/benchmark.h>

#include "outside/zel_media.h"

namespace Zel::Bench {
namespace {

// A decoder or encoder handle of the media library, destroyed with the object.
template <int32_t (*Destroy)(uint64_t)>
class MediaHandle {
 public:
  MediaHandle() = default;
  // Zero marks a handle that was never created, so an early return after a failed create destroys
  // only what exists.
  ~MediaHandle() {
    if (value_ != 0) Destroy(value_);
  }
  // A copy would destroy the same handle a second time.
  MediaHandle(const MediaHandle&) = delete;
  MediaHandle& operator=(const MediaHandle&) = delete;
  // For the create call to write into. Use it only while the object is empty, as an overwritten
  // handle would never be destroyed.
  uint64_t* out() { return &value_; }
  uint64_t get() const { return value_; }

 private:
  uint64_t value_ = 0;
};

}  // namespace

TranscodeResult TranscodeToJpeg(std::vector<Media::Sample>& samples, uint32_t outputWidth,
                                uint32_t outputHeight) {
  TranscodeResult result;
  // Three planes, as the streamer draws them: the encoder takes them without a conversion.
  const uint32_t pitch = (outputWidth + 31) / 32 * 32;
  // Full-size luma plus two quarter-size chroma planes. A width of 1000 has pitch 1024; 1920 x
  // 1080 needs 3110400 bytes, with cb at 2073600 and the third plane at 2592000.
  std::vector<uint8_t> buffer(size_t{pitch} * outputHeight * 3 / 2);
  uint8_t* const luma = buffer.data();
  uint8_t* const cb = luma + size_t{pitch} * outputHeight;
  uint8_t* const planes[3] = {luma, cb, cb + size_t{pitch / 2} * (outputHeight / 2)};
  const uint32_t pitches[3] = {pitch, pitch / 2, pitch / 2};
  // Declared after the buffer, so both handles are destroyed before the planes the decoder was
  // given.
  MediaHandle<VideoDecoder_Destroy> decoder;
  MediaHandle<VideoEncoder_Destroy> encoder;
  // Any failed step returns a result with ok still false and zero times. Setup stays outside the
  // measured time.
  if (VideoDecoder_Create(decoder.out()) != 0 ||
      VideoEncoder_Create(encoder.out(), kVideoEncoderJpeg) != 0 ||
      VideoDecoder_AssignBuffer(decoder.get(), planes, pitches, outputHeight) != 0 ||
      VideoDecoder_SetOutputSize(decoder.get(), outputWidth, outputHeight) != 0) {
    return result;
  }
  result.ok = true;
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  for (Media::Sample& sample : samples) {
    const FrameRef frame = sample.Ref();
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* encoded = nullptr;
    int32_t size = 0;
    uint8_t key = 0;
    // The order matters: rendering fills the planes and sets the width and height that the encoder
    // then reads.
    if (VideoDecoder_DecompressImage(decoder.get(), &frame) != 0 ||
        VideoDecoder_RenderImage(decoder.get(), &frame, &width, &height) != 0 ||
        VideoEncoder_EncodePlanes(encoder.get(), planes, pitches, static_cast<uint32_t>(width),
                                  static_cast<uint32_t>(height), &encoded, &size, &key) != 0) {
      result.ok = false;
      // Stops at the first failure; the times and bytes then cover only the work up to there.
      break;
    }
    benchmark::DoNotOptimize(encoded);
    result.bytes += size;
  }
  result.cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace Zel::Bench
