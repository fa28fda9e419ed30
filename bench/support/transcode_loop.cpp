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
  ~MediaHandle() {
    // Zero stands for no handle, so a failed or skipped create leaves nothing to destroy.
    if (value_ != 0) Destroy(value_);
  }
  // A copy would hold the same handle and destroy it a second time.
  MediaHandle(const MediaHandle&) = delete;
  MediaHandle& operator=(const MediaHandle&) = delete;
  uint64_t* out() { return &value_; }
  uint64_t get() const { return value_; }

 private:
  uint64_t value_ = 0;
};

}  // namespace

// Setup failure returns ok false with zero times and bytes; an empty `samples` gives ok true and
// zero bytes.
TranscodeResult TranscodeToJpeg(std::vector<Media::Sample>& samples, uint32_t outputWidth,
                                uint32_t outputHeight) {
  TranscodeResult result;
  // Rounds the row length up to a multiple of 32: 1900 becomes 1920, while 1920 stays.
  const uint32_t pitch = (outputWidth + 31) / 32 * 32;
  std::vector<uint8_t> buffer(size_t{pitch} * outputHeight * 3 / 2);
  // Chroma is one interleaved plane right after the luma rows, so the second and third entries
  // share its address.
  uint8_t* const planes[3] = {buffer.data(), buffer.data() + size_t{pitch} * outputHeight,
                              buffer.data() + size_t{pitch} * outputHeight};
  const uint32_t pitches[3] = {pitch, pitch, pitch};
  // Declared after `buffer`, so both handles are destroyed before the memory the decoder was
  // given.
  MediaHandle<VideoDecoder_Destroy> decoder;
  MediaHandle<VideoEncoder_Destroy> encoder;
  if (VideoDecoder_Create(decoder.out()) != 0 ||
      VideoEncoder_Create(encoder.out(), kVideoEncoderJpeg) != 0 ||
      VideoDecoder_AssignBuffer(decoder.get(), planes, pitches, outputHeight) != 0 ||
      VideoDecoder_SetOutputSize(decoder.get(), outputWidth, outputHeight) != 0) {
    return result;
  }
  result.ok = true;
  // The clocks start after setup, which keeps creating the codecs out of the measured times.
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  for (Media::Sample& sample : samples) {
    const FrameRef frame = sample.Ref();
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* encoded = nullptr;
    int32_t size = 0;
    uint8_t key = 0;
    // The order matters: rendering fills `planes` and sets the width and height that the encoder
    // then reads.
    if (VideoDecoder_DecompressImage(decoder.get(), &frame) != 0 ||
        VideoDecoder_RenderImage(decoder.get(), &frame, &width, &height) != 0 ||
        VideoEncoder_Encode(encoder.get(), planes[0], planes[1], width, height, pitch, &encoded,
                            &size, &key) != 0) {
      // The times and bytes still get reported, covering the samples up to the failure.
      result.ok = false;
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
