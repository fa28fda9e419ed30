// Stores, handles and the forward loop of the store benchmarks.
#include "bench/support/store_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "dbi/test_last_error.h"
#include "dbi/test_sample.h"
#include "outside/sample_records.h"
#include "platform/code_page.h"
#include "platform/sync.h"

namespace Zel::Bench {

// A non-zero status means success. The error record is read only after a failure; when there is
// none, the exception text is just `what`, without the word "failed".
void Check(uint8_t status, const char* what) {
  if (status) return;
  const DBI::Testing::LastError error = DBI::Testing::ReadLastError();
  std::string text = what;
  if (error.present) text += " failed: " + error.className + " " + error.description;
  throw std::runtime_error(text);
}

// The random number keeps runs that share a prefix apart. create_directories also accepts a folder
// that already exists.
TempFolder::TempFolder(const std::string& prefix) {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

// The error_code overload reports a failed removal instead of throwing, because an exception
// leaving a destructor would end the process.
TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> BenchSample(uint64_t time, uint8_t differentialType, uint32_t bytes,
                                 uint8_t fill, uint16_t width, uint16_t height) {
  // `bytes` counts the header, MakeSample takes what follows it: 1000 bytes give 936 of fill.
  // Taking the maximum first keeps the unsigned subtraction from wrapping, so 10 bytes give 0 of
  // fill.
  constexpr uint32_t kHeaders = 64;
  return DBI::Testing::MakeSample(time, differentialType, std::max(bytes, kHeaders) - kHeaders,
                                  fill, width, height);
}

// Each turn writes one sample to every channel, so the channels grow side by side. With 3
// channels, i = 7 goes to recorder index 1, which is ChannelID 2, as its sample n = 2, stamped
// kFirstTime + 80. `channels` must not be 0 when there are samples, since it is the divisor.
double RecordRoundRobin(const std::string& connection, int64_t samples, int64_t channels,
                        const std::function<std::vector<uint8_t>&(int64_t n)>& sampleAt,
                        int64_t* lastSampleId) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t server = 0;
  Check(ZelServer_Open(connection.c_str(), &server), "ZelServer_Open");
  std::vector<uint64_t> recorders(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) {
    Check(ZelRecorder_Create(server, c + 1, &recorders[static_cast<size_t>(c)]),
          "ZelRecorder_Create");
  }
  int64_t id = 0;
  for (int64_t i = 0; i < samples; ++i) {
    const int64_t channel = i % channels;
    const int64_t n = i / channels;
    std::vector<uint8_t>& sample = sampleAt(n);
    const uint64_t time = kFirstTime + static_cast<uint64_t>(n) * 40;
    // The stamp goes right behind the first kSampleHeaderSize bytes, so each buffer from
    // `sampleAt` must reach at least 8 bytes past them. Stamping just before the write is what
    // lets one buffer serve many samples.
    std::memcpy(sample.data() + kSampleHeaderSize, &time, sizeof time);
    Check(ZelRecorder_Write(recorders[static_cast<size_t>(channel)], sample.data(),
                            static_cast<uint32_t>(sample.size()), &id),
          "ZelRecorder_Write");
  }
  // The recorders go before the server they were created on. Both steps lie inside the measured
  // time, so work done on closing counts too.
  for (uint64_t recorder : recorders) ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(server);
  if (lastSampleId != nullptr) *lastSampleId = id;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double BuildStore(const std::string& connection, int64_t samples, int64_t channels,
                  uint32_t sampleBytes, int64_t keyInterval, uint16_t width, uint16_t height) {
  std::vector<uint8_t> key = BenchSample(0, 0, sampleBytes, 0x3C, width, height);
  std::vector<uint8_t> differential = BenchSample(0, 1, sampleBytes, 0xC3, width, height);
  // The two buffers are reused for the whole store. The explicit reference return type matters:
  // without it the lambda would return a copy. As n counts within a channel, every channel starts
  // with a key frame; an interval of 50 puts the next ones at n = 50 and 100. `keyInterval` must
  // not be 0.
  return RecordRoundRobin(connection, samples, channels, [&](int64_t n) -> std::vector<uint8_t>& {
    return n % keyInterval == 0 ? key : differential;
  });
}

uint64_t StartLiveStream(uint64_t server, int64_t channel, HANDLE* data) {
  uint64_t stream = 0;
  Check(ZelServer_CreateLiveStream(server, &stream), "ZelServer_CreateLiveStream");
  const LiveOpenRequest request{24, 1, channel};
  const StreamParameters parameters{24, 0, 0, 0, 1, 1, 0, 40};
  const uint32_t openMode = 3;
  Check(ZelLiveStream_Open(stream, &request, nullptr, data, &openMode, &parameters),
        "ZelLiveStream_Open");
  Check(ZelLiveStream_Start(stream), "ZelLiveStream_Start");
  return stream;
}

// False covers two cases: the wait did not succeed, which leaves *record untouched, or the event
// was set but GetData handed out no picture, by which time *record has been cleared.
bool TakeLivePicture(uint64_t stream, HANDLE data, LiveDataRecord* record) {
  if (WaitForSingleObject(data, 100) != WAIT_OBJECT_0) return false;
  *record = LiveDataRecord{};
  record->structSize = 64;
  record->requestKind = 8;
  uint8_t got = 0;
  Check(ZelLiveStream_GetData(stream, &got, record), "ZelLiveStream_GetData");
  return got != 0;
}

// Turns the day count into a calendar date with integer arithmetic alone. For kFirstTime the
// division gives day 153464 since 1601, which is 18690 since 1970, and a rest of 18367089 ms,
// which is 05:06:07,089.
std::string SqlTimeText(uint64_t ms) {
  int64_t days = static_cast<int64_t>(ms / 86400000) - 134774;  // days since 1970-01-01
  const int64_t rest = static_cast<int64_t>(ms % 86400000);
  // Counts from 1 March of year 0 instead, so that a leap day is the last day of its year. 18690
  // becomes 738158; even ms = 0 stays positive here, so the divisions below need no rounding for
  // negative values.
  days += 719468;
  // The calendar repeats every 400 years, or 146097 days. 738158 gives era 5 and day 7673 within
  // it.
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365: (7673 - 5) / 365 is year 21 of the era, and
  // the next line leaves day 3 of that year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five from there has 153 days. Day 3 gives month
  // 0 and, below, day 4 of March.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so they belong to the next calendar year. The
  // example needs no step: 21 + 5 * 400 is 2021.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text, "\"%04lld/%02lld/%02lld %02lld:%02lld:%02lld,%03lld\"",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600000),
                static_cast<long long>(rest / 60000 % 60), static_cast<long long>(rest / 1000 % 60),
                static_cast<long long>(rest % 1000));
  return text;
}

// Differential type 0 is what BuildStore gives its key frames. The text is only a condition, with
// a leading space and no select.
std::string KeyFrameAtOrAfter(uint64_t ms) {
  return " with Samples.DifferentialType=0  and UTC(Samples.Time)>= " + SqlTimeText(ms);
}

// Copies the bytes, so the bookmark no longer depends on the library's memory. A length of 0
// leaves the vector empty, which Fetch passes on as a null bookmark.
void StoreBookmark(void* target, const void* bytes, uint32_t length) {
  auto* vector = static_cast<std::vector<uint8_t>*>(target);
  vector->assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
}

LibraryReader::LibraryReader(const std::string& connection, int64_t channel) {
  Check(ZelServer_Open(connection.c_str(), &server), "ZelServer_Open");
  Check(ZelServer_CreateDataSet(server, &dataSet), "ZelServer_CreateDataSet");
  const std::string query =
      "select * from Samples with Samples.ChannelID=" + std::to_string(channel) +
      " and Samples.Mediaclass=0";
  Check(ZelDataSet_OpenSqlW(dataSet, Platform::FromUtf8(query).c_str(), 0), "ZelDataSet_OpenSqlW");
  FieldDescriptor field{};
  Check(ZelDataSet_FindField(dataSet, &field, u"Samples", u"SampleData", 0), "FindField");
  // The same descriptor serves both lookups, so the column number has to be saved before the next
  // one overwrites it.
  sampleData = field.columnNumber;
  Check(ZelDataSet_FindField(dataSet, &field, u"Samples", u"SampleId", 0), "FindField");
  sampleId = field.columnNumber;
  Check(ZelServer_CreateDataPacket(server, &packets[0]), "ZelServer_CreateDataPacket");
  Check(ZelServer_CreateDataPacket(server, &packets[1]), "ZelServer_CreateDataPacket");
}

// Releases in the reverse order of creation: packets, data set, then server. A zero handle was
// never created.
LibraryReader::~LibraryReader() {
  for (uint64_t packet : packets) {
    if (packet != 0) ZelDataPacket_Destroy(packet);
  }
  if (dataSet != 0) ZelDataSet_Destroy(dataSet);
  if (server != 0) ZelServer_Destroy(server);
}

// Starts filling `packet`; Accept on the same packet collects the batch, so the wait handle is not
// used here. An empty bookmark goes in as length 0 and null.
void LibraryReader::Fetch(uint64_t packet, const char* condition, int32_t kind,
                          const FetchRequest& request, const std::vector<uint8_t>& bookmark) {
  HANDLE wait = nullptr;
  Check(ZelDataPacket_FetchA(packet, dataSet, &wait, condition, kind, &request,
                             static_cast<uint32_t>(bookmark.size()),
                             bookmark.empty() ? nullptr : bookmark.data()),
        "ZelDataPacket_FetchA");
}

ZelAcceptResult LibraryReader::Accept(uint64_t packet) {
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  Check(ZelDataPacket_Accept(packet, &result, &accepted, 0xFFFFFFFF), "ZelDataPacket_Accept");
  return result;
}

uint64_t LibraryReader::HandOn(uint64_t packet, uint32_t record) {
  ZelBlob block{};
  uint8_t present = 0;
  Check(ZelDataPacket_AsBlob(packet, record, sampleData, 1, &block, &present), "AsBlob");
  int64_t id = 0;
  Check(ZelDataPacket_AsInt64(packet, record, sampleId, &id, &present), "AsInt64");
  // Adds the last byte to the id: 0x3C and id 7 give 67. The block must hold at least one byte and
  // be read before its reference is released below.
  const uint64_t touched = block.data[block.length - 1] + static_cast<uint64_t>(id);
  Check(ZelDBI_ReleaseReference(block.data), "ZelDBI_ReleaseReference");
  return touched;
}

// Each round accepts a batch, saves its bookmark, hands on its records and moves to the next
// batch. The bookmark has to be saved before the next fetch, which continues from it.
int64_t ForwardPass(LibraryReader& reader, const FetchRequest& request, bool doubleBuffered,
                    uint64_t* checksum) {
  int64_t rows = 0;
  std::vector<uint8_t> bookmark;
  int current = 0;
  reader.Fetch(reader.packets[current], nullptr, 0, request, bookmark);
  while (true) {
    const ZelAcceptResult result = reader.Accept(reader.packets[current]);
    // An empty batch keeps the previous bookmark, so the following fetch continues from the same
    // place.
    if (result.count > 0) {
      Check(ZelDataPacket_Bookmark(reader.packets[current], kZelBatchBookmark, StoreBookmark,
                                   &bookmark),
            "ZelDataPacket_Bookmark");
    }
    const bool end = result.status == kZelAcceptEndOfData;
    if (!end && doubleBuffered) {
      // Fetching into the other packet leaves the records of the current one readable in the loop
      // below.
      reader.Fetch(reader.packets[1 - current], nullptr, 0, request, bookmark);
    }
    for (uint32_t i = 0; i < result.count; ++i) {
      *checksum += reader.HandOn(reader.packets[current], i);
    }
    rows += result.count;
    // Tested only after the records are handed on, because the batch that reports the end can
    // still carry rows.
    if (end) break;
    if (doubleBuffered) {
      current = 1 - current;
    } else {
      // With a single packet the next fetch has to wait until the records of this batch have been
      // read.
      reader.Fetch(reader.packets[current], nullptr, 0, request, bookmark);
    }
  }
  return rows;
}

void ReportRows(benchmark::State& state, int64_t rows, int64_t samplesPerPass, uint32_t sampleBytes,
                const char* reader) {
  // For example, 3 iterations over 1000 samples must give exactly 3000 rows. After a mismatch no
  // rate is set, so a short read cannot pass for a fast one.
  if (rows != samplesPerPass * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError((std::string(reader) + " did not deliver every row").c_str());
    return;
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(rows * sampleBytes);
}

void ReportLatencies(benchmark::State& state, std::vector<double>& latencies,
                     const char* countName) {
  // Without values no counters are set; size() - 1 would wrap and back() would have no element.
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double fraction) {
    // Picks an existing value without interpolating: of 10 values the median is index 5, the upper
    // of the middle two, while p90 and p99 are both index 9.
    return latencies[std::min(
        latencies.size() - 1,
        static_cast<size_t>(fraction * static_cast<double>(latencies.size())))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.back();
  state.counters[countName] = static_cast<double>(latencies.size());
}

}  // namespace Zel::Bench
