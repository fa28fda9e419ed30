// What the store benchmarks share: samples and stores made through the recorder interface, the
// library's handles on one channel, and forward play as the component drives it (batches from
// the batch bookmark, two packets taking turns, every sample read as a referenced block).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "outside/zel_dbi.h"

namespace Zel::Bench {

inline constexpr uint64_t kFirstTime = 13259307967089ull;  // 2021-03-04 05:06:07.089 UTC

// Throws std::runtime_error naming `what` and the library's error record unless `status` is
// success.
void Check(uint8_t status, const char* what);

// A fresh folder under the system's temporary folder named after `prefix`, removed at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A whole sample of `bytes` bytes (at least the 64 of its header): H.264 picture description
// of `width` x `height` with the time stamp and differential type, the rest `fill`.
std::vector<uint8_t> BenchSample(uint64_t time, uint8_t differentialType, uint32_t bytes,
                                 uint8_t fill, uint16_t width = 1920, uint16_t height = 1080);

// Records `samples` samples round-robin over channels 1..`channels` of the store that
// `connection` opens (and creates): the nth sample of each channel is `sampleAt(n)` stamped
// kFirstTime + 40 ms x n (the function may hand out the same buffer again; the stamp is
// written into it). Returns the seconds it took; the last SampleId into *lastSampleId when
// given.
double RecordRoundRobin(const std::string& connection, int64_t samples, int64_t channels,
                        const std::function<std::vector<uint8_t>&(int64_t n)>& sampleAt,
                        int64_t* lastSampleId = nullptr);

// RecordRoundRobin of BenchSample pictures of `width` x `height`, a key frame every
// `keyInterval`.
double BuildStore(const std::string& connection, int64_t samples, int64_t channels,
                  uint32_t sampleBytes, int64_t keyInterval, uint16_t width = 1920,
                  uint16_t height = 1080);

// The quoted time text of a store time value, as the component writes it into conditions.
std::string SqlTimeText(uint64_t ms);
// The condition with which the component positions on the first key frame at or after `ms`.
std::string KeyFrameAtOrAfter(uint64_t ms);
// The time of the last sample of each channel of a store that BuildStore recorded.
inline uint64_t LastTimeOfChannels(int64_t samples, int64_t channels) {
  return kFirstTime + static_cast<uint64_t>(samples / channels - 1) * 40;
}

// The bookmark callback: replaces the std::vector<uint8_t> named by target.
void StoreBookmark(void* target, const void* bytes, uint32_t length);

// The library's handles on one channel of a store: a server, the channel's data set, two
// packets.
struct LibraryReader {
  LibraryReader(const std::string& connection, int64_t channel);
  ~LibraryReader();
  LibraryReader(const LibraryReader&) = delete;
  LibraryReader& operator=(const LibraryReader&) = delete;

  void Fetch(uint64_t packet, const char* condition, int32_t kind, const FetchRequest& request,
             const std::vector<uint8_t>& bookmark);
  ZelAcceptResult Accept(uint64_t packet);
  // Hands on one record as the component does: its sample as a referenced block, given back,
  // and its SampleId; a checksum of what was read.
  uint64_t HandOn(uint64_t packet, uint32_t record);

  uint64_t server = 0;
  uint64_t dataSet = 0;
  uint64_t packets[2] = {0, 0};
  uint32_t sampleData = 0;
  uint32_t sampleId = 0;
};

// A live stream of `channel` on `server`, opened as a viewer opens one (every picture, shown
// continuously) with its data event into *data, and started.
uint64_t StartLiveStream(uint64_t server, int64_t channel, HANDLE* data);
// Takes the oldest queued picture of `stream` into *record when its data event `data` is set
// within 100 ms; false when none came. The caller gives it back with ZelLiveStream_DoneData.
bool TakeLivePicture(uint64_t stream, HANDLE data, LiveDataRecord* record);

// One pass over the channel as the component plays forward, onward from the batch bookmark;
// with `doubleBuffered` the next batch is fetched into the other packet while one is handed on.
// Returns the rows handed on; adds their checksums to *checksum.
int64_t ForwardPass(LibraryReader& reader, const FetchRequest& request, bool doubleBuffered,
                    uint64_t* checksum);

// After a forward benchmark: fails it, naming `reader`, unless `rows` are `samplesPerPass` for
// every iteration; else sets the rows_per_second counter and the bytes processed.
void ReportRows(benchmark::State& state, int64_t rows, int64_t samplesPerPass, uint32_t sampleBytes,
                const char* reader);

// Latencies in milliseconds (sorted in place) into the counters median_ms, p90_ms, p99_ms,
// max_ms and `countName`.
void ReportLatencies(benchmark::State& state, std::vector<double>& latencies,
                     const char* countName);

}  // namespace Zel::Bench
