// Benchmark: how soon a live viewer has a camera's picture after it arrived. The loopback test
// camera (RTSP, H.264) is recorded by the recording service's ChannelRecorder into a fresh
// SQLite store; a live stream of the store library on the channel (what the component's live
// play reads) takes each picture. For each picture: arrival (the stamp the ingest gave it, the
// machine's clock, in milliseconds) to the viewer's ZelLiveStream_GetData. Goal: within 150 ms.
// The store's own part of it (ZelRecorder_Write to OnFrame) is live/'s benchmark.
//
// Settings: camera_live_bench.settings (pictures to measure, camera size and rate).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_settings.h"
#include "bench/support/store_bench.h"
#include "media/tools/stream_ingest.h"
#include "media/tools/test_camera.h"
#include "outside/sample_records.h"
#include "outside/zel_dbi.h"
#include "platform/sync.h"
#include "tools/recording/channel_recorder.h"

namespace {

using Zel::Bench::Check;
using Zel::Bench::ReportLatencies;

struct Context {
  int64_t pictures = 0;
  int width = 0;
  int height = 0;
  int fps = 0;
};

void CameraToViewer(benchmark::State& state, const Context* context) {
  Zel::Media::Testing::TestCamera::Options cameraOptions;
  cameraOptions.width = context->width;
  cameraOptions.height = context->height;
  cameraOptions.fps = context->fps;
  Zel::Media::Testing::TestCamera camera(cameraOptions);
  if (!camera.Start()) throw std::runtime_error("the test camera did not start");
  Zel::Bench::TempFolder folder("zel_camera_live_bench");
  uint64_t server = 0;
  Check(ZelServer_Open(("sqlite:" + (folder.path() / "live.db").string() + "?create").c_str(),
                       &server),
        "ZelServer_Open");
  HANDLE data = nullptr;
  const uint64_t stream = Zel::Bench::StartLiveStream(server, 1, &data);

  Zel::Recording::CameraConfig cameraConfig;
  cameraConfig.channel = 1;
  cameraConfig.name = "bench";
  cameraConfig.source = camera.url();
  std::vector<double> toViewer;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    Zel::Recording::ChannelRecorder recorder(server, cameraConfig,
                                             Zel::Recording::RecorderSettings{}, {});
    recorder.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) +
                          std::chrono::milliseconds(context->pictures * 1000 / context->fps);
    int64_t received = 0;
    while (received < context->pictures && std::chrono::steady_clock::now() < deadline) {
      LiveDataRecord record;
      if (!Zel::Bench::TakeLivePicture(stream, data, &record)) continue;
      const uint64_t now = Zel::Media::MachineClockNow();
      // The stamp is the arrival; the first picture waited for the stream to be described.
      // Pictures that came in one burst are stamped a millisecond apart, a little ahead of the
      // clock: they count as 0.
      const uint64_t arrived = record.timeStamp & Zel::Media::kTimeStampMask;
      if (received > 0) toViewer.push_back(now >= arrived ? static_cast<double>(now - arrived) : 0);
      ++received;
      Check(ZelLiveStream_DoneData(stream, &record, 1, 0, 0), "ZelLiveStream_DoneData");
    }
    recorder.Stop();
    if (received < context->pictures) state.SkipWithError("not every picture arrived");
  }
  ZelLiveStream_Destroy(stream);
  ZelServer_Destroy(server);
  ReportLatencies(state, toViewer, "arrival to viewer");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    const Zel::Bench::BenchSettings settings(CAMERA_LIVE_BENCH_SETTINGS);
    settings.Print(stdout);
    Context context;
    context.pictures = settings.Get("pictures");
    context.width = static_cast<int>(settings.Get("camera.width"));
    context.height = static_cast<int>(settings.Get("camera.height"));
    context.fps = static_cast<int>(settings.Get("camera.fps"));
    // The benchmark library keeps what it registers until the process ends.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    benchmark::RegisterBenchmark("BM_CameraArrivalToLiveViewer", CameraToViewer, &context)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "camera_live_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
