// Pictures per second through DeliverFrame, side by side with its baselines in one run: on the
// pass-through way against a bare loop that calls the client's OnFrame over the same samples,
// and 1080p H.264 transcoded to 640x360 JPEG against the media library's own decode, scale and
// encode loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/camera_clip.h"
#include "bench/support/transcode_loop.h"
#include "foundation/Utils/ComPointerUtils.h"
#include "frame/test_counted_object.h"
#include "frame/zel_media_streamer.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace {

using Zel::Media::Sample;
using Zel::Media::TestPattern;

constexpr uint16_t kSourceWidth = Zel::Bench::kCameraClipWidth;
constexpr uint16_t kSourceHeight = Zel::Bench::kCameraClipHeight;
constexpr uint32_t kOutputWidth = 640;
constexpr uint32_t kOutputHeight = 360;
constexpr uint32_t kPictures = Zel::Bench::kCameraClipPictures;
constexpr uint32_t kSourceKbps = Zel::Bench::kCameraClipKbps;
constexpr int kPassThroughPasses = 200;  // clip passes of each side per pass-through turn
constexpr int64_t kChannel = 1;

// The clip of the media benchmark: the library's test pattern with a panning texture, 1080p
// H.264 at 6000 kbit/s, a key frame every 50 pictures, no B-frames.
std::vector<Sample>& TheClip() {
  static std::vector<Sample> samples = [] {
    TestPattern::Options options = Zel::Bench::CameraClipOptions();
    // Recording times, as a camera stamps them (the spacing test counts from the last due one).
    options.startTime = Zel::Media::kMillisecondsFrom1601To1970 + 1'700'000'000'000ULL;
    std::vector<Sample> made;
    const Zel::Media::Status status = TestPattern::Generate(options, &made);
    if (!status.ok()) std::fprintf(stderr, "clip: %s\n", status.message().c_str());
    return made;
  }();
  return samples;
}

// The client: a streaming server's callback that copies each picture into its send buffer; or,
// to show the fixed cost per picture, one that copies only the records.
class CopyingClient final : public Zel::Testing::CountedCallback {
 public:
  explicit CopyingClient(bool copyPayload) : copyPayload_(copyPayload), sendBuffer_(4 << 20) {}
  HRESULT OnFrame(int64_t, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const Zel::DeliveryInfo* info) override {
    const std::size_t length = std::min<std::size_t>(payloadLength, sendBuffer_.size() - 128);
    std::memcpy(sendBuffer_.data(), header, sizeof(*header));
    std::memcpy(sendBuffer_.data() + 24, picture, sizeof(*picture));
    std::memcpy(sendBuffer_.data() + 64, info, sizeof(*info));
    if (copyPayload_) std::memcpy(sendBuffer_.data() + 128, payload, length);
    benchmark::DoNotOptimize(sendBuffer_.data());
    bytes += payloadLength;
    return S_OK;
  }
  HRESULT OnStatus(uint32_t) override { return S_OK; }

  uint64_t bytes = 0;

 private:
  bool copyPayload_;
  std::vector<uint8_t> sendBuffer_;
};

// A streamer of the component made in-process, without a recording server.
class Streamer {
 public:
  explicit Streamer(CopyingClient* client) {
    CreateZelMediaStreamerObject(&made_, 0, kChannel);
    if (made_ != nullptr && client != nullptr) made_->SetCallback(client);
  }
  ~Streamer() {
    if (made_ != nullptr) made_->Release();
  }
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;
  bool ok() const { return made_ != nullptr; }
  Zel::IZelMediaStreamer& client() { return *made_; }
  Zel::ZelMediaStreamer& get() { return *static_cast<Zel::ZelMediaStreamer*>(made_); }

 private:
  Zel::IZelMediaStreamer* made_ = nullptr;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs `ours` and `baseline` (each one timed pass, returning its seconds, 0 on failure) in
// turns of `passesPerTurn` passes each, alternating pass by pass and swapping the order every
// pass, so that a change in the machine's load hits both alike. Reports each side's best turn
// in pictures per second, the median of the per-turn ratios (baseline time / our time: above 1
// when ours is faster) and the ratio of the best turns.
template <typename Ours, typename Baseline>
void SideBySide(benchmark::State& state, double picturesPerPass, int passesPerTurn, Ours ours,
                Baseline baseline) {
  std::vector<double> ratios;
  double bestOurs = 1e30;
  double bestBaseline = 1e30;
  for (auto _ : state) {
    double oursSeconds = 0;
    double baselineSeconds = 0;
    for (int pass = 0; pass < passesPerTurn; ++pass) {
      double a = 0;
      double b = 0;
      if (pass % 2 == 0) {
        a = ours();
        b = baseline();
      } else {
        b = baseline();
        a = ours();
      }
      if (a <= 0 || b <= 0) return state.SkipWithError("a pass failed");
      oursSeconds += a;
      baselineSeconds += b;
    }
    ratios.push_back(baselineSeconds / oursSeconds);
    bestOurs = std::min(bestOurs, oursSeconds);
    bestBaseline = std::min(bestBaseline, baselineSeconds);
    state.SetIterationTime(oursSeconds + baselineSeconds);
  }
  const double picturesPerTurn = picturesPerPass * passesPerTurn;
  state.counters["ours pictures/s"] = picturesPerTurn / bestOurs;
  state.counters["baseline pictures/s"] = picturesPerTurn / bestBaseline;
  state.counters["median ratio"] = Median(ratios);
  state.counters["best ratio"] = bestBaseline / bestOurs;
  state.counters["ours ns/picture"] = bestOurs / picturesPerTurn * 1e9;
  state.counters["baseline ns/picture"] = bestBaseline / picturesPerTurn * 1e9;
}

void BM_PassThroughSideBySide(benchmark::State& state) {
  std::vector<Sample>& clip = TheClip();
  if (clip.empty()) return state.SkipWithError("no clip");
  std::vector<FrameRef> frames;
  frames.reserve(clip.size());
  for (Sample& sample : clip) frames.push_back(sample.Ref());
  CopyingClient client(state.range(0) != 0);
  Streamer streamer(&client);
  if (!streamer.ok()) return state.SkipWithError("no streamer");
  streamer.get().playControl.playMode.store(Zel::PlayMode::Live);
  const Orlib::ComPtr<Zel::IZelMediaStreamerCallbackEx> holder =
      streamer.get().playControl.CopyCallbackHolder();

  auto throughDeliverFrame = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (const FrameRef& frame : frames)
      streamer.get().pipeline.DeliverFrame(frame, Zel::PictureOrigin{}, holder);
    return Seconds(start);
  };
  // What DeliverFrame does at the least: the client's OnFrame with a delivery record.
  IZelMediaStreamerCallback* bare = &client;
  auto bareLoop = [&] {
    Zel::DeliveryInfo info{};
    info.playMode = Zel::PlayMode::Live;
    const auto start = std::chrono::steady_clock::now();
    for (const FrameRef& frame : frames) {
      info.width = frame.picture->width;
      info.height = frame.picture->height;
      bare->OnFrame(kChannel, frame.header, frame.picture, frame.payload, frame.payloadLength,
                    &info);
    }
    return Seconds(start);
  };
  SideBySide(state, double(frames.size()), kPassThroughPasses, throughDeliverFrame, bareLoop);
  Zel::StreamInfo info{};
  streamer.client().GetStreamInfo(&info);
  state.counters["bytes/picture"] = double(info.bytes) / double(info.frames);
}

// The media benchmark's loop: decode, render at 640 x `height` (bicubic), JPEG-encode each
// picture; its time, 0 when a picture failed.
double MediaLibraryPass(std::vector<Sample>& clip, uint32_t height) {
  const Zel::Bench::TranscodeResult pass = Zel::Bench::TranscodeToJpeg(clip, kOutputWidth, height);
  return pass.ok ? pass.wallSeconds : 0;
}

// A client of the transcoding way that only takes note of each picture, as the media loop
// does nothing with its encoded pictures.
class CountingClient final : public Zel::Testing::CountedCallback {
 public:
  HRESULT OnFrame(int64_t, const SampleHeader* header, const PictureInfo*, const uint8_t* payload,
                  uint32_t, const Zel::DeliveryInfo*) override {
    benchmark::DoNotOptimize(payload);
    if (header->codecType == kCodecJpeg) ++pictures;
    return S_OK;
  }
  HRESULT OnStatus(uint32_t) override { return S_OK; }
  uint64_t pictures = 0;
};

double PipelinePass(std::vector<Sample>& clip) {
  CountingClient client;
  Streamer streamer(nullptr);
  if (!streamer.ok()) return 0;
  streamer.client().SetCallback(&client);
  streamer.client().SetEncoderFlags(1);
  streamer.client().SetOutputSize(kOutputWidth, kOutputHeight);
  const Orlib::ComPtr<Zel::IZelMediaStreamerCallbackEx> holder =
      streamer.get().playControl.CopyCallbackHolder();
  const auto start = std::chrono::steady_clock::now();
  for (Sample& sample : clip)
    streamer.get().pipeline.DeliverFrame(sample.Ref(), Zel::PictureOrigin{}, holder);
  const double seconds = Seconds(start);
  streamer.client().SetCallback(nullptr);
  return client.pictures == clip.size() ? seconds : 0;
}

void BM_TranscodeSideBySide(benchmark::State& state) {
  std::vector<Sample>& clip = TheClip();
  if (clip.empty()) return state.SkipWithError("no clip");
  SideBySide(
      state, double(clip.size()), 2, [&] { return PipelinePass(clip); },
      [&] { return MediaLibraryPass(clip, static_cast<uint32_t>(state.range(0))); });
}

// Argument 1: the client copies the payload (the figure of the goal); 0: it does not, which
// leaves the fixed cost of DeliverFrame per picture.
BENCHMARK(BM_PassThroughSideBySide)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);
// The pipeline asked for 640x360 renders 640x368 (sizes are multiples of 16). Argument: the
// height the media loop renders: 368 for the same work, 360 for the media benchmark's loop as
// it is.
BENCHMARK(BM_TranscodeSideBySide)
    ->Arg(368)
    ->Arg(360)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Prints as the console does and keeps the side-by-side counters for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      for (const auto& [name, counter] : run.counters) {
        counters[run.benchmark_name()][name] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<std::string, double>> counters;
};

void PrintSummary(const RatioReporter& reporter, const char* benchmarkName, const char* what,
                  const char* baseline, double goal) {
  const auto found = reporter.counters.find(benchmarkName);
  if (found == reporter.counters.end()) return;
  const std::map<std::string, double>& c = found->second;
  const double median = c.count("median ratio") ? c.at("median ratio") : 0;
  std::printf("%-34s %8.1f pictures/s vs %8.1f (%s)\n", what, c.at("ours pictures/s"),
              c.at("baseline pictures/s"), baseline);
  std::printf("%-34s %8.3f us/picture vs %8.3f\n", "", c.at("ours ns/picture") / 1000,
              c.at("baseline ns/picture") / 1000);
  if (goal <= 0) return;
  std::printf("%-34s median ratio %.3f, best-turn ratio %.3f, goal >= %.2f: %s\n", "", median,
              c.at("best ratio"), goal, median >= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  // The component's settings are not read from the machine: every setting has its default.
  ::setenv("ZEL_REGISTRY_FILE", "/nonexistent/zel-pipeline-bench.reg", 1);
  ::setenv("ZEL_DEBUG_OUTPUT", "none", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf(
      "settings: every component setting at its default; frame interval 40; clip %u "
      "pictures of %ux%u H.264 at %u kbit/s, key frame every 50\n",
      kPictures, kSourceWidth, kSourceHeight, kSourceKbps);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  PrintSummary(reporter, "BM_PassThroughSideBySide/1/iterations:15/manual_time",
               "pass-through DeliverFrame", "bare OnFrame loop", 0.95);
  PrintSummary(reporter, "BM_PassThroughSideBySide/0/iterations:15/manual_time",
               "the same, payload not copied", "bare OnFrame loop", 0);
  PrintSummary(reporter, "BM_TranscodeSideBySide/368/iterations:5/manual_time",
               "1080p H.264 -> 640x360 JPEG", "media loop at 640x368", 0.95);
  PrintSummary(reporter, "BM_TranscodeSideBySide/360/iterations:5/manual_time", "the same",
               "media loop at 640x360", 0.95);
  benchmark::Shutdown();
  return 0;
}
