// Benchmark of the recording store's two backends side by side in one run: forward fetch of a
// recorded channel through libZelDBI (as the component plays: batches from the batch bookmark,
// two packets taking turns, each sample read as a referenced block), positioning on the first
// key frame at or after a time, and live latency from ZelRecorder_Write in another process to
// ZelLiveStream_GetData in this one. The same stores are made in an SQLite file of a temporary
// folder and in a schema of its own on the PostgreSQL server; both are removed at exit.
//
// The PostgreSQL server: ZEL_BENCH_POSTGRES, else ZEL_TEST_POSTGRES (a libpq URI whose role may
// create schemas; scripts/postgres-start makes one). Run as `pg_bench --writer STORE COUNT
// INTERVAL_MS` it is the writer process of the live measurement.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_settings.h"
#include "bench/support/store_bench.h"
#include "outside/sample_records.h"
#include "outside/zel_dbi.h"
#include "platform/code_page.h"
#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

// --- settings --------------------------------------------------------------------------------

using Zel::Bench::BenchSettings;

// --- stores ----------------------------------------------------------------------------------

using Zel::Bench::BenchSample;
using Zel::Bench::Check;
using Zel::Bench::ForwardPass;
using Zel::Bench::kFirstTime;
using Zel::Bench::LibraryReader;
using Zel::Bench::ReportLatencies;
using Zel::Bench::ReportRows;

int System(const std::string& command) {
  const int status = std::system(command.c_str());
  return status < 0 ? status : (status >> 8) & 0xFF;
}

std::string Quoted(const std::string& word) { return "'" + word + "'"; }

std::string WithParameter(const std::string& uri, const std::string& parameter) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + parameter;
}

// A temporary folder for the SQLite stores and a schema per PostgreSQL store on the server,
// all removed at exit.
class BenchStores {
 public:
  explicit BenchStores(std::string serverUri) : serverUri_(std::move(serverUri)) {
    std::random_device random;
    tag_ = std::to_string(random());
    folder_ = std::filesystem::temp_directory_path() / ("zel_pg_bench_" + tag_);
    std::filesystem::create_directories(folder_);
  }
  ~BenchStores() {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
    for (const std::string& schema : schemas_) Psql("DROP SCHEMA " + schema + " CASCADE");
  }
  BenchStores(const BenchStores&) = delete;
  BenchStores& operator=(const BenchStores&) = delete;

  std::string Sqlite(const std::string& name) const {
    return "sqlite:" + (folder_ / (name + ".db")).string();
  }
  // The store `name` on the PostgreSQL server: a schema of its own (the table is always
  // Samples), with `serverOptions` for its sessions ("-cname=value", URI-encoded).
  std::string Postgres(const std::string& name, const std::string& serverOptions = "") {
    const std::string schema = "zel_bench_" + tag_ + "_" + name;
    if (schemas_.insert(schema).second && Psql("CREATE SCHEMA " + schema) != 0) {
      throw std::runtime_error("cannot make the schema " + schema + " on " + serverUri_);
    }
    std::string options = "-csearch_path%3D" + schema;
    if (!serverOptions.empty()) options += "%20" + serverOptions;
    return WithParameter(serverUri_, "options=" + options);
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  int Psql(const std::string& sql) const {
    return System("psql -X -q " + Quoted(serverUri_) + " -c " + Quoted(sql) + " 2>/dev/null");
  }

  std::string serverUri_;
  std::string tag_;
  std::filesystem::path folder_;
  std::set<std::string> schemas_;
};

std::string WithCreate(const std::string& text) {
  return text.rfind("sqlite:", 0) == 0 ? text + "?create" : WithParameter(text, "create");
}

// Records the store of `text` (made when missing) and says how long it took.
void BuildStore(const std::string& text, int64_t samples, int64_t channels, uint32_t sampleBytes,
                int64_t keyInterval) {
  const double seconds =
      Zel::Bench::BuildStore(WithCreate(text), samples, channels, sampleBytes, keyInterval);
  std::printf("Recorded %lld samples of %u bytes into %s in %.1f s (%.0f samples/s)\n",
              static_cast<long long>(samples), sampleBytes,
              text.rfind("sqlite:", 0) == 0 ? "SQLite" : "PostgreSQL", seconds,
              static_cast<double>(samples) / seconds);
  std::fflush(stdout);
}

// --- forward fetch ---------------------------------------------------------------------------

struct ForwardContext {
  std::string text;  // the store's connection text
  int64_t samples = 0;
  uint32_t sampleBytes = 0;
  uint32_t batchRecords = 0;
  int64_t keyInterval = 0;
  std::once_flag built;
  std::unique_ptr<LibraryReader> reader;  // kept for all repetitions, warmed by one pass

  void Build(const std::string& buildText) {
    std::call_once(built, [&] { BuildStore(buildText, samples, 1, sampleBytes, keyInterval); });
  }
};

void Forward(benchmark::State& state, ForwardContext* context, const std::string& buildText) {
  context->Build(buildText);
  const FetchRequest request{32, context->batchRecords, 0, {0, 0, 0}, 0, 1};
  uint64_t checksum = 0;
  if (!context->reader) {
    context->reader = std::make_unique<LibraryReader>(context->text, 1);
    ForwardPass(*context->reader, request, true, &checksum);
  }
  int64_t rows = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    rows += ForwardPass(*context->reader, request, true, &checksum);
  }
  benchmark::DoNotOptimize(checksum);
  ReportRows(state, rows, context->samples, context->sampleBytes, "the library");
}

// --- positioning -----------------------------------------------------------------------------

struct PositioningContext {
  std::string text;
  int64_t samples = 0;
  int64_t channels = 0;
  uint32_t sampleBytes = 0;
  int64_t keyInterval = 0;
  std::once_flag built;
  void Build(const std::string& buildText) {
    std::call_once(built,
                   [&] { BuildStore(buildText, samples, channels, sampleBytes, keyInterval); });
  }
  uint64_t LastTime() const { return Zel::Bench::LastTimeOfChannels(samples, channels); }
};

// The first key frame at or after a random time, as the component positions: kind 2 with the
// key-frame filter and a time condition, one record, its SampleId and sample read.
void Positioning(benchmark::State& state, PositioningContext* context,
                 const std::string& buildText) {
  context->Build(buildText);
  LibraryReader reader(context->text, 2);
  const FetchRequest request{32, 1, 0, {0, 0, 0}, 0, 1};
  std::mt19937_64 random(42);
  std::uniform_int_distribution<uint64_t> times(kFirstTime, context->LastTime());
  std::vector<double> latencies;
  const std::vector<uint8_t> none;
  uint64_t checksum = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    const std::string condition = Zel::Bench::KeyFrameAtOrAfter(times(random));
    const auto start = Clock::now();
    reader.Fetch(reader.packets[0], condition.c_str(), 2, request, none);
    const ZelAcceptResult result = reader.Accept(reader.packets[0]);
    if (result.count == 1) checksum += reader.HandOn(reader.packets[0], 0);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  benchmark::DoNotOptimize(checksum);
  ReportLatencies(state, latencies, "measured");
}

// --- live latency across processes -----------------------------------------------------------

struct LiveContext {
  std::string text;
  std::string self;  // this program, run again as the writer
  int64_t samples = 0;
  int64_t intervalMs = 0;
  int64_t channel = 0;
};

// The writer process: writes COUNT samples of the live channel, INTERVAL_MS apart, each carrying
// the moment just before its write (the monotonic clock, which all processes share) in its
// payload.
int RunWriter(const std::string& text, int64_t count, int64_t intervalMs, int64_t channel) {
  try {
    uint64_t server = 0;
    uint64_t recorder = 0;
    Check(ZelServer_Open(text.c_str(), &server), "ZelServer_Open");
    Check(ZelRecorder_Create(server, channel, &recorder), "ZelRecorder_Create");
    std::vector<uint8_t> sample = BenchSample(0, 0, 1024, 0x5A);
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t time = kFirstTime + static_cast<uint64_t>(i) * 40;
      std::memcpy(sample.data() + kSampleHeaderSize, &time, sizeof time);
      sample[kSampleHeaderSize + offsetof(PictureInfo, differentialType)] = i % 25 == 0 ? 0 : 1;
      const int64_t now = Clock::now().time_since_epoch().count();
      std::memcpy(sample.data() + 64, &now, sizeof now);
      int64_t id = 0;
      Check(ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id),
            "ZelRecorder_Write");
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
    ZelRecorder_Destroy(recorder);
    ZelServer_Destroy(server);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pg_bench writer: %s\n", failure.what());
    return 1;
  }
}

void LiveAcrossProcesses(benchmark::State& state, LiveContext* context) {
  uint64_t server = 0;
  Check(ZelServer_Open(WithCreate(context->text).c_str(), &server), "ZelServer_Open");
  HANDLE data = nullptr;
  const uint64_t stream = Zel::Bench::StartLiveStream(server, context->channel, &data);
  std::vector<double> latencies;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    int status = -1;
    std::thread writer([&] {
      status = System(Quoted(context->self) + " --writer " + Quoted(context->text) + " " +
                      std::to_string(context->samples) + " " + std::to_string(context->intervalMs) +
                      " " + std::to_string(context->channel));
    });
    int64_t received = 0;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(context->samples * context->intervalMs + 30000);
    while (received < context->samples && Clock::now() < deadline) {
      LiveDataRecord record;
      if (!Zel::Bench::TakeLivePicture(stream, data, &record)) continue;
      const int64_t now = Clock::now().time_since_epoch().count();
      int64_t written = 0;
      std::memcpy(&written, record.frame.payload, sizeof written);
      latencies.push_back(static_cast<double>(now - written) / 1e6);
      ++received;
      Check(ZelLiveStream_DoneData(stream, &record, 1, 0, 0), "ZelLiveStream_DoneData");
    }
    writer.join();
    if (status != 0 || received != context->samples) {
      state.SkipWithError("the writer failed or not every sample arrived");
    }
  }
  ZelLiveStream_Destroy(stream);
  ZelServer_Destroy(server);
  ReportLatencies(state, latencies, "measured");
}

// --- retention: the plain delete ------------------------------------------------------------

struct PruneContext {
  std::string text;
  int64_t samples = 0;
  int64_t channels = 0;
  uint32_t sampleBytes = 0;
  int64_t keyInterval = 0;
  uint32_t groupsPerTransaction = 0;
};

// Deletes the older half of every channel by age, in transactions of groupsPerTransaction
// groups, while a recorder writes a picture every 40 ms on a channel of its own; reports the
// rows deleted per second, the time per transaction and the slowest write meanwhile.
void Prune(benchmark::State& state, PruneContext* context, const std::string& buildText) {
  BuildStore(buildText, context->samples, context->channels, context->sampleBytes,
             context->keyInterval);
  uint64_t server = 0;
  Check(ZelServer_Open(context->text.c_str(), &server), "ZelServer_Open");
  uint64_t recorder = 0;
  Check(ZelRecorder_Create(server, context->channels + 1, &recorder), "ZelRecorder_Create");
  std::vector<double> writes;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    std::atomic<bool> done{false};
    std::thread writer([&] {
      std::vector<uint8_t> sample = BenchSample(0, 0, context->sampleBytes, 0x33);
      for (uint64_t i = 0; !done; ++i) {
        const uint64_t time = kFirstTime + (1ULL << 32) + i * 40;
        std::memcpy(sample.data() + kSampleHeaderSize, &time, sizeof time);
        sample[kSampleHeaderSize + offsetof(PictureInfo, differentialType)] = i % 25 == 0 ? 0 : 1;
        int64_t id = 0;
        const auto start = Clock::now();
        Check(ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id),
              "ZelRecorder_Write");
        writes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
    ZelPruneRequest request{};
    request.olderThan =
        kFirstTime + static_cast<uint64_t>(context->samples / context->channels) * 20;
    request.groupsPerTransaction = context->groupsPerTransaction;
    ZelPruneReport report{};
    const auto start = Clock::now();
    Check(ZelServer_Prune(server, &request, &report), "ZelServer_Prune");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    writer.join();
    state.SetIterationTime(seconds);
    state.counters["rows_per_second"] = static_cast<double>(report.samples) / seconds;
    state.counters["groups"] = static_cast<double>(report.keyFrames);
    state.counters["transactions"] = static_cast<double>(report.transactions);
    state.counters["ms_per_transaction"] =
        seconds * 1000 / static_cast<double>(std::max<uint64_t>(1, report.transactions));
  }
  ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(server);
  ReportLatencies(state, writes, "a concurrent write");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--writer") {
    return RunWriter(argv[2], std::stoll(argv[3]), std::stoll(argv[4]), std::stoll(argv[5]));
  }
  benchmark::Initialize(&argc, argv);
  try {
    const char* settingsPath = std::getenv("ZEL_PG_BENCH_SETTINGS");
    const BenchSettings settings(settingsPath != nullptr ? settingsPath : ZEL_PG_BENCH_SETTINGS);
    settings.Print(stdout);
    const char* benchUri = std::getenv("ZEL_BENCH_POSTGRES");
    const char* testUri = std::getenv("ZEL_TEST_POSTGRES");
    std::string serverUri = benchUri != nullptr ? benchUri : (testUri != nullptr ? testUri : "");
    if (serverUri.empty()) {
      throw std::runtime_error(
          "set ZEL_BENCH_POSTGRES (or ZEL_TEST_POSTGRES) to the PostgreSQL server's URI; "
          "scripts/postgres-start starts one");
    }
    BenchStores stores(serverUri);
    std::printf("SQLite stores in %s, PostgreSQL stores in schemas of %s (removed at exit)\n",
                stores.folder().c_str(), serverUri.c_str());
    // Stores are built with the commits of the build's own connections left unsynchronized, so
    // that building does not take as long as the disk's flushes; reading and the live writer use
    // the server's own settings.
    const std::string buildOptions = settings.Text("postgres.buildOptions");

    ForwardContext sqliteForward;
    ForwardContext postgresForward;
    for (ForwardContext* context : {&sqliteForward, &postgresForward}) {
      context->samples = settings.Get("forward.samples");
      context->sampleBytes = static_cast<uint32_t>(settings.Get("forward.sampleBytes"));
      context->batchRecords = static_cast<uint32_t>(settings.Get("forward.batchRecords"));
      context->keyInterval = settings.Get("forward.keyFrameInterval");
    }
    sqliteForward.text = stores.Sqlite("forward");
    postgresForward.text = stores.Postgres("forward");
    const std::string postgresForwardBuild = stores.Postgres("forward", buildOptions);

    PositioningContext sqlitePositioning;
    PositioningContext postgresPositioning;
    for (PositioningContext* context : {&sqlitePositioning, &postgresPositioning}) {
      context->samples = settings.Get("positioning.samples");
      context->channels = settings.Get("positioning.channels");
      context->sampleBytes = static_cast<uint32_t>(settings.Get("positioning.sampleBytes"));
      context->keyInterval = settings.Get("positioning.keyFrameInterval");
    }
    sqlitePositioning.text = stores.Sqlite("positioning");
    postgresPositioning.text = stores.Postgres("positioning");
    const std::string postgresPositioningBuild = stores.Postgres("positioning", buildOptions);

    LiveContext sqliteLive;
    LiveContext postgresLive;
    LiveContext postgresLiveAsync;
    for (LiveContext* context : {&sqliteLive, &postgresLive, &postgresLiveAsync}) {
      context->self = std::filesystem::canonical("/proc/self/exe").string();
      context->samples = settings.Get("live.samples");
      context->intervalMs = settings.Get("live.intervalMs");
      context->channel = 9;
    }
    sqliteLive.text = stores.Sqlite("live");
    postgresLive.text = stores.Postgres("live");
    // The same with the writer's commits not waiting for the disk: the notification and fetch
    // alone.
    postgresLiveAsync.text = stores.Postgres("live_async", buildOptions);
    std::fflush(stdout);

    PruneContext sqlitePrune;
    PruneContext postgresPrune;
    for (PruneContext* context : {&sqlitePrune, &postgresPrune}) {
      context->samples = settings.Get("prune.samples");
      context->channels = settings.Get("prune.channels");
      context->sampleBytes = static_cast<uint32_t>(settings.Get("prune.sampleBytes"));
      context->keyInterval = settings.Get("prune.keyFrameInterval");
      context->groupsPerTransaction =
          static_cast<uint32_t>(settings.Get("prune.groupsPerTransaction"));
    }
    sqlitePrune.text = stores.Sqlite("prune");
    postgresPrune.text = stores.Postgres("prune");
    const std::string postgresPruneBuild = stores.Postgres("prune", buildOptions);

    const int forwardRepetitions = static_cast<int>(settings.Get("forward.repetitions"));
    benchmark::RegisterBenchmark("BM_SqliteForward", Forward, &sqliteForward, sqliteForward.text)
        ->Iterations(1)
        ->Repetitions(forwardRepetitions)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PostgresForward", Forward, &postgresForward,
                                 postgresForwardBuild)
        ->Iterations(1)
        ->Repetitions(forwardRepetitions)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_SqlitePositioning", Positioning, &sqlitePositioning,
                                 sqlitePositioning.text)
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PostgresPositioning", Positioning, &postgresPositioning,
                                 postgresPositioningBuild)
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_SqliteLiveAcrossProcesses", LiveAcrossProcesses, &sqliteLive)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PostgresLiveAcrossProcesses", LiveAcrossProcesses,
                                 &postgresLive)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PostgresLiveAcrossProcessesAsyncCommit", LiveAcrossProcesses,
                                 &postgresLiveAsync)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_SqlitePrune", Prune, &sqlitePrune, sqlitePrune.text)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark("BM_PostgresPrune", Prune, &postgresPrune, postgresPruneBuild)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sqliteForward.reader.reset();
    postgresForward.reader.reset();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pg_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
