// The transfer benchmark: a 10-minute range of 1080p recording read through the component's
// transfer (BeginTransfer, TransferNext) against a plain SQLite read loop over the same rows,
// side by side in one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "frame/test_counted_object.h"
#include "frame/zel_media_streamer_api.h"
#include "media/tools/sample.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_dbi.h"

namespace {

constexpr int64_t kChannel = 1;
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFrameRate = 25;
constexpr uint32_t kSpacingMs = 1000 / kFrameRate;
constexpr uint32_t kKeyInterval = 50;  // a key frame every 2 s
constexpr uint32_t kBitrateKbps = 4000;
constexpr uint32_t kMinutes = 10;
constexpr uint32_t kPictures = kMinutes * 60 * kFrameRate;
constexpr int kTurns = 9;
// 2024-03-07 08:00:00,000 UTC in store time (milliseconds since 1601).
constexpr uint64_t kStart = 11644473600000ULL + 1709798400000ULL;
// The range starts a little after the recording's first picture, inside a picture group, and
// ends on a picture: the transfer starts at that group's key frame.
constexpr uint64_t kRangeStart = kStart + 1000;
constexpr uint64_t kRangeEnd = kRangeStart + kMinutes * 60 * 1000ULL;

// What each side does with a picture: what a client writing it out would touch.
struct Consumer {
  uint64_t pictures = 0;
  uint64_t bytes = 0;
  uint64_t checksum = 0;
  void Take(int64_t sampleId, const uint8_t* payload, uint32_t length) {
    ++pictures;
    bytes += length;
    checksum += static_cast<uint64_t>(sampleId) + (length > 0 ? payload[length - 1] : 0);
  }
};

// The client callback of our side: every picture into the consumer.
class BenchClient final : public Zel::Testing::CountedCallback {
 public:
  HRESULT OnFrame(int64_t, const SampleHeader*, const PictureInfo*, const uint8_t* payload,
                  uint32_t payloadLength, const Zel::DeliveryInfo* info) override {
    consumer.Take(info->sampleId, payload, payloadLength);
    return S_OK;
  }
  HRESULT OnStatus(uint32_t) override { return S_OK; }

  Consumer consumer;
};

// The recording, made once: a temporary folder with the store and the benchmark's settings
// file, removed at exit.
struct Recording {
  std::filesystem::path folder;
  std::filesystem::path storePath;
  uint64_t server = 0;
  uint64_t storedBytes = 0;
  int64_t firstSampleId = 0;  // the key frame the range starts at
  uint64_t rangePictures = 0;
  bool ok = false;

  ~Recording() {
    if (server != 0) ZelServer_Destroy(server);
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

std::string SettingsText() {
  std::ifstream in(ZEL_TRANSFER_BENCH_SETTINGS);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One picture group of real 1080p H.264 (the test pattern with its panning texture), repeated
// with fresh time stamps over the recording's ten minutes and written through the recorder.
bool Record(Recording& recording) {
  Zel::Media::TestPattern::Options options;
  options.width = kWidth;
  options.height = kHeight;
  options.frameRate = kFrameRate;
  options.keyInterval = kKeyInterval;
  options.frames = kKeyInterval;
  options.bitrateKbps = kBitrateKbps;
  options.texture = true;
  options.threads = 0;
  options.startTime = kStart;
  std::vector<Zel::Media::Sample> group;
  const Zel::Media::Status status = Zel::Media::TestPattern::Generate(options, &group);
  if (!status.ok() || group.size() != kKeyInterval) {
    std::fprintf(stderr, "encoding failed: %s\n", status.message().c_str());
    return false;
  }
  const std::string connection = "sqlite:" + recording.storePath.string() + "?create";
  if (ZelServer_Open(connection.c_str(), &recording.server) == 0) return false;
  uint64_t recorder = 0;
  if (ZelRecorder_Create(recording.server, kChannel, &recorder) == 0) return false;
  bool written = true;
  // The picture before the range start that the range needs: the key frame of its group.
  for (uint32_t i = 0; i < kPictures + kKeyInterval && written; ++i) {
    const Zel::Media::Sample& source = group[i % kKeyInterval];
    Zel::Media::SampleDescription description;
    description.codecType = source.codecType();
    description.timeStamp = kStart + uint64_t{i} * kSpacingMs;
    description.width = kWidth;
    description.height = kHeight;
    description.keyFrame = source.keyFrame();
    const Zel::Media::Sample sample = Zel::Media::Sample::Build(description, source.payload());
    int64_t sampleId = 0;
    written = ZelRecorder_Write(recorder, sample.bytes().data(),
                                static_cast<uint32_t>(sample.bytes().size()), &sampleId) != 0;
    recording.storedBytes += sample.bytes().size();
    if (description.keyFrame && description.timeStamp <= kRangeStart) {
      recording.firstSampleId = sampleId;
    }
    if (description.timeStamp >= kStart && description.timeStamp < kRangeEnd &&
        sampleId >= recording.firstSampleId) {
      ++recording.rangePictures;
    }
  }
  ZelRecorder_Destroy(recorder);
  return written;
}

Recording& TheRecording() {
  static Recording recording = [] {
    Recording made;
    std::random_device random;
    made.folder =
        std::filesystem::temp_directory_path() / ("zel-transfer-bench-" + std::to_string(random()));
    std::filesystem::create_directories(made.folder);
    made.storePath = made.folder / "store.db";
    made.ok = Record(made);
    return made;
  }();
  return recording;
}

std::u16string Utf16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// kRangeEnd as the quoted UTC text of the store's query language: 2024/03/07 08:10:01,000.
constexpr const char* kRangeEndText = "\"2024/03/07 08:10:01,000\"";

struct PassResult {
  double seconds = 0;
  Consumer consumer;
  bool ok = false;
};

// Our side: one streamer reads the range chunk by chunk through the public interface.
PassResult TransferPass(const Recording& recording, uint32_t chunk) {
  PassResult result;
  Zel::IZelMediaStreamer* streamer = nullptr;
  if (CreateZelMediaStreamerObject(&streamer, recording.server, kChannel) != S_OK) return result;
  BenchClient client;
  streamer->SetCallback(&client);
  const auto begin = std::chrono::steady_clock::now();
  uint32_t more = streamer->BeginTransfer(&kRangeStart, &kRangeEnd, 0, chunk, 0);
  while (more == 1) more = streamer->TransferNext(0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  streamer->EndTransfer();
  streamer->SetCallback(nullptr);
  streamer->Release();
  result.consumer = client.consumer;
  result.ok = client.consumer.pictures == recording.rangePictures;
  return result;
}

// The baseline: one select over the same rows in the same order, walking the table by SampleId
// from the first one (through the time index SQLite would sort every blob for the ORDER BY);
// each sample copied out of SQLite (the library hands the component a private copy of each
// block), its header checked as the component checks it, and its payload handed to the
// consumer.
PassResult PlainPass(const Recording& recording) {
  PassResult result;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(recording.storePath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return result;
  }
  sqlite3_exec(db, "PRAGMA mmap_size=268435456; PRAGMA cache_size=-16384;", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT SampleId, Time, DifferentialType, BackLink, SampleData FROM Samples"
                     " NOT INDEXED"
                     " WHERE ChannelID = ?1 AND Mediaclass = 0 AND SampleId >= ?2 AND Time < ?3"
                     " ORDER BY SampleId",
                     -1, &statement, nullptr);
  const auto begin = std::chrono::steady_clock::now();
  sqlite3_bind_int64(statement, 1, kChannel);
  sqlite3_bind_int64(statement, 2, recording.firstSampleId);
  sqlite3_bind_int64(statement, 3, static_cast<int64_t>(kRangeEnd));
  std::vector<uint8_t> copy;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const int64_t sampleId = sqlite3_column_int64(statement, 0);
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 4));
    const auto length = static_cast<uint32_t>(sqlite3_column_bytes(statement, 4));
    copy.assign(blob, blob + length);
    if (length < 64) continue;
    uint16_t headerLength = 0;
    uint32_t sampleLength = 0;
    std::memcpy(&headerLength, copy.data() + 10, sizeof headerLength);
    std::memcpy(&sampleLength, copy.data() + 12, sizeof sampleLength);
    if (headerLength < 64 || headerLength > sampleLength || sampleLength > length) continue;
    result.consumer.Take(sampleId, copy.data() + headerLength, sampleLength - headerLength);
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  sqlite3_finalize(statement);
  sqlite3_close(db);
  result.ok = result.consumer.pictures == recording.rangePictures;
  return result;
}

// The store library alone, for the split of our side's time: the transfer's own queries and
// fetches (two packets taking turns, each batch of `chunk` records fetched while the last is
// read), each sample taken as a referenced block, its header checked and its payload handed to
// the consumer; no component in between.
PassResult LibraryPass(const Recording& recording, uint32_t chunk) {
  PassResult result;
  uint64_t dataSet = 0;
  uint64_t packets[2] = {0, 0};
  auto giveBack = [&] {
    for (uint64_t packet : packets) {
      if (packet != 0) ZelDataPacket_Destroy(packet);
    }
    if (dataSet != 0) ZelDataSet_Destroy(dataSet);
  };
  if (ZelServer_CreateDataSet(recording.server, &dataSet) == 0 ||
      ZelServer_CreateDataPacket(recording.server, &packets[0]) == 0 ||
      ZelServer_CreateDataPacket(recording.server, &packets[1]) == 0) {
    giveBack();
    return result;
  }
  const auto begin = std::chrono::steady_clock::now();
  // The transfer sample query as the component writes it: times as quoted UTC text.
  const std::u16string query =
      u"select * from Samples with Samples.ChannelID=1 and "
      u"Samples.Mediaclass=0 and Samples.SampleId >= " +
      Utf16(std::to_string(recording.firstSampleId)) + u" and UTC(Samples.Time) < " +
      Utf16(kRangeEndText);
  FieldDescriptor sampleData{};
  FieldDescriptor sampleIdField{};
  HANDLE ready = nullptr;
  const FetchRequest request{32, chunk, 0, {0, 0, 0}, 0, 1};
  bool ok =
      ZelDataSet_OpenSqlW(dataSet, query.c_str(), 0) != 0 &&
      ZelDataSet_FindField(dataSet, &sampleData, u"Samples", u"SampleData", 0) != 0 &&
      ZelDataSet_FindField(dataSet, &sampleIdField, u"Samples", u"SampleId", 0) != 0 &&
      ZelDataPacket_FetchA(packets[0], dataSet, &ready, nullptr, 2, &request, 0, nullptr) != 0;
  std::vector<uint8_t> bookmark;
  int current = 0;
  while (ok) {
    ZelAcceptResult accepted{};
    uint32_t nothingTaken = 0;
    ok = ZelDataPacket_AcceptEx(packets[current], &accepted, &nothingTaken, 0xFFFFFFFF,
                                0xFFFFFFFF) != 0;
    if (!ok || nothingTaken != 0 || accepted.count == 0) break;
    ok = ZelDataPacket_Bookmark(
             packets[current], kZelBatchBookmark,
             [](void* target, const void* bytes, uint32_t length) {
               auto& into = *static_cast<std::vector<uint8_t>*>(target);
               into.assign(static_cast<const uint8_t*>(bytes),
                           static_cast<const uint8_t*>(bytes) + length);
             },
             &bookmark) != 0 &&
         ZelDataPacket_FetchA(packets[1 - current], dataSet, &ready, nullptr, 0, &request,
                              static_cast<uint32_t>(bookmark.size()), bookmark.data()) != 0;
    for (uint32_t i = 0; ok && i < accepted.count; ++i) {
      ZelBlob blob{};
      uint8_t present = 0;
      int64_t sampleId = 0;
      ok = ZelDataPacket_AsBlob(packets[current], i, sampleData.columnNumber, 1, &blob, &present) !=
               0 &&
           ZelDataPacket_AsInt64(packets[current], i, sampleIdField.columnNumber, &sampleId,
                                 &present) != 0;
      if (!ok || blob.data == nullptr) continue;
      uint16_t headerLength = 0;
      uint32_t sampleLength = 0;
      std::memcpy(&headerLength, blob.data + 10, sizeof headerLength);
      std::memcpy(&sampleLength, blob.data + 12, sizeof sampleLength);
      if (blob.length >= 64 && headerLength >= 64 && headerLength <= sampleLength &&
          sampleLength <= blob.length) {
        result.consumer.Take(sampleId, blob.data + headerLength, sampleLength - headerLength);
      }
      ZelDBI_ReleaseReference(blob.data);
    }
    if (accepted.status == kZelAcceptEndOfData) break;
    current = 1 - current;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  giveBack();
  result.ok = ok && result.consumer.pictures == recording.rangePictures;
  return result;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Both sides in turns, so that a change in the machine's load hits both alike. Reported: the
// median of the per-turn ratios (baseline time / transfer time) and the ratio of each side's
// best turn.
void BM_TransferSideBySide(benchmark::State& state) {
  const Recording& recording = TheRecording();
  if (!recording.ok) return state.SkipWithError("no recording");
  const auto chunk = static_cast<uint32_t>(state.range(0));
  // One untimed pass of each warms the page cache and the library's connections alike.
  TransferPass(recording, chunk);
  PlainPass(recording);
  LibraryPass(recording, chunk);
  std::vector<double> ratios;
  std::vector<double> libraryRatios;
  double bestOurs = 1e9;
  double bestPlain = 1e9;
  double bestLibrary = 1e9;
  for (auto _ : state) {
    const PassResult ours = TransferPass(recording, chunk);
    const PassResult plain = PlainPass(recording);
    const PassResult library = LibraryPass(recording, chunk);
    if (!ours.ok || !plain.ok || !library.ok || ours.consumer.checksum != plain.consumer.checksum ||
        library.consumer.checksum != plain.consumer.checksum) {
      return state.SkipWithError("the sides did not read the same pictures");
    }
    ratios.push_back(plain.seconds / ours.seconds);
    libraryRatios.push_back(plain.seconds / library.seconds);
    bestOurs = std::min(bestOurs, ours.seconds);
    bestPlain = std::min(bestPlain, plain.seconds);
    bestLibrary = std::min(bestLibrary, library.seconds);
    state.SetIterationTime(ours.seconds + plain.seconds + library.seconds);
  }
  const double pictures = static_cast<double>(recording.rangePictures);
  state.counters["transfer pictures/s"] = pictures / bestOurs;
  state.counters["plain pictures/s"] = pictures / bestPlain;
  state.counters["library pictures/s"] = pictures / bestLibrary;
  state.counters["median ratio"] = Median(ratios);
  state.counters["best ratio"] = bestPlain / bestOurs;
  state.counters["library median ratio"] = Median(libraryRatios);
  state.counters["library best ratio"] = bestPlain / bestLibrary;
}
BENCHMARK(BM_TransferSideBySide)
    ->ArgName("chunk")
    ->Arg(32)
    ->Arg(250)
    ->Arg(0)
    ->Iterations(kTurns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Keeps the side-by-side counters of each run for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::map<std::string, double>& values = results[run.benchmark_name()];
      for (const auto& [name, counter] : run.counters) values[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<std::string, double>> results;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::setenv("ZEL_REGISTRY_FILE", ZEL_TRANSFER_BENCH_SETTINGS, 1);
  std::printf("cores (nproc): %u; settings (%s):\n%s\n", std::thread::hardware_concurrency(),
              ZEL_TRANSFER_BENCH_SETTINGS, SettingsText().c_str());
  const Recording& recording = TheRecording();
  if (recording.ok) {
    std::printf(
        "recording: %u pictures of %ux%u H.264 at %u kbit/s, %u per second, a key frame every "
        "%u; %.1f MB stored; range: %u minutes, %llu pictures from its first key frame\n\n",
        kPictures + kKeyInterval, kWidth, kHeight, kBitrateKbps, kFrameRate, kKeyInterval,
        static_cast<double>(recording.storedBytes) / 1e6, kMinutes,
        static_cast<unsigned long long>(recording.rangePictures));
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%d turns each, ratio = plain SQLite loop time / transfer time (goal >= 0.8):\n",
              kTurns);
  for (const auto& [name, values] : reporter.results) {
    auto value = [&values](const char* key) {
      const auto it = values.find(key);
      return it != values.end() ? it->second : 0.0;
    };
    std::printf(
        "%s\n  transfer %6.0f vs plain %6.0f pictures/s: best ratio %.2f, median %.2f\n"
        "  library alone %6.0f pictures/s: best ratio %.2f, median %.2f\n",
        name.c_str(), value("transfer pictures/s"), value("plain pictures/s"), value("best ratio"),
        value("median ratio"), value("library pictures/s"), value("library best ratio"),
        value("library median ratio"));
  }
  benchmark::Shutdown();
  return 0;
}
