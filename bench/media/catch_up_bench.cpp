// A catch-up (decoding from a key frame to the last picture of its group, 1080p H.264 camera
// clip) through libZelMediaProcessor: one picture in, one out on one thread
// (VideoDecoder_DecompressImage), against a catch-up run on frame threads
// (VideoDecoder_QueueImage / VideoDecoder_TakeImage), side by side in one run, at GOP 50 and
// 250. The ratio (one thread / run) is printed at the end.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/camera_clip.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace {

using Zel::Media::Sample;

// The clip of one group of `pictures` pictures, made once per size.
std::vector<Sample>& Group(uint32_t pictures) {
  static std::map<uint32_t, std::vector<Sample>> groups;
  std::vector<Sample>& group = groups[pictures];
  if (group.empty()) {
    Zel::Media::TestPattern::Options options = Zel::Bench::CameraClipOptions();
    options.frames = pictures;
    options.keyInterval = pictures;
    if (!Zel::Media::TestPattern::Generate(options, &group).ok()) group.clear();
  }
  return group;
}

std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

// Decodes the whole group to its last picture, one way or the other.
void CatchUp(benchmark::State& state, bool run) {
  const auto pictures = static_cast<uint32_t>(state.range(0));
  std::vector<Sample>& group = Group(pictures);
  if (group.empty()) {
    state.SkipWithError("the clip could not be made");
    return;
  }
  double total = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    uint64_t decoder = 0;
    VideoDecoder_Create(&decoder);
    const auto start = std::chrono::steady_clock::now();
    bool decoded = true;
    for (Sample& sample : group) {
      const FrameRef frame = sample.Ref();
      if (run) {
        decoded = decoded && VideoDecoder_QueueImage(decoder, &frame) == 0;
        uint32_t taken = 1;
        while (taken != 0) VideoDecoder_TakeImage(decoder, 0, &taken, nullptr);
      } else {
        decoded = decoded && VideoDecoder_DecompressImage(decoder, &frame) == 0;
      }
    }
    if (run) {
      uint32_t taken = 1;
      while (taken != 0) {
        decoded = VideoDecoder_TakeImage(decoder, 1, &taken, nullptr) == 0 && decoded;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    VideoDecoder_Destroy(decoder);
    if (!decoded) {
      state.SkipWithError("a picture did not decode");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  Seconds()[std::string(run ? "run " : "one thread ") + std::to_string(pictures)] =
      total / static_cast<double>(state.iterations());
}

void BM_CatchUpOneThread(benchmark::State& state) { CatchUp(state, false); }
void BM_CatchUpRun(benchmark::State& state) { CatchUp(state, true); }

// The two ways take turns size by size, so that the machine's load falls on both.
BENCHMARK(BM_CatchUpOneThread)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatchUpRun)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatchUpOneThread)->Arg(250)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatchUpRun)->Arg(250)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const uint32_t pictures : {50U, 250U}) {
    const std::string size = std::to_string(pictures);
    const double one = Seconds()["one thread " + size];
    const double run = Seconds()["run " + size];
    if (one > 0 && run > 0) {
      std::printf("catch-up of %u pictures: one thread %.1f ms, frame threads %.1f ms: %.2fx\n",
                  pictures, one * 1e3, run * 1e3, one / run);
    }
  }
  return 0;
}
