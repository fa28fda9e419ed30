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
#include "outside/sample_records.h"
#include "outside/zel_dbi.h"

namespace {

// --- settings --------------------------------------------------------------------------------

using Zel::Bench::BenchSettings;

// --- stores ----------------------------------------------------------------------------------

constexpr uint64_t kFirstTime = 13259307967089ull;  // 2021-03-04 05:06:07.089 UTC

struct TempFolder {
  TempFolder() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() / ("zel_dbi_bench_" + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
  std::filesystem::path path;
};

std::vector<uint8_t> Sample(uint64_t time, uint8_t differentialType, uint32_t bytes, uint8_t fill) {
  std::vector<uint8_t> sample(bytes, fill);
  SampleHeader header{};
  header.headerKind = 0;
  header.codecType = 9;
  header.headerLength = 64;
  header.sampleLength = bytes;
  PictureInfo picture{};
  picture.timeStamp = time;
  picture.width = 1920;
  picture.height = 1080;
  picture.differentialType = differentialType;
  std::memcpy(sample.data(), &header, sizeof header);
  std::memcpy(sample.data() + sizeof header, &picture, sizeof picture);
  return sample;
}

void Check(uint8_t status, const char* what) {
  if (status) return;
  ZelDBIError error{};
  std::string text = what;
  if (ZelDBIGetLastError(&error)) text += std::string(" failed: ") + error.className;
  throw std::runtime_error(text);
}

// Records `samples` samples round-robin over `channels` channels (1..channels), 40 ms apart in
// each channel, a key frame every `keyInterval`; prints how long it took.
void BuildStore(const std::string& path, int64_t samples, int64_t channels, uint32_t sampleBytes,
                int64_t keyInterval) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t server = 0;
  Check(ZelServer_Open(("sqlite:" + path + "?create").c_str(), &server), "ZelServer_Open");
  std::vector<uint64_t> recorders(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) {
    Check(ZelRecorder_Create(server, c + 1, &recorders[static_cast<size_t>(c)]),
          "ZelRecorder_Create");
  }
  std::vector<uint8_t> key = Sample(0, 0, sampleBytes, 0x3C);
  std::vector<uint8_t> differential = Sample(0, 1, sampleBytes, 0xC3);
  for (int64_t i = 0; i < samples; ++i) {
    const int64_t channel = i % channels;
    const int64_t n = i / channels;
    std::vector<uint8_t>& sample = n % keyInterval == 0 ? key : differential;
    const uint64_t time = kFirstTime + static_cast<uint64_t>(n) * 40;
    std::memcpy(sample.data() + kSampleHeaderSize, &time, sizeof time);
    int64_t id = 0;
    Check(
        ZelRecorder_Write(recorders[static_cast<size_t>(channel)], sample.data(), sampleBytes, &id),
        "ZelRecorder_Write");
  }
  for (uint64_t recorder : recorders) ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(server);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("Recorded %lld samples of %u bytes in %.1f s (%.0f samples/s); store %.0f MB\n",
              static_cast<long long>(samples), sampleBytes, seconds, samples / seconds,
              std::filesystem::file_size(path) / 1e6);
  std::fflush(stdout);
}

// The quoted UTC text of a store time value, as the component writes it.
std::string SqlTimeText(uint64_t ms) {
  int64_t days = static_cast<int64_t>(ms / 86400000) - 134774;  // days since 1970-01-01
  const int64_t rest = static_cast<int64_t>(ms % 86400000);
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text, "\"%04lld/%02lld/%02lld %02lld:%02lld:%02lld,%03lld\"",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600000),
                static_cast<long long>(rest / 60000 % 60), static_cast<long long>(rest / 1000 % 60),
                static_cast<long long>(rest % 1000));
  return text;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void StoreBookmark(void* target, const void* bytes, uint32_t length) {
  auto* vector = static_cast<std::vector<uint8_t>*>(target);
  vector->assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
}

// The library's handles on one store: a server, the channel's data set, two packets.
struct LibraryReader {
  LibraryReader(const std::string& path, int64_t channel) {
    Check(ZelServer_Open(path.c_str(), &server), "ZelServer_Open");
    Check(ZelServer_CreateDataSet(server, &dataSet), "ZelServer_CreateDataSet");
    const std::string query =
        "select * from Samples with Samples.ChannelID=" + std::to_string(channel) +
        " and Samples.Mediaclass=0";
    Check(ZelDataSet_OpenSqlW(dataSet, Widen(query).c_str(), 0), "ZelDataSet_OpenSqlW");
    FieldDescriptor field{};
    Check(ZelDataSet_FindField(dataSet, &field, u"Samples", u"SampleData", 0), "FindField");
    sampleData = field.columnNumber;
    Check(ZelDataSet_FindField(dataSet, &field, u"Samples", u"SampleId", 0), "FindField");
    sampleId = field.columnNumber;
    Check(ZelServer_CreateDataPacket(server, &packets[0]), "ZelServer_CreateDataPacket");
    Check(ZelServer_CreateDataPacket(server, &packets[1]), "ZelServer_CreateDataPacket");
  }
  ~LibraryReader() {
    ZelDataPacket_Destroy(packets[0]);
    ZelDataPacket_Destroy(packets[1]);
    ZelDataSet_Destroy(dataSet);
    ZelServer_Destroy(server);
  }
  LibraryReader(const LibraryReader&) = delete;
  LibraryReader& operator=(const LibraryReader&) = delete;

  void Fetch(uint64_t packet, const char* condition, int32_t kind, const FetchRequest& request,
             const std::vector<uint8_t>& bookmark) {
    HANDLE wait = nullptr;
    Check(ZelDataPacket_FetchA(packet, dataSet, &wait, condition, kind, &request,
                               static_cast<uint32_t>(bookmark.size()),
                               bookmark.empty() ? nullptr : bookmark.data()),
          "ZelDataPacket_FetchA");
  }
  ZelAcceptResult Accept(uint64_t packet) {
    ZelAcceptResult result{};
    uint8_t accepted = 0;
    Check(ZelDataPacket_Accept(packet, &result, &accepted, 0xFFFFFFFF), "ZelDataPacket_Accept");
    return result;
  }

  uint64_t server = 0;
  uint64_t dataSet = 0;
  uint64_t packets[2] = {0, 0};
  uint32_t sampleData = 0;
  uint32_t sampleId = 0;
};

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
  sqlite3* plainDb = nullptr;
  sqlite3_stmt* plainStatement = nullptr;

  void Build() {
    std::call_once(built, [this] { BuildStore(path, samples, 1, sampleBytes, keyInterval); });
  }
  void Close() {
    reader.reset();
    sqlite3_finalize(plainStatement);
    sqlite3_close(plainDb);
    plainStatement = nullptr;
    plainDb = nullptr;
  }
};

// Hands on one record as the component does: the sample as a referenced block, its id.
uint64_t HandOn(LibraryReader& reader, uint64_t packet, uint32_t record) {
  ZelBlob block{};
  uint8_t present = 0;
  Check(ZelDataPacket_AsBlob(packet, record, reader.sampleData, 1, &block, &present), "AsBlob");
  int64_t id = 0;
  Check(ZelDataPacket_AsInt64(packet, record, reader.sampleId, &id, &present), "AsInt64");
  const uint64_t touched = block.data[block.length - 1] + static_cast<uint64_t>(id);
  Check(ZelDBI_ReleaseReference(block.data), "ZelDBI_ReleaseReference");
  return touched;
}

// One pass over the channel as the component plays forward; returns the rows handed on.
int64_t LibraryPass(LibraryReader& reader, const FetchRequest& request, bool doubleBuffered,
                    uint64_t* checksum) {
  int64_t rows = 0;
  std::vector<uint8_t> bookmark;
  int current = 0;
  reader.Fetch(reader.packets[current], nullptr, 0, request, bookmark);
  while (true) {
    const ZelAcceptResult result = reader.Accept(reader.packets[current]);
    if (result.count > 0) {
      Check(ZelDataPacket_Bookmark(reader.packets[current], kZelBatchBookmark, StoreBookmark,
                                   &bookmark),
            "ZelDataPacket_Bookmark");
    }
    const bool end = result.status == kZelAcceptEndOfData;
    // The next batch is fetched into the other packet while this one is handed on.
    if (!end && doubleBuffered) {
      reader.Fetch(reader.packets[1 - current], nullptr, 0, request, bookmark);
    }
    for (uint32_t i = 0; i < result.count; ++i) {
      *checksum += HandOn(reader, reader.packets[current], i);
    }
    rows += result.count;
    if (end) break;
    if (doubleBuffered) {
      current = 1 - current;
    } else {
      reader.Fetch(reader.packets[current], nullptr, 0, request, bookmark);
    }
  }
  return rows;
}

void LibraryForward(benchmark::State& state, ForwardContext* context, bool doubleBuffered) {
  context->Build();
  std::unique_ptr<LibraryReader>& reader = context->reader;
  const FetchRequest request{32,        context->batchRecords,       0,
                             {0, 0, 0}, context->minTransferTimeout, 1};
  uint64_t checksum = 0;
  if (!reader) {
    reader = std::make_unique<LibraryReader>(context->path, 1);
    LibraryPass(*reader, request, true, &checksum);
  }
  int64_t rows = 0;
  for (auto _ : state) rows += LibraryPass(*reader, request, doubleBuffered, &checksum);
  benchmark::DoNotOptimize(checksum);
  if (rows != context->samples * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("the library did not deliver every row");
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(rows * context->sampleBytes);
}

// The plain loop: one select over the same rows in the same order, each row's SampleId read and
// its sample copied out of SQLite (or, `copy` false, only its address and length taken).
// One pass of the plain loop; returns the rows read.
int64_t PlainPass(sqlite3_stmt* statement, bool copy, std::vector<uint8_t>& buffer,
                  uint64_t* checksum) {
  int64_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(statement, 0);
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 6));
    const size_t length = static_cast<size_t>(sqlite3_column_bytes(statement, 6));
    if (copy) {
      if (buffer.size() < length) buffer.resize(length);
      std::memcpy(buffer.data(), blob, length);
      *checksum += buffer[length - 1] + static_cast<uint64_t>(id);
    } else {
      *checksum += reinterpret_cast<uintptr_t>(blob) + length + static_cast<uint64_t>(id);
    }
    ++rows;
  }
  sqlite3_reset(statement);
  return rows;
}

// The plain loop: one select over the same rows in the same order, each row's SampleId read and
// its sample copied out of SQLite (or, `copy` false, only its address and length taken).
void PlainForward(benchmark::State& state, ForwardContext* context, bool copy) {
  context->Build();
  sqlite3*& db = context->plainDb;
  sqlite3_stmt*& statement = context->plainStatement;
  std::vector<uint8_t> buffer(context->sampleBytes);
  uint64_t checksum = 0;
  if (db == nullptr) {
    if (sqlite3_open_v2(context->path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      state.SkipWithError("cannot open the store");
      return;
    }
    // The same read settings as the library's read connections.
    sqlite3_exec(db, "PRAGMA mmap_size=2147418112; PRAGMA cache_size=-16384;", nullptr, nullptr,
                 nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT SampleId, ChannelID, Mediaclass, Time, DifferentialType, BackLink,"
                       " SampleData FROM Samples WHERE ChannelID = 1 AND Mediaclass = 0"
                       " ORDER BY Time, SampleId",
                       -1, &statement, nullptr);
    PlainPass(statement, true, buffer, &checksum);
  }
  int64_t rows = 0;
  for (auto _ : state) rows += PlainPass(statement, copy, buffer, &checksum);
  benchmark::DoNotOptimize(checksum);
  if (rows != context->samples * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("the plain loop did not read every row");
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(rows * context->sampleBytes);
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
                   [this] { BuildStore(path, samples, channels, sampleBytes, keyInterval); });
  }
  // The span of times of one channel.
  uint64_t LastTime() const {
    return kFirstTime + static_cast<uint64_t>(samples / channels - 1) * 40;
  }
};

// Per-lookup latencies into median and 90th percentile counters (milliseconds).
void ReportLatencies(benchmark::State& state, std::vector<double>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10];
  state.counters["lookups"] = static_cast<double>(latencies.size());
}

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
  for (auto _ : state) {
    const std::string condition =
        " with Samples.DifferentialType=0  and UTC(Samples.Time)>= " + SqlTimeText(times(random));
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
  ReportLatencies(state, latencies);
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
  for (auto _ : state) {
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
  ReportLatencies(state, latencies);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    const char* settingsPath = std::getenv("ZEL_DBI_BENCH_SETTINGS");
    const BenchSettings settings(settingsPath != nullptr ? settingsPath : ZEL_DBI_BENCH_SETTINGS);
    settings.Print(stdout);
    TempFolder folder;
    std::printf("Stores in %s (removed at exit)\n", folder.path.c_str());

    ForwardContext forward;
    forward.path = (folder.path / "forward.db").string();
    forward.samples = settings.Get("forward.samples");
    forward.sampleBytes = static_cast<uint32_t>(settings.Get("forward.sampleBytes"));
    forward.batchRecords = static_cast<uint32_t>(settings.Get("forward.batchRecords"));
    forward.minTransferTimeout =
        static_cast<uint32_t>(settings.Get("forward.tSQlMinTransferTimeout"));
    forward.keyInterval = settings.Get("forward.keyFrameInterval");

    PositioningContext positioning;
    positioning.path = (folder.path / "positioning.db").string();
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
