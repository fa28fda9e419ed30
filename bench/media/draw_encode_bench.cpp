// Drawing a decoded picture at 640x352 and encoding it as JPEG through libZelMediaProcessor, the
// two ways the library offers: into an NV12 buffer (VideoEncoder_Encode, the encoder splitting
// the chroma), and into three planes (VideoEncoder_EncodePlanes, as the streamer does). The
// same decoded pictures of the 1080p and 720p camera clips go both ways, in turns picture by
// picture, so that load and caches fall on both alike; decoding is not timed. Prints the time
// per picture of each way (median of the turns) and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/support/camera_clip.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace {

using Zel::Media::Sample;

constexpr uint32_t kOutputWidth = 640;
constexpr uint32_t kOutputHeight = 352;
constexpr uint32_t kPictures = 100;
constexpr int kTurns = 7;

// One way's buffer, at the pipeline's pitch (the width rounded up to 32).
struct Way {
  bool threePlanes = false;
  std::vector<uint8_t> bytes;
  uint8_t* planes[3] = {};
  uint32_t pitches[3] = {};
  double seconds = 0;
};

Way MakeWay(bool threePlanes) {
  Way way;
  way.threePlanes = threePlanes;
  const uint32_t pitch = (kOutputWidth + 31) & ~31U;
  way.bytes.resize(size_t{pitch} * kOutputHeight * 3 / 2);
  uint8_t* luma = way.bytes.data();
  uint8_t* chroma = luma + size_t{pitch} * kOutputHeight;
  if (threePlanes) {
    way.planes[0] = luma;
    way.planes[1] = chroma;
    way.planes[2] = chroma + size_t{pitch / 2} * (kOutputHeight / 2);
    way.pitches[0] = pitch;
    way.pitches[1] = way.pitches[2] = pitch / 2;
  } else {
    way.planes[0] = luma;
    way.planes[1] = way.planes[2] = chroma;
    way.pitches[0] = way.pitches[1] = way.pitches[2] = pitch;
  }
  return way;
}

// Draws the decoder's last picture into the way's buffer and encodes it; false on a failure.
bool DrawAndEncode(uint64_t decoder, uint64_t encoder, const FrameRef& frame, Way& way) {
  const auto start = std::chrono::steady_clock::now();
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* encoded = nullptr;
  int32_t size = 0;
  uint8_t key = 1;
  if (VideoDecoder_AssignBuffer(decoder, way.planes, way.pitches, kOutputHeight) != 0 ||
      VideoDecoder_RenderImage(decoder, &frame, &width, &height) != 0) {
    return false;
  }
  const auto w = static_cast<uint32_t>(width);
  const auto h = static_cast<uint32_t>(height);
  const int32_t status =
      way.threePlanes
          ? VideoEncoder_EncodePlanes(encoder, way.planes, way.pitches, w, h, &encoded, &size, &key)
          : VideoEncoder_Encode(encoder, way.planes[0], way.planes[1], w, h, way.pitches[0],
                                &encoded, &size, &key);
  way.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status == 0 && size > 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds per picture of the NV12 way and of the three planes, medians of the turns.
bool Measure(std::vector<Sample>& clip, double* nv12, double* planes) {
  std::vector<double> nv12Turns;
  std::vector<double> planeTurns;
  for (int turn = 0; turn < kTurns; ++turn) {
    uint64_t decoder = 0;
    uint64_t encoder = 0;
    if (VideoDecoder_Create(&decoder) != 0 ||
        VideoEncoder_Create(&encoder, kVideoEncoderJpeg) != 0 ||
        VideoDecoder_SetOutputSize(decoder, kOutputWidth, kOutputHeight) != 0) {
      return false;
    }
    Way ways[2] = {MakeWay(false), MakeWay(true)};
    bool ok = true;
    for (size_t i = 0; i < clip.size() && ok; ++i) {
      const FrameRef frame = clip[i].Ref();
      ok = VideoDecoder_DecompressImage(decoder, &frame) == 0;
      // The first way of each picture alternates, so that neither always finds the picture in
      // the cache.
      for (size_t k = 0; k < 2 && ok; ++k) {
        ok = DrawAndEncode(decoder, encoder, frame, ways[(i + k) % 2]);
      }
    }
    VideoEncoder_Destroy(encoder);
    VideoDecoder_Destroy(decoder);
    if (!ok) return false;
    nv12Turns.push_back(ways[0].seconds * 1e3 / double(clip.size()));
    planeTurns.push_back(ways[1].seconds * 1e3 / double(clip.size()));
  }
  *nv12 = Median(nv12Turns);
  *planes = Median(planeTurns);
  return true;
}

}  // namespace

int main() {
  std::printf("draw (libyuv box) + JPEG encode at %ux%u, %u pictures, median of %d turns\n",
              kOutputWidth, kOutputHeight, kPictures, kTurns);
  const std::pair<uint16_t, uint16_t> sizes[] = {{1920, 1080}, {1280, 720}};
  for (const auto& [width, height] : sizes) {
    Zel::Media::TestPattern::Options options = Zel::Bench::CameraClipOptions();
    options.width = width;
    options.height = height;
    options.frames = kPictures;
    std::vector<Sample> clip;
    double nv12 = 0;
    double planes = 0;
    if (!Zel::Media::TestPattern::Generate(options, &clip).ok() || !Measure(clip, &nv12, &planes)) {
      std::fprintf(stderr, "the %ux%u clip could not be made or drawn\n", width, height);
      return 1;
    }
    std::printf("%4ux%-4u: NV12 %.3f ms, three planes %.3f ms a picture: ratio %.2f\n", width,
                height, nv12, planes, nv12 / planes);
  }
  return 0;
}
