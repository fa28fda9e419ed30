// Benchmark of database playback through the component: pass-through forward play of recorded
// samples, client to OnFrame, against a plain SQLite read loop over the same rows in the same
// run; backward play's cost per picture against forward; and the time from a request for the
// picture at a random time to that picture on a store of a million samples.
// Stores are made through the recording store's recorder in a temporary folder removed at exit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_settings.h"
#include "bench/support/plain_channel_rows.h"
#include "bench/support/store_bench.h"
#include "frame/test_counted_object.h"
#include "frame/zel_media_streamer_api.h"
#include "outside/sample_records.h"
#include "outside/zel_dbi.h"

namespace {

using Clock = std::chrono::steady_clock;

// --- settings --------------------------------------------------------------------------------

using Zel::Bench::BenchSettings;

const BenchSettings& Settings() {
  static const BenchSettings settings(ZEL_DATABASE_BENCH_SETTINGS);
  return settings;
}

// --- stores ----------------------------------------------------------------------------------

using Zel::Bench::Check;
using Zel::Bench::kFirstTime;
constexpr int64_t kChannel = 1;

Zel::Bench::TempFolder& Folder() {
  static Zel::Bench::TempFolder folder("zel_database_bench");
  return folder;
}

// A store of `samples` samples of one channel, 40 ms apart, a key frame every `keyInterval`.
struct Store {
  std::string path;
  int64_t samples = 0;
  uint32_t sampleBytes = 0;
  int64_t keyInterval = 0;
  uint64_t server = 0;
  std::once_flag built;

  uint64_t TimeOf(int64_t index) const { return kFirstTime + 40 * static_cast<uint64_t>(index); }

  void Build() {
    std::call_once(built, [this] {
      // Pictures of the size of the clips the component's tests record.
      const double seconds = Zel::Bench::BuildStore("sqlite:" + path + "?create", samples, 1,
                                                    sampleBytes, keyInterval, 176, 144);
      Check(ZelServer_Open(("sqlite:" + path).c_str(), &server), "ZelServer_Open");
      std::fprintf(stderr, "Recorded %lld samples of %u bytes in %.1f s\n",
                   static_cast<long long>(samples), sampleBytes, seconds);
    });
  }
};

// A store described by the settings under `prefix` ("forward" or "locate").
void Describe(Store& store, const std::string& prefix) {
  store.path = (Folder().path() / (prefix + ".db")).string();
  store.samples = Settings().Get(prefix + ".samples");
  store.sampleBytes = static_cast<uint32_t>(Settings().Get(prefix + ".sampleBytes"));
  store.keyInterval = Settings().Get(prefix + ".keyFrameInterval");
}

Store& ForwardStore() {
  static Store store;
  static std::once_flag described;
  std::call_once(described, [] { Describe(store, "forward"); });
  return store;
}

Store& LocateStore() {
  static Store store;
  static std::once_flag described;
  std::call_once(described, [] { Describe(store, "locate"); });
  return store;
}

// The component's settings, as a registry file of its own.
void WriteComponentSettings() {
  const std::filesystem::path file = Folder().path() / "settings.reg";
  std::ofstream out(file);
  char line[128];
  out << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik\\Zel\\ZelTCServer]\n";
  std::snprintf(line, sizeof line, "\"NumRecords\"=dword:%08llx\n",
                static_cast<unsigned long long>(Settings().Get("component.NumRecords")));
  out << line;
  std::snprintf(
      line, sizeof line, "\"tSQlMinTransferTimeout\"=dword:%08llx\n",
      static_cast<unsigned long long>(Settings().Get("component.tSQlMinTransferTimeout")));
  out << line;
  out.close();
  ::setenv("ZEL_REGISTRY_FILE", file.c_str(), 1);
  // The component's progress marks go to standard output: not into the figures.
  ::setenv("ZEL_DEBUG_OUTPUT", "none", 1);
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The position text of the sample at or before `time`: UTC(Samples.Time)<="YYYY/MM/DD ...".
std::u16string AtOrBefore(uint64_t time) {
  const time_t seconds = static_cast<time_t>(time / 1000 - 11644473600ull);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "UTC(Samples.Time)<=\"%04d/%02d/%02d %02d:%02d:%02d,%03u\"",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, static_cast<unsigned>(time % 1000));
  return Wide(text);
}

// --- the client ------------------------------------------------------------------------------

// A client that takes every picture at once: it reads the payload's last byte and the sample id,
// reports its buffer as drained every 16 pictures, and tells the waiting thread when the
// pictures it waits for have come or a status has arrived.
class CountingClient final : public Zel::Testing::CountedCallback {
 public:
  HRESULT OnFrame(int64_t, const SampleHeader*, const PictureInfo*, const uint8_t* payload,
                  uint32_t payloadLength, const Zel::DeliveryInfo* info) override {
    checksum_ += (payloadLength > 0 ? payload[payloadLength - 1] : 0) +
                 static_cast<uint64_t>(info->sampleId);
    const uint64_t count = ++frames_;
    if (count % 16 == 0 && streamer_ != nullptr) streamer_->SetBufferLevel(0, 0, 0);
    if (count >= target_.load()) {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    }
    return S_OK;
  }
  HRESULT OnStatus(uint32_t status) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    changed_.notify_all();
    return S_OK;
  }

  void Attach(Zel::IZelMediaStreamer* streamer) { streamer_ = streamer; }
  // Waits for `count` pictures in all; false after a minute.
  bool WaitForFrames(uint64_t count) {
    target_.store(count);
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return frames_.load() >= count; });
  }
  // Waits for a status after the first `seen`; returns it, or -1 after a minute.
  int WaitForStatusAfter(std::size_t seen) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(1),
                           [&] { return statuses_.size() > seen; })) {
      return -1;
    }
    return static_cast<int>(statuses_[seen]);
  }
  std::size_t StatusCount() {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }
  uint64_t frames() const { return frames_.load(); }
  uint64_t checksum() const { return checksum_.load(); }

 private:
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> target_{~uint64_t{0}};
  std::atomic<uint64_t> checksum_{0};
  Zel::IZelMediaStreamer* streamer_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> statuses_;
};

// A streamer of the store's channel with `client` registered; released with the object.
class Streamer {
 public:
  Streamer(const Store& store, CountingClient& client) {
    if (CreateZelMediaStreamerObject(&streamer_, store.server, kChannel) != S_OK) {
      throw std::runtime_error("CreateZelMediaStreamerObject failed");
    }
    streamer_->SetCallback(&client);
    client.Attach(streamer_);
  }
  ~Streamer() { streamer_->Release(); }
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;
  Zel::IZelMediaStreamer* operator->() const { return streamer_; }

 private:
  Zel::IZelMediaStreamer* streamer_ = nullptr;
};

// One playback of the whole forward store (mode 2 from the first sample, or mode 3 from the
// last); seconds from the request to the last picture.
double PlayWholeStore(bool forward) {
  Store& store = ForwardStore();
  CountingClient client;
  double seconds = 0;
  {
    Streamer streamer(store, client);
    const std::u16string position = AtOrBefore(store.TimeOf(forward ? 0 : store.samples - 1));
    const auto start = Clock::now();
    streamer->SetPlayMode(forward ? 2 : 3, 1.0, position.c_str(), 0);
    if (!client.WaitForFrames(static_cast<uint64_t>(store.samples))) {
      throw std::runtime_error("playback did not deliver every picture");
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (client.frames() != static_cast<uint64_t>(store.samples)) {
    throw std::runtime_error("playback delivered more pictures than recorded");
  }
  benchmark::DoNotOptimize(client.checksum());
  return seconds;
}

// The plain loop of the recording store's benchmark: one select over the same rows in the same
// order, each row's SampleId read and its sample copied out of SQLite; seconds for all rows.
double PlainSqliteLoop() {
  Store& store = ForwardStore();
  Zel::Bench::PlainChannelRows plain(store.path, kChannel);
  std::vector<uint8_t> buffer(store.sampleBytes);
  uint64_t checksum = 0;
  int64_t rows = 0;
  const auto start = Clock::now();
  while (plain.Next()) {
    plain.CopyInto(buffer, &checksum);
    ++rows;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  benchmark::DoNotOptimize(checksum);
  if (rows != store.samples) throw std::runtime_error("the plain loop did not read every row");
  return seconds;
}

// The recording store's own fetch loop, as playback drives it but without the component: the
// same channel query, batches of NumRecords fetched onward from the batch bookmark on two
// packets taking turns (the next fetch runs while a batch is read), each sample read as a
// referenced block and given back; seconds for all rows.
double LibraryLoop() {
  Store& store = ForwardStore();
  const auto numRecords = static_cast<uint32_t>(Settings().Get("component.NumRecords"));
  uint64_t dataSet = 0;
  uint64_t packets[2] = {0, 0};
  Check(ZelServer_CreateDataSet(store.server, &dataSet), "ZelServer_CreateDataSet");
  Check(ZelDataSet_OpenSqlW(dataSet,
                            u"select * from Samples with Samples.ChannelID=1 and "
                            u"Samples.Mediaclass=0",
                            0),
        "ZelDataSet_OpenSqlW");
  FieldDescriptor data{};
  Check(ZelDataSet_FindField(dataSet, &data, u"Samples", u"SampleData", 0), "FindField");
  for (uint64_t& packet : packets) {
    Check(ZelServer_CreateDataPacket(store.server, &packet), "ZelServer_CreateDataPacket");
  }
  const FetchRequest request{32, numRecords, 0, {0, 0, 0}, 0, 1};
  std::vector<uint8_t> bookmark;
  auto keep = [](void* target, const void* bytes, uint32_t length) {
    auto* into = static_cast<std::vector<uint8_t>*>(target);
    into->assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
  };
  uint64_t checksum = 0;
  int64_t rows = 0;
  int current = 0;
  const auto start = Clock::now();
  HANDLE wait = nullptr;
  Check(ZelDataPacket_FetchA(packets[current], dataSet, &wait, nullptr, 0, &request, 0, nullptr),
        "ZelDataPacket_FetchA");
  while (true) {
    ZelAcceptResult result{};
    uint8_t accepted = 0;
    Check(ZelDataPacket_Accept(packets[current], &result, &accepted, 0xFFFFFFFF), "Accept");
    if (result.count == 0) break;
    Check(ZelDataPacket_Bookmark(packets[current], kZelBatchBookmark, keep, &bookmark), "Bookmark");
    Check(ZelDataPacket_FetchA(packets[1 - current], dataSet, &wait, nullptr, 0, &request,
                               static_cast<uint32_t>(bookmark.size()), bookmark.data()),
          "ZelDataPacket_FetchA");
    for (uint32_t i = 0; i < result.count; ++i) {
      ZelBlob blob{};
      uint8_t present = 0;
      Check(ZelDataPacket_AsBlob(packets[current], i, data.columnNumber, 1, &blob, &present),
            "AsBlob");
      checksum += blob.data[blob.length - 1];
      ZelDBI_ReleaseReference(blob.data);
      ++rows;
    }
    current = 1 - current;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (uint64_t packet : packets) ZelDataPacket_Destroy(packet);
  ZelDataSet_Destroy(dataSet);
  benchmark::DoNotOptimize(checksum);
  if (rows != store.samples) throw std::runtime_error("the library loop did not read every row");
  return seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- benchmarks ------------------------------------------------------------------------------

// Forward play against the plain loop, in alternating turns so that a change in the machine's
// load hits both alike: rows/s of each side's best turn, their ratio and the median of the
// per-turn ratios; and, for the split of the cost, the recording store's own fetch loop.
void BM_ForwardSideBySide(benchmark::State& state) {
  Store& store = ForwardStore();
  store.Build();
  // One untimed pass each, so that both start from a warm page cache.
  PlainSqliteLoop();
  PlayWholeStore(true);
  LibraryLoop();
  std::vector<double> ratios;
  std::vector<double> libraryRatios;
  double bestOurs = 1e30;
  double bestPlain = 1e30;
  double bestLibrary = 1e30;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    const double ours = PlayWholeStore(true);
    const double plain = PlainSqliteLoop();
    const double library = LibraryLoop();
    bestOurs = std::min(bestOurs, ours);
    bestPlain = std::min(bestPlain, plain);
    bestLibrary = std::min(bestLibrary, library);
    ratios.push_back(plain / ours);
    libraryRatios.push_back(library / ours);
    state.SetIterationTime(ours + plain + library);
  }
  const double rows = static_cast<double>(store.samples);
  state.counters["ours rows/s"] = rows / bestOurs;
  state.counters["plain rows/s"] = rows / bestPlain;
  state.counters["store loop rows/s"] = rows / bestLibrary;
  state.counters["best ratio"] = bestPlain / bestOurs;
  state.counters["median ratio"] = Median(ratios);
  state.counters["vs store loop"] = Median(libraryRatios);
}

// Backward play against forward play, alternating: cost per delivered picture.
void BM_BackwardAgainstForward(benchmark::State& state) {
  Store& store = ForwardStore();
  store.Build();
  std::vector<double> ratios;
  double bestForward = 1e30;
  double bestBackward = 1e30;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    const double backward = PlayWholeStore(false);
    const double forward = PlayWholeStore(true);
    bestForward = std::min(bestForward, forward);
    bestBackward = std::min(bestBackward, backward);
    ratios.push_back(backward / forward);
    state.SetIterationTime(forward + backward);
  }
  const double rows = static_cast<double>(store.samples);
  state.counters["forward us/picture"] = bestForward / rows * 1e6;
  state.counters["backward us/picture"] = bestBackward / rows * 1e6;
  state.counters["best cost ratio"] = bestBackward / bestForward;
  state.counters["median cost ratio"] = Median(ratios);
}

// The picture at a random time on the large store: mode 9 with a position text, from the
// request to the status that follows the picture (its key frame and the pictures up to it come
// first, all passed through). With `keyFrames`, the times are those of key frames, so that no
// back-link range is fetched.
void PictureAtRandomTime(benchmark::State& state, bool keyFrames) {
  Store& store = LocateStore();
  store.Build();
  const int64_t requests = Settings().Get("locate.requests");
  std::mt19937_64 random(20240307);
  std::uniform_int_distribution<int64_t> index(0, store.samples - 1);
  auto nextTime = [&] {
    int64_t at = index(random);
    if (keyFrames) at -= at % store.keyInterval;
    return store.TimeOf(at);
  };
  CountingClient client;
  Streamer streamer(store, client);
  // The first request opens the data set: not timed.
  streamer->SetPlayMode(9, 1.0, AtOrBefore(nextTime()).c_str(), 0);
  if (client.WaitForStatusAfter(0) < 0 || client.WaitForStatusAfter(1) < 0) {
    throw std::runtime_error("no picture");
  }
  std::vector<double> latencies;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    for (int64_t i = 0; i < requests; ++i) {
      const std::size_t seen = client.StatusCount();
      const std::u16string position = AtOrBefore(nextTime());
      const auto start = Clock::now();
      streamer->SetPlayMode(9, 1.0, position.c_str(), 0);
      const int status = client.WaitForStatusAfter(seen);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (status != 1 && status != 2) throw std::runtime_error("the request was not served");
      latencies.push_back(seconds);
      // Its Paused, so that the next request starts from a paused streamer.
      client.WaitForStatusAfter(seen + 1);
    }
    state.SetIterationTime(std::accumulate(latencies.begin(), latencies.end(), 0.0));
  }
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  state.counters["median ms"] = Median(latencies) * 1e3;
  state.counters["p90 ms"] = sorted[sorted.size() * 9 / 10] * 1e3;
  state.counters["max ms"] = sorted.back() * 1e3;
  state.counters["requests"] = static_cast<double>(latencies.size());
}

void BM_PictureAtRandomTime(benchmark::State& state) { PictureAtRandomTime(state, false); }
void BM_KeyFrameAtRandomTime(benchmark::State& state) { PictureAtRandomTime(state, true); }

BENCHMARK(BM_ForwardSideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BackwardAgainstForward)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PictureAtRandomTime)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KeyFrameAtRandomTime)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  Settings().Print(stderr);
  WriteComponentSettings();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Standard output carries the component's progress marks: the figures go to standard error.
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (Store* store : {&ForwardStore(), &LocateStore()}) {
    if (store->server != 0) ZelServer_Destroy(store->server);
  }
  return 0;
}
