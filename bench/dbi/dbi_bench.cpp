// Benchmark of the recording store: forward fetch of recorded samples through libZelDBI (as the
// component plays: batches from the batch bookmark, two packets taking turns, each sample read as
// a referenced block) against a plain SQLite read loop over the same rows in the same run; and
// positioning on the first key frame at or after a time on a store of a million samples.
// The stores are made through the library's recorder in a temporary folder removed at exit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/support/bench_settings.h"
#include "bench/support/plain_channel_rows.h"
#include "bench/support/store_bench.h"
#include "outside/sample_records.h"
#include "outside/zel_dbi.h"

namespace {

// --- settings --------------------------------------------------------------------------------

using Zel::Bench::BenchSettings;

// --- stores ----------------------------------------------------------------------------------

using Zel::Bench::BuildStore;
using Zel::Bench::Check;
using Zel::Bench::ForwardPass;
using Zel::Bench::kFirstTime;
using Zel::Bench::LibraryReader;
using Zel::Bench::PlainChannelRows;
using Zel::Bench::ReportLatencies;
using Zel::Bench::ReportRows;
using Zel::Bench::TempFolder;

// Records the SQLite store at `path` and says how long it took and how large it became.
void BuildSqliteStore(const std::string& path, int64_t samples, int64_t channels,
                      uint32_t sampleBytes, int64_t keyInterval) {
  const double seconds =
      BuildStore("sqlite:" + path + "?create", samples, channels, sampleBytes, keyInterval);
  std::printf("Recorded %lld samples of %u bytes in %.1f s (%.0f samples/s); store %.0f MB\n",
              static_cast<long long>(samples), sampleBytes, seconds,
              static_cast<double>(samples) / seconds,
              static_cast<double>(std::filesystem::file_size(path)) / 1e6);
  std::fflush(stdout);
}

// --- forward fetch ---------------------------------------------------------------------------

struct ForwardContext {
  std::string path;
  int64_t samples = 0;
  uint32_t sampleBytes = 0;
  uint32_t batchRecords = 0;
  uint32_t minTransferTimeout = 0;
  int64_t keyInterval = 0;
  std::once_flag built;
  // A player keeps its data set and packets, the plain loop its connection: both live for all
  // repetitions and are warmed by one pass first.
  std::unique_ptr<LibraryReader> reader;
  std::unique_ptr<PlainChannelRows> plain;

  void Build() {
    std::call_once(built, [this] { BuildSqliteStore(path, samples, 1, sampleBytes, keyInterval); });
  }
  void Close() {
    reader.reset();
    plain.reset();
  }
};

void LibraryForward(benchmark::State& state, ForwardContext* context, bool doubleBuffered) {
  context->Build();
  std::unique_ptr<LibraryReader>& reader = context->reader;
  const FetchRequest request{32,        context->batchRecords,       0,
                             {0, 0, 0}, context->minTransferTimeout, 1};
  uint64_t checksum = 0;
  if (!reader) {
    reader = std::make_unique<LibraryReader>(context->path, 1);
    ForwardPass(*reader, request, true, &checksum);
  }
  int64_t rows = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    rows += ForwardPass(*reader, request, doubleBuffered, &checksum);
  }
  benchmark::DoNotOptimize(checksum);
  ReportRows(state, rows, context->samples, context->sampleBytes, "the library");
}

// The plain loop: one select over the same rows in the same order, each row's SampleId read and
// its sample copied out of SQLite (or, `copy` false, only its address and length taken).
// One pass of the plain loop; returns the rows read.
int64_t PlainPass(PlainChannelRows& plain, bool copy, std::vector<uint8_t>& buffer,
                  uint64_t* checksum) {
  int64_t rows = 0;
  while (plain.Next()) {
    if (copy) {
      plain.CopyInto(buffer, checksum);
    } else {
      *checksum += reinterpret_cast<uintptr_t>(plain.sample()) + plain.sampleLength() +
                   static_cast<uint64_t>(plain.sampleId());
    }
    ++rows;
  }
  return rows;
}

// The plain loop: one select over the same rows in the same order, each row's SampleId read and
// its sample copied out of SQLite (or, `copy` false, only its address and length taken).
void PlainForward(benchmark::State& state, ForwardContext* context, bool copy) {
  context->Build();
  std::unique_ptr<PlainChannelRows>& plain = context->plain;
  std::vector<uint8_t> buffer(context->sampleBytes);
  uint64_t checksum = 0;
  if (!plain) {
    try {
      plain = std::make_unique<PlainChannelRows>(context->path, 1);
    } catch (const std::exception&) {
      state.SkipWithError("cannot open the store");
      return;
    }
    PlainPass(*plain, true, buffer, &checksum);
  }
  int64_t rows = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    rows += PlainPass(*plain, copy, buffer, &checksum);
  }
  benchmark::DoNotOptimize(checksum);
  ReportRows(state, rows, context->samples, context->sampleBytes, "the plain loop");
}

// --- positioning -----------------------------------------------------------------------------

struct PositioningContext {
  std::string path;
  int64_t samples = 0;
  int64_t channels = 0;
  uint32_t sampleBytes = 0;
  int64_t keyInterval = 0;
  std::once_flag built;
  void Build() {
    std::call_once(built,
                   [this] { BuildSqliteStore(path, samples, channels, sampleBytes, keyInterval); });
  }
  // The span of times of one channel.
  uint64_t LastTime() const { return Zel::Bench::LastTimeOfChannels(samples, channels); }
};

// The first key frame at or after a random time, as the component positions: kind 2 with the
// key-frame filter and a time condition, one record, its SampleId read.
void LibraryPositioning(benchmark::State& state, PositioningContext* context) {
  context->Build();
  const int64_t channel = 2;
  LibraryReader reader(context->path, channel);
  const FetchRequest request{32, 1, 0, {0, 0, 0}, 0, 1};
  std::mt19937_64 random(42);
  std::uniform_int_distribution<uint64_t> times(kFirstTime, context->LastTime());
  std::vector<double> latencies;
  const std::vector<uint8_t> none;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    const std::string condition = Zel::Bench::KeyFrameAtOrAfter(times(random));
    const auto start = std::chrono::steady_clock::now();
    reader.Fetch(reader.packets[0], condition.c_str(), 2, request, none);
    const ZelAcceptResult result = reader.Accept(reader.packets[0]);
    if (result.count == 1) {
      int64_t id = 0;
      uint8_t present = 0;
      Check(ZelDataPacket_AsInt64(reader.packets[0], 0, reader.sampleId, &id, &present), "AsInt64");
      benchmark::DoNotOptimize(id);
    }
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  ReportLatencies(state, latencies, "lookups");
}

// The same lookup as one prepared SQLite query, for reference.
void PlainPositioning(benchmark::State& state, PositioningContext* context) {
  context->Build();
  sqlite3* db = nullptr;
  sqlite3_open_v2(context->path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT SampleId, SampleData FROM Samples WHERE ChannelID = 2 AND Mediaclass = 0"
      " AND DifferentialType = 0 AND Time >= ?1 ORDER BY Time, SampleId LIMIT 1",
      -1, &statement, nullptr);
  std::mt19937_64 random(42);
  std::uniform_int_distribution<uint64_t> times(kFirstTime, context->LastTime());
  std::vector<double> latencies;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the timed loop
    const auto start = std::chrono::steady_clock::now();
    sqlite3_bind_int64(statement, 1, static_cast<int64_t>(times(random)));
    if (sqlite3_step(statement) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
      benchmark::DoNotOptimize(sqlite3_column_blob(statement, 1));
    }
    sqlite3_reset(statement);
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  ReportLatencies(state, latencies, "lookups");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    const char* settingsPath = std::getenv("ZEL_DBI_BENCH_SETTINGS");
    const BenchSettings settings(settingsPath != nullptr ? settingsPath : ZEL_DBI_BENCH_SETTINGS);
    settings.Print(stdout);
    TempFolder folder("zel_dbi_bench");
    std::printf("Stores in %s (removed at exit)\n", folder.path().c_str());

    ForwardContext forward;
    forward.path = (folder.path() / "forward.db").string();
    forward.samples = settings.Get("forward.samples");
    forward.sampleBytes = static_cast<uint32_t>(settings.Get("forward.sampleBytes"));
    forward.batchRecords = static_cast<uint32_t>(settings.Get("forward.batchRecords"));
    forward.minTransferTimeout =
        static_cast<uint32_t>(settings.Get("forward.tSQlMinTransferTimeout"));
    forward.keyInterval = settings.Get("forward.keyFrameInterval");

    PositioningContext positioning;
    positioning.path = (folder.path() / "positioning.db").string();
    positioning.samples = settings.Get("positioning.samples");
    positioning.channels = settings.Get("positioning.channels");
    positioning.sampleBytes = static_cast<uint32_t>(settings.Get("positioning.sampleBytes"));
    positioning.keyInterval = settings.Get("positioning.keyFrameInterval");
    std::fflush(stdout);

    benchmark::RegisterBenchmark("BM_LibraryForward", LibraryForward, &forward, true)
        ->Iterations(1)
        ->Repetitions(9)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PlainSqliteForward", PlainForward, &forward, true)
        ->Iterations(1)
        ->Repetitions(9)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_LibraryForwardOnePacket", LibraryForward, &forward, false)
        ->Iterations(1)
        ->Repetitions(9)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PlainSqliteForwardNoCopy", PlainForward, &forward, false)
        ->Iterations(1)
        ->Repetitions(9)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_LibraryPositioning", LibraryPositioning, &positioning)
        ->Repetitions(5)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_PlainSqlitePositioning", PlainPositioning, &positioning)
        ->Repetitions(5)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    forward.Close();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "dbi_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
