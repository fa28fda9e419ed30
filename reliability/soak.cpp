// The soak: 32 streamers of the component on one store in one process while 4 recorders write
// it, each streamer steered at random for the given time. At the end: no block or handle of the
// store left, no thread left, every delivered picture well-formed, no status out of order,
// memory flat after the first minute. Prints its figures on standard error (the component
// traces on standard output); exits with 1 on any failure.
//
//   zel_soak [--minutes N] [--streamers N] [--seed N] [--store PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "outside/zel_dbi.h"
#include "reliability/process_figures.h"
#include "reliability/soak_memory.h"
#include "reliability/soak_recorder.h"
#include "reliability/soak_streamer.h"

namespace Zel::Reliability {
namespace {

using Clock = std::chrono::steady_clock;

// A control call that has not returned after this long counts as hung.
constexpr std::chrono::seconds kHungAfter{60};
constexpr uint32_t kHistorySeconds = 20;
// The codecs of the four recorders: H.264, H.265, MPEG-4 Part 2, JPEG.
constexpr uint8_t kCodecs[] = {9, 8, 3, 6};

struct Options {
  double minutes = 2;
  int streamers = 32;
  unsigned seed = 0;
  bool seeded = false;
  std::string store;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    try {
      if (option == "--minutes") {
        options->minutes = std::stod(value);
      } else if (option == "--streamers") {
        options->streamers = std::stoi(value);
      } else if (option == "--seed") {
        options->seed = static_cast<unsigned>(std::stoul(value));
        options->seeded = true;
      } else if (option == "--store") {
        options->store = value;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return options->minutes > 0 && options->streamers > 0;
}

double Megabytes(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Removes the store's files at the end when the soak made them.
class StoreFiles {
 public:
  explicit StoreFiles(std::filesystem::path path, bool remove)
      : path_(std::move(path)), remove_(remove) {}
  ~StoreFiles() {
    if (!remove_) return;
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-recorders"}) {
      std::filesystem::remove(path_.string() + suffix, ignored);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool remove_;
};

int RunSoak(const Options& options) {
  std::vector<std::string> failures;
  const unsigned seed = options.seeded ? options.seed : std::random_device{}();
  std::fprintf(stderr, "soak: %.2f minutes, %d streamers, 4 recorders, seed %u\n", options.minutes,
               options.streamers, seed);
  std::fflush(stderr);
  // No settings file of the machine: every streamer has the default settings.
  ::setenv("ZEL_REGISTRY_FILE", "/nonexistent/zel-soak-settings.reg", 0);

  // A thread made and joined first: runtimes that start helper threads of their own with the
  // first thread (ThreadSanitizer's) have done so before the count is taken.
  std::thread([] {}).join();
  const std::size_t threadsAtStart = ThreadCount();
  const bool ownStore = options.store.empty();
  const StoreFiles files(ownStore ? std::filesystem::temp_directory_path() /
                                        ("zel-soak-" + std::to_string(seed) + "-" +
                                         std::to_string(std::random_device{}()) + ".db")
                                  : std::filesystem::path(options.store),
                         ownStore);
  uint64_t server = 0;
  const std::string connection = "sqlite:" + files.path().string() + "?create";
  if (ZelServer_Open(connection.c_str(), &server) == 0) {
    std::fprintf(stderr, "soak: FAILED: the store %s does not open\n", files.path().c_str());
    return 1;
  }

  std::vector<std::unique_ptr<SoakRecorder>> recorders;
  for (int i = 0; i < 4; ++i) {
    recorders.push_back(std::make_unique<SoakRecorder>(server, i + 1, kCodecs[i]));
    std::string problem;
    if (!recorders.back()->Prepare(kHistorySeconds, &problem)) {
      std::fprintf(stderr, "soak: FAILED: recorder of channel %d: %s\n", i + 1, problem.c_str());
      return 1;
    }
  }
  for (const auto& recorder : recorders) recorder->Start();

  std::mt19937 seeds(seed);
  std::vector<std::unique_ptr<SoakStreamer>> streamers;
  streamers.reserve(static_cast<size_t>(options.streamers));
  for (int i = 0; i < options.streamers; ++i) {
    streamers.push_back(std::make_unique<SoakStreamer>(server, *recorders[i % 4], seeds()));
  }
  for (const auto& streamer : streamers) streamer->Start();

  // Watch the time, the memory and the control calls until the end.
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.minutes * 60));
  MemoryWatch memory;
  double elapsed = 0;
  bool hung = false;
  while (Clock::now() < end && !hung) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    memory.Sample(elapsed);
    for (std::size_t i = 0; i < streamers.size(); ++i) {
      if (streamers[i]->InAction() > kHungAfter && streamers[i]->CurrentAction() != "resting") {
        std::fprintf(stderr, "soak: FAILED: streamer %zu hung in %s for more than %lld s\n", i,
                     streamers[i]->CurrentAction().c_str(),
                     static_cast<long long>(kHungAfter.count()));
        std::fflush(stderr);
        hung = true;
      }
    }
  }
  if (hung) {
    // A hung call cannot be undone; nothing else can be checked.
    std::fflush(stderr);
    std::abort();
  }

  for (const auto& streamer : streamers) streamer->Finish();
  SoakFigures figures;
  std::size_t problemCount = 0;
  for (std::size_t i = 0; i < streamers.size(); ++i) {
    figures.Add(streamers[i]->figures());
    for (const std::string& problem : streamers[i]->problems()) {
      if (++problemCount <= 40) {
        failures.push_back("streamer " + std::to_string(i) + ": " + problem);
      }
    }
  }
  streamers.clear();
  uint64_t written = 0;
  for (const auto& recorder : recorders) {
    recorder->Stop();
    written += recorder->written();
    if (!recorder->refusal().empty()) failures.push_back("recorder: " + recorder->refusal());
  }

  uint64_t handles = 0;
  uint64_t blocks = 0;
  ZelDBITest_Counts(&handles, &blocks);
  if (handles != 1) {
    failures.push_back(std::to_string(handles) +
                       " store handles alive; only the server's expected");
  }
  if (blocks != 0) failures.push_back(std::to_string(blocks) + " data blocks not given back");
  ZelServer_Destroy(server);
  ZelDBITest_Counts(&handles, &blocks);
  if (handles != 0) {
    failures.push_back(std::to_string(handles) + " store handles alive after the server's end");
  }
  recorders.clear();
  if (!WaitForThreadCount(threadsAtStart, std::chrono::seconds(10))) {
    failures.push_back(std::to_string(ThreadCount()) + " threads left of " +
                       std::to_string(threadsAtStart));
  }

  for (std::string& growth : memory.Growth()) failures.push_back(std::move(growth));

  std::error_code ignored;
  const auto storeBytes = std::filesystem::file_size(files.path(), ignored);
  std::fprintf(stderr, "soak figures after %.0f s:\n", elapsed);
  std::fprintf(stderr,
               "  pictures delivered      %llu (%.0f a second), %llu JPEG, %.1f MB payload\n",
               static_cast<unsigned long long>(figures.pictures),
               static_cast<double>(figures.pictures) / elapsed,
               static_cast<unsigned long long>(figures.jpegPictures), Megabytes(figures.bytes));
  std::fprintf(stderr, "  peeked pictures         %llu of %llu peeks\n",
               static_cast<unsigned long long>(figures.peekPictures),
               static_cast<unsigned long long>(figures.peeks));
  std::fprintf(stderr,
               "  control calls           %llu: %llu play requests, %llu stops, %llu transfers\n",
               static_cast<unsigned long long>(figures.actions),
               static_cast<unsigned long long>(figures.playRequests),
               static_cast<unsigned long long>(figures.stops),
               static_cast<unsigned long long>(figures.transfers));
  std::fprintf(stderr, "  play requests by mode  ");
  for (std::size_t mode = 0; mode < figures.requestsByMode.size(); ++mode) {
    if (figures.requestsByMode[mode] != 0) {
      std::fprintf(stderr, " %zu:%llu", mode,
                   static_cast<unsigned long long>(figures.requestsByMode[mode]));
    }
  }
  std::fprintf(stderr, "\n  statuses received       %llu\n",
               static_cast<unsigned long long>(figures.statuses));
  std::fprintf(stderr, "  samples recorded        %llu, store %.1f MB\n",
               static_cast<unsigned long long>(written), Megabytes(storeBytes));
  memory.Print(stderr);
  std::fprintf(stderr,
               "  left at the end         %llu handles, %llu blocks, %zu threads (%zu at start)\n",
               static_cast<unsigned long long>(handles), static_cast<unsigned long long>(blocks),
               ThreadCount(), threadsAtStart);
  if (problemCount > 40) {
    failures.push_back(std::to_string(problemCount - 40) + " more problems of the streamers");
  }
  for (const std::string& failure : failures)
    std::fprintf(stderr, "soak: FAILED: %s\n", failure.c_str());
  std::fprintf(stderr, "soak: %s\n", failures.empty() ? "passed" : "FAILED");
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace Zel::Reliability

// libx265 (3.5), which makes the H.265 recorder's clip, keeps some memory of every encoder it
// opens after the encoder is closed; that is not ours to find.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the sanitizer runtime looks up.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

int main(int argc, char** argv) {
  Zel::Reliability::Options options;
  if (!Zel::Reliability::ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s [--minutes N] [--streamers N] [--seed N] [--store PATH]\n",
                 argv[0]);
    return 2;
  }
  return Zel::Reliability::RunSoak(options);
}
