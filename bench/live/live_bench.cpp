// Live latency: the time from ZelRecorder_Write to the client's OnFrame, for a recorder in this
// process and for one in another process, side by side with a bare live stream reader of the
// recording store (the baseline: what the store alone costs), on a real temporary store.
//
//   live_bench [--pictures N] [--pause-us U]
//   live_bench --record CONNECTION CHANNEL PICTURES PAUSE_US   (the recorder of another process)
//
// Each written sample carries its write time (steady clock, which is system-wide on Linux) in
// the header's third word, which the store and the pass-through way carry unchanged.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/test_counted_object.h"
#include "frame/zel_media_streamer_api.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_dbi.h"
#include "platform/sync.h"

namespace {

constexpr uint64_t kFirstTime = 13'300'000'000'000ULL;
constexpr uint64_t kSpacing = 40;    // time stamp units between pictures
constexpr int kWarmUpPictures = 25;  // not counted

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A camera-like clip: 640 x 360 H.264 with a moving texture, a key frame a second.
std::vector<std::vector<uint8_t>> MakeClip() {
  Zel::Media::TestPattern::Options options;
  options.width = 640;
  options.height = 360;
  options.frameRate = 25;
  options.keyInterval = 25;
  options.frames = 100;
  options.texture = true;
  std::vector<Zel::Media::Sample> samples;
  std::vector<std::vector<uint8_t>> clip;
  if (!Zel::Media::TestPattern::Generate(options, &samples).ok()) return clip;
  for (const Zel::Media::Sample& sample : samples) clip.push_back(sample.bytes());
  return clip;
}

// Writes `pictures` pictures of the clip into the channel, `pauseUs` apart, each stamped with
// its write time just before the write. Returns false when the store refused one.
bool RecordPictures(uint64_t server, int64_t channel, uint32_t pictures, uint32_t pauseUs) {
  const std::vector<std::vector<uint8_t>> clip = MakeClip();
  if (clip.empty()) return false;
  uint64_t recorder = 0;
  if (ZelRecorder_Create(server, channel, &recorder) == 0) return false;
  bool ok = true;
  for (uint32_t i = 0; i < pictures && ok; ++i) {
    std::vector<uint8_t> sample = clip[i % clip.size()];
    const uint64_t time = kFirstTime + i * kSpacing;
    std::memcpy(sample.data() + sizeof(SampleHeader) + offsetof(PictureInfo, timeStamp), &time,
                sizeof time);
    const uint64_t written = NowNs();
    std::memcpy(sample.data() + offsetof(SampleHeader, word2), &written, sizeof written);
    int64_t sampleId = 0;
    ok = ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()),
                           &sampleId) != 0;
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
  }
  ZelRecorder_Destroy(recorder);
  return ok;
}

// Latencies in nanoseconds, collected from one thread and read after it is done.
class Latencies {
 public:
  void Add(const SampleHeader& header) {
    const uint64_t now = NowNs();
    std::lock_guard lock(mutex_);
    if (++seen_ > kWarmUpPictures) values_.push_back(now - header.word2);
    changed_.notify_all();
  }
  // Waits until `pictures` have arrived or the time runs out.
  bool WaitFor(uint32_t pictures, std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return seen_ >= pictures; });
  }
  std::vector<uint64_t> Sorted() {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t seen_ = 0;
  std::vector<uint64_t> values_;
};

// The component's client: every live picture's latency.
class LatencyClient final : public Zel::Testing::CountedCallback {
 public:
  HRESULT OnFrame(int64_t, const SampleHeader* header, const PictureInfo*, const uint8_t*, uint32_t,
                  const Zel::DeliveryInfo*) override {
    latencies.Add(*header);
    return S_OK;
  }
  HRESULT OnStatus(uint32_t) override { return S_OK; }

  Latencies latencies;
};

// What the streamer is measured against: a thread reading the channel's live stream directly.
class BareReader {
 public:
  BareReader(uint64_t server, int64_t channel) {
    ZelServer_CreateLiveStream(server, &stream_);
    const LiveOpenRequest request{sizeof(LiveOpenRequest), 1, channel};
    const StreamParameters parameters{sizeof(StreamParameters), 0, 0, 0, 1, 1, 0, 40};
    const uint32_t openMode = 3;
    ZelLiveStream_Open(stream_, &request, nullptr, &dataEvent_, &openMode, &parameters);
    ZelLiveStream_Start(stream_);
    thread_ = std::thread([this] { Read(); });
  }
  ~BareReader() {
    finish_.store(true);
    thread_.join();
    ZelLiveStream_Stop(stream_);
    ZelLiveStream_Close(stream_, 1);
    ZelLiveStream_Destroy(stream_);
  }

  Latencies latencies;

 private:
  void Read() {
    while (!finish_.load()) {
      if (WaitForSingleObject(dataEvent_, 50) != WAIT_OBJECT_0) continue;
      LiveDataRecord record{};
      record.structSize = sizeof record;
      record.requestKind = 8;
      uint8_t got = 0;
      if (ZelLiveStream_GetData(stream_, &got, &record) == 0 || got == 0) continue;
      if (record.frame.header != nullptr) latencies.Add(*record.frame.header);
      ZelLiveStream_DoneData(stream_, &record, 1, 0, 0);
    }
  }

  uint64_t stream_ = 0;
  HANDLE dataEvent_ = nullptr;
  std::atomic<bool> finish_{false};
  std::thread thread_;
};

// The number of live streams open on the channel, as a recorder of this process sees them.
uint32_t OpenStreams(uint64_t server, int64_t channel) {
  uint64_t recorder = 0;
  if (ZelRecorder_Create(server, channel, &recorder) == 0) return 0;
  StreamParameters parameters[8];
  uint32_t count = 0;
  ZelRecorder_GetStreamParameters(recorder, parameters, 8, &count);
  ZelRecorder_Destroy(recorder);
  return count;
}

struct Figures {
  std::vector<uint64_t> sorted;
  double Percentile(double p) const {
    if (sorted.empty()) return 0;
    const std::size_t at =
        std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * sorted.size()));
    return static_cast<double>(sorted[at]) / 1e6;
  }
  double Max() const { return sorted.empty() ? 0 : static_cast<double>(sorted.back()) / 1e6; }
};

void PrintRow(const char* what, const Figures& figures) {
  std::printf("%-34s %6zu %9.3f %9.3f %9.3f %9.3f\n", what, figures.sorted.size(),
              figures.Percentile(50), figures.Percentile(90), figures.Percentile(99),
              figures.Max());
}

struct Options {
  uint32_t pictures = 1000;
  uint32_t pauseUs = 5000;
};

// One run on a store of its own: a recorder here or in another process, and a reader (the
// streamer or the bare one).
Figures Measure(const std::string& self, const std::filesystem::path& folder, const char* name,
                bool otherProcess, bool bare, const Options& options) {
  const std::string connection = "sqlite:" + (folder / (std::string(name) + ".db")).string();
  uint64_t server = 0;
  if (ZelServer_Open((connection + "?create").c_str(), &server) == 0) {
    std::fprintf(stderr, "cannot create a store in %s\n", folder.c_str());
    return {};
  }
  const int64_t channel = 1;
  LatencyClient client;
  Zel::IZelMediaStreamer* streamer = nullptr;
  std::unique_ptr<BareReader> reader;
  Latencies* latencies = nullptr;
  if (bare) {
    reader = std::make_unique<BareReader>(server, channel);
    latencies = &reader->latencies;
  } else {
    if (CreateZelMediaStreamerObject(&streamer, server, channel) != S_OK) {
      ZelServer_Destroy(server);
      return {};
    }
    streamer->SetCallback(&client);
    streamer->SetPlayMode(Zel::PlayMode::Live, 1.0, u"", 0);
    latencies = &client.latencies;
  }
  while (OpenStreams(server, channel) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  bool recorded = false;
  if (otherProcess) {
    const std::string command = "'" + self + "' --record '" + connection + "' " +
                                std::to_string(channel) + " " + std::to_string(options.pictures) +
                                " " + std::to_string(options.pauseUs);
    recorded = std::system(command.c_str()) == 0;
  } else {
    recorded = RecordPictures(server, channel, options.pictures, options.pauseUs);
  }
  const bool complete = recorded && latencies->WaitFor(options.pictures, std::chrono::seconds(30));
  if (!complete) std::fprintf(stderr, "%s: run incomplete, some pictures did not arrive\n", name);
  Figures figures{latencies->Sorted()};
  if (streamer != nullptr) {
    streamer->SetPlayMode(Zel::PlayMode::Terminate, 1.0, u"", 0);
    streamer->Release();
  }
  reader.reset();
  ZelServer_Destroy(server);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--record") {
    uint64_t server = 0;
    if (ZelServer_Open(argv[2], &server) == 0) return 1;
    const bool ok = RecordPictures(server, std::strtoll(argv[3], nullptr, 10),
                                   static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                                   static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)));
    ZelServer_Destroy(server);
    return ok ? 0 : 1;
  }
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const uint32_t value = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (name == "--pictures") options.pictures = std::max<uint32_t>(value, kWarmUpPictures + 1);
    if (name == "--pause-us") options.pauseUs = value;
  }
  // The settings file of this benchmark (the live path reads none of its values) and quiet
  // diagnostics.
  const std::filesystem::path settings =
      std::filesystem::path(LIVE_BENCH_SOURCE_DIR) / "live_bench.settings";
  ::setenv("ZEL_REGISTRY_FILE", settings.c_str(), 1);
  ::setenv("ZEL_DEBUG_OUTPUT", "none", 1);

  std::random_device random;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zel-live-bench-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  struct Run {
    const char* name;
    const char* file;  // of the run's store
    bool otherProcess;
    bool bare;
  };
  const Run runs[] = {{"same process, bare live stream", "same-bare", false, true},
                      {"same process, streamer OnFrame", "same-streamer", false, false},
                      {"other process, bare live stream", "other-bare", true, true},
                      {"other process, streamer OnFrame", "other-streamer", true, false}};
  std::vector<Figures> results;
  for (const Run& run : runs) {
    results.push_back(Measure(argv[0], folder, run.file, run.otherProcess, run.bare, options));
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  std::printf(
      "\nlive latency, ZelRecorder_Write to delivery, ms (%u pictures of 640x360 H.264, "
      "one every %u us, first %d not counted; %u cores; settings %s)\n",
      options.pictures, options.pauseUs, kWarmUpPictures, std::thread::hardware_concurrency(),
      settings.c_str());
  std::printf("%-34s %6s %9s %9s %9s %9s\n", "run", "count", "median", "p90", "p99", "max");
  for (std::size_t i = 0; i < results.size(); ++i) PrintRow(runs[i].name, results[i]);
  std::printf("streamer / bare, same process:  median %.2f, p99 %.2f\n",
              results[1].Percentile(50) / std::max(results[0].Percentile(50), 1e-9),
              results[1].Percentile(99) / std::max(results[0].Percentile(99), 1e-9));
  std::printf("streamer / bare, other process: median %.2f, p99 %.2f\n",
              results[3].Percentile(50) / std::max(results[2].Percentile(50), 1e-9),
              results[3].Percentile(99) / std::max(results[2].Percentile(99), 1e-9));
  std::printf(
      "goals: same process median < 1 ms (%s), p99 < 5 ms (%s); other process p99 < 60 ms "
      "(%s)\n",
      results[1].Percentile(50) < 1 ? "met" : "missed",
      results[1].Percentile(99) < 5 ? "met" : "missed",
      results[3].Percentile(99) < 60 ? "met" : "missed");
  return 0;
}
