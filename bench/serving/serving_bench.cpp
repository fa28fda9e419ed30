// Benchmark of one serving process: N streamers on one store, each with the host's client (every
// picture copied out of the callback and taken by a thread of its own, the buffer level reported
// as a streaming server does), passed through and transcoded to 640x352 JPEG, against N separate
// processes doing the same work alone (a plain SQLite read loop; single-thread ffmpeg), in the
// same run. Efficiency at N = aggregate pictures/s at N / (N x pictures/s of one).
//
//   serving_bench [--streamers 1,2,4,8,15] [--seconds S] [--pictures P] [--postgres URI]
//                 [--paced 100,400] (real-time viewers on the PostgreSQL store)
//                 [--no-transcode] [--no-baselines]
//   serving_bench --make-store PATH PICTURES WIDTH HEIGHT KEY_INTERVAL
//       (a store for bench/serving/host_figures.py)
//
// Prints a table on standard error and, last on standard output, one JSON line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/camera_clip.h"
#include "bench/support/plain_channel_rows.h"
#include "bench/support/store_bench.h"
#include "frame/zel_media_streamer_api.h"
#include "media/tools/mp4_writer.h"
#include "media/tools/test_pattern.h"
#include "outside/sample_records.h"
#include "outside/zel_dbi.h"
#include "tools/zelstream/picture_client.h"
#include "tools/zelstream/standard_output.h"

namespace {

using Clock = std::chrono::steady_clock;
using Zel::Bench::Check;
using Zel::Media::Sample;
constexpr int64_t kChannel = 1;
constexpr uint32_t kOutputWidth = 640;
constexpr uint32_t kOutputHeight = 352;
constexpr auto kWarmUp = std::chrono::milliseconds(700);

struct Options {
  std::vector<int> streamers;
  double seconds = 2.0;
  int64_t pictures = 10000;
  std::string postgres;
  std::vector<int> paced;  // counts of real-time viewers to try on the PostgreSQL store
  bool transcode = true;
  bool baselines = true;  // off: only our side runs (for profiles)
};

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::stoi(item));
  return values;
}

int Cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// --- the recording ---------------------------------------------------------------------------

struct Recording {
  std::vector<Sample> clip;  // 10 s of 1080p H.264, a key frame every 50 pictures
  std::string mp4;           // the same pictures for ffmpeg
  uint64_t firstTime = 0;
  int64_t lastSampleId = 0;
};

void MakeClip(const std::filesystem::path& folder, Recording* recording, uint16_t width = 1920,
              uint16_t height = 1080, uint32_t keyInterval = 50) {
  Zel::Media::TestPattern::Options options = Zel::Bench::CameraClipOptions();
  options.width = width;
  options.height = height;
  options.keyInterval = keyInterval;
  options.startTime = Zel::Bench::kFirstTime;
  const auto status = Zel::Media::TestPattern::Generate(options, &recording->clip);
  if (!status.ok()) throw std::runtime_error("clip: " + status.message());
  recording->mp4 = (folder / "clip.mp4").string();
  Zel::Media::Mp4Writer writer;
  auto written = writer.Open(recording->mp4);
  for (const Sample& sample : recording->clip) {
    if (written.ok()) written = writer.Write(sample);
  }
  if (written.ok()) written = writer.Close();
  if (!written.ok()) throw std::runtime_error("mp4: " + written.message());
}

// Records `pictures` pictures into channel 1, the clip over and over, 40 ms apart.
void Record(const std::string& connection, Recording* recording, int64_t pictures) {
  recording->firstTime = Zel::Bench::kFirstTime;
  std::vector<uint8_t> bytes;
  static_assert(kChannel == 1, "the one channel of a round robin is channel 1");
  Zel::Bench::RecordRoundRobin(
      connection, pictures, /*channels=*/1,
      [&](int64_t n) -> std::vector<uint8_t>& {
        bytes = recording->clip[static_cast<size_t>(n) % recording->clip.size()].bytes();
        return bytes;
      },
      &recording->lastSampleId);
}

std::u16string AtOrAfterStart(uint64_t time) {
  const std::string text = "UTC(Samples.Time)<=" + Zel::Bench::SqlTimeText(time);
  return std::u16string(text.begin(), text.end());
}

// --- streamers in this process ---------------------------------------------------------------

// One viewer: a streamer, the host's client and the thread that takes its pictures; it starts
// again from the first picture when it has shown the last.
class Viewer {
 public:
  // `paced`: the viewer takes its pictures at their recorded pace (25 per second), as a
  // real-time viewer does, and counts those that were not there when due.
  Viewer(uint64_t server, const Recording& recording, bool transcode, bool paced = false)
      : lastSampleId_(recording.lastSampleId),
        start_(AtOrAfterStart(recording.firstTime)),
        paced_(paced) {
    if (CreateZelMediaStreamerObject(&streamer_, server, kChannel) != S_OK) {
      throw std::runtime_error("CreateZelMediaStreamerObject failed");
    }
    streamer_->SetCallback(client_.callback());
    if (transcode) {
      streamer_->SetEncoderFlags(1);
      streamer_->SetOutputSize(kOutputWidth, kOutputHeight);
    }
  }
  ~Viewer() {
    stop_ = true;
    if (taker_.joinable()) taker_.join();
    streamer_->Stop();
    streamer_->Release();
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void Start() {
    streamer_->SetPlayMode(2, 1.0, start_.c_str(), 0);
    taker_ = std::thread([this] { Take(); });
  }
  uint64_t pictures() const { return pictures_.load(std::memory_order_relaxed); }
  // Paced: pictures taken late (not queued when due) since `Count` began.
  uint64_t late() const { return late_.load(std::memory_order_relaxed); }
  // Paced: from now on lateness counts (the start-up's first pictures do not).
  void Count() { counting_ = true; }

 private:
  void Take() {
    uint32_t sinceReport = 0;
    auto due = Clock::now();
    while (!stop_) {
      if (paced_) {
        std::this_thread::sleep_until(due);
        due += std::chrono::milliseconds(40);
        if (counting_ && client_.queued() == 0) late_.fetch_add(1, std::memory_order_relaxed);
      }
      std::optional<Zelstream::Picture> picture = client_.Next(std::chrono::milliseconds(5));
      if (!picture) {
        streamer_->SetBufferLevel(0, 0, 0);
        continue;
      }
      pictures_.fetch_add(1, std::memory_order_relaxed);
      if (picture->info.sampleId == lastSampleId_) {
        streamer_->SetPlayMode(2, 1.0, start_.c_str(), 0);
      }
      if (++sinceReport >= 16 || client_.queued() == 0) {
        streamer_->SetBufferLevel(0, 0, static_cast<int32_t>(client_.queued()));
        sinceReport = 0;
      }
    }
  }

  const int64_t lastSampleId_;
  const std::u16string start_;
  const bool paced_;
  std::atomic<bool> counting_{false};
  std::atomic<uint64_t> late_{0};
  Zelstream::PictureClient client_;
  Zel::IZelMediaStreamer* streamer_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> pictures_{0};
  std::thread taker_;
};

// What a run of our side measured.
struct Measured {
  double rate = 0;      // aggregate pictures/s
  double cores = 0;     // the process's CPU seconds per second meanwhile
  int64_t threads = 0;  // the process's threads at the end of the run
  int64_t rssKiB = 0;   // its resident memory then
  int64_t anonKiB = 0;  // of which its own (not the store file's mapped pages)
};

// A "Name:  value kB" field of /proc/self/status, 0 when missing.
int64_t StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  }
  return 0;
}

// Aggregate pictures/s of `count` viewers over `seconds`, after a warm-up.
Measured RunViewers(const std::string& connection, const Recording& recording, int count,
                    bool transcode, double seconds) {
  uint64_t server = 0;
  Check(ZelServer_Open(connection.c_str(), &server), "ZelServer_Open");
  Measured measured;
  {
    std::vector<std::unique_ptr<Viewer>> viewers;
    viewers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      viewers.push_back(std::make_unique<Viewer>(server, recording, transcode));
    }
    for (auto& viewer : viewers) viewer->Start();
    std::this_thread::sleep_for(kWarmUp);
    const auto sum = [&] {
      uint64_t total = 0;
      for (auto& viewer : viewers) total += viewer->pictures();
      return total;
    };
    const uint64_t before = sum();
    const std::clock_t cpuBefore = std::clock();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t after = sum();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    measured.rate = static_cast<double>(after - before) / wall;
    measured.cores = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC / wall;
    measured.threads = StatusField("Threads");
    measured.rssKiB = StatusField("VmRSS");
    measured.anonKiB = StatusField("RssAnon");
  }
  Check(ZelServer_Destroy(server), "ZelServer_Destroy");
  return measured;
}

// Pictures taken and pictures late of `count` real-time viewers over `seconds`.
std::pair<uint64_t, uint64_t> RunPacedViewers(const std::string& connection,
                                              const Recording& recording, int count,
                                              double seconds) {
  uint64_t server = 0;
  Check(ZelServer_Open(connection.c_str(), &server), "ZelServer_Open");
  uint64_t taken = 0;
  uint64_t late = 0;
  {
    std::vector<std::unique_ptr<Viewer>> viewers;
    viewers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      viewers.push_back(std::make_unique<Viewer>(server, recording, false, true));
    }
    for (auto& viewer : viewers) viewer->Start();
    // Every viewer's buffer has filled by then.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    uint64_t before = 0;
    for (auto& viewer : viewers) {
      before += viewer->pictures();
      viewer->Count();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (auto& viewer : viewers) {
      taken += viewer->pictures();
      late += viewer->late();
    }
    taken -= before;
  }
  Check(ZelServer_Destroy(server), "ZelServer_Destroy");
  return {taken, late};
}

// --- separate processes ----------------------------------------------------------------------

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The child: from `startNs` on, reads the channel's rows in time order with the library's read
// settings, each sample copied out, over and over for `seconds`; prints the rows it read.
int SqliteChild(const std::string& path, int64_t startNs, double seconds) {
  std::unique_ptr<Zel::Bench::PlainChannelRows> plain;
  try {
    plain = std::make_unique<Zel::Bench::PlainChannelRows>(path, kChannel);
  } catch (const std::exception&) {
    return 1;
  }
  while (NowNs() < startNs) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<uint8_t> buffer;
  uint64_t checksum = 0;
  int64_t rows = 0;
  while (Clock::now() < end) {
    // At the end of the rows the select starts again.
    if (!plain->Next()) continue;
    plain->CopyInto(buffer, &checksum);
    ++rows;
  }
  std::printf("%lld %llu\n", static_cast<long long>(rows),
              static_cast<unsigned long long>(checksum));
  return 0;
}

// Runs `commands` at once and waits for them; their standard outputs.
std::vector<std::string> RunTogether(const std::vector<std::string>& commands) {
  std::vector<std::FILE*> pipes;
  for (const std::string& command : commands) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    pipes.push_back(pipe);
  }
  std::vector<std::string> outputs;
  for (std::FILE* pipe : pipes) {
    std::string text;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
    if (::pclose(pipe) != 0) throw std::runtime_error("a baseline process failed");
    outputs.push_back(text);
  }
  return outputs;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Aggregate rows/s of `count` plain SQLite reader processes over `seconds`.
double RunSqliteProcesses(const std::string& self, const std::string& path, int count,
                          double seconds) {
  const int64_t startNs = NowNs() + 300'000'000;  // every process is up by then
  std::vector<std::string> commands(count, Quote(self) + " --child-sqlite " + Quote(path) + " " +
                                               std::to_string(startNs) + " " +
                                               std::to_string(seconds));
  double rows = 0;
  for (const std::string& output : RunTogether(commands)) rows += std::stod(output);
  return rows / seconds;
}

// Aggregate pictures/s of `count` single-thread ffmpeg processes, each transcoding the clip
// `loops` times to 640x352 JPEG.
double RunFfmpegProcesses(const std::string& mp4, int count, int loops, size_t clipPictures) {
  const std::string command =
      "ffmpeg -nostdin -v error -threads 1 -stream_loop " + std::to_string(loops - 1) + " -i " +
      Quote(mp4) + " -filter_threads 1 -vf scale=" + std::to_string(kOutputWidth) + ":" +
      std::to_string(kOutputHeight) + ":flags=bicubic -threads 1 -f mjpeg -q:v 5 -y /dev/null";
  const auto start = Clock::now();
  RunTogether(std::vector<std::string>(count, command));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(count) * loops * static_cast<double>(clipPictures) / seconds;
}

// --- the run ---------------------------------------------------------------------------------

struct Row {
  int streamers = 0;
  Measured ours;      // pass-through
  double plain = 0;   // plain SQLite processes, rows/s
  Measured oursJpeg;  // transcoded
  double ffmpeg = 0;  // ffmpeg processes, pictures/s
  Measured postgres;  // pass-through on PostgreSQL
};

Options Parse(int argc, char** argv) {
  Options options;
  options.streamers = {1, 2, 4, 8, Cores()};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--streamers") {
      options.streamers = ParseList(value());
    } else if (arg == "--seconds") {
      options.seconds = std::stod(value());
    } else if (arg == "--pictures") {
      options.pictures = std::stoll(value());
    } else if (arg == "--postgres") {
      options.postgres = value();
    } else if (arg == "--paced") {
      options.paced = ParseList(value());
    } else if (arg == "--no-transcode") {
      options.transcode = false;
    } else if (arg == "--no-baselines") {
      options.baselines = false;
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  std::sort(options.streamers.begin(), options.streamers.end());
  if (options.streamers.empty() || options.streamers.front() != 1) {
    options.streamers.insert(options.streamers.begin(), 1);  // the reference of every ratio
  }
  options.streamers.erase(std::unique(options.streamers.begin(), options.streamers.end()),
                          options.streamers.end());
  return options;
}

int Run(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  Zel::Bench::TempFolder folder("zel_serving_bench");
  const std::string path = (folder.path() / "store.db").string();
  const std::string sqlite = "sqlite:" + path;

  Recording recording;
  MakeClip(folder.path(), &recording);
  Record(sqlite + "?create", &recording, options.pictures);
  if (!options.postgres.empty()) Record(options.postgres, &recording, options.pictures);
  std::fprintf(stderr, "store: %lld pictures of 1080p H.264 (%.1f MB), %d cores, %.1f s a run\n",
               static_cast<long long>(options.pictures),
               static_cast<double>(std::filesystem::file_size(path)) / 1e6, Cores(),
               options.seconds);

  // The ffmpeg side runs about as long as ours.
  int loops = 1;
  if (options.transcode && options.baselines) {
    const double one = RunFfmpegProcesses(recording.mp4, 1, 1, recording.clip.size());
    const auto clipPictures = static_cast<double>(recording.clip.size());
    loops = std::max(1, static_cast<int>(std::lround(options.seconds * one / clipPictures)));
  }

  std::vector<Row> rows;
  {
    // The component's trace goes to standard output: nowhere, while streamers run.
    Zelstream::StandardOutputSplit quiet("");
    for (const int n : options.streamers) {
      Row row;
      row.streamers = n;
      // Interleaved, so that a change in the machine's load hits both sides alike.
      row.ours = RunViewers(sqlite, recording, n, false, options.seconds);
      if (options.baselines) row.plain = RunSqliteProcesses(self, path, n, options.seconds);
      if (options.transcode) {
        row.oursJpeg = RunViewers(sqlite, recording, n, true, options.seconds);
        if (options.baselines) {
          row.ffmpeg = RunFfmpegProcesses(recording.mp4, n, loops, recording.clip.size());
        }
      }
      if (!options.postgres.empty()) {
        row.postgres = RunViewers(options.postgres, recording, n, false, options.seconds);
      }
      rows.push_back(row);
      std::fprintf(stderr,
                   "  N=%d done: %lld threads, %.0f MB resident (%.0f MB of it anonymous, the rest"
                   " mapped files) while passing through\n",
                   n, static_cast<long long>(row.ours.threads),
                   static_cast<double>(row.ours.rssKiB) / 1024,
                   static_cast<double>(row.ours.anonKiB) / 1024);
    }
  }

  std::vector<std::string> pacedRows;
  if (!options.postgres.empty() && !options.paced.empty()) {
    Zelstream::StandardOutputSplit quiet("");
    for (const int n : options.paced) {
      const auto [taken, late] = RunPacedViewers(options.postgres, recording, n, options.seconds);
      char line[160];
      std::snprintf(line, sizeof line,
                    "PostgreSQL, %d real-time viewers (25 pictures/s): %llu pictures taken, %llu "
                    "late",
                    n, static_cast<unsigned long long>(taken),
                    static_cast<unsigned long long>(late));
      pacedRows.push_back(line);
      std::fprintf(stderr, "  %s\n", line);
    }
  }

  const Row& one = rows.front();
  const auto efficiency = [](double rate, double single, int n) {
    return single > 0 ? rate / (single * n) : 0.0;
  };
  std::fprintf(stderr,
               "\n     pass-through (pictures/s, cores busy, CPU a picture) | sqlite3 processes |"
               " JPEG 640x352 (pictures/s, cores) | ffmpeg processes%s\n"
               "N        ours   cores     us   eff |     rows/s   eff |     ours  cores   eff |"
               " pictures/s  eff%s\n",
               options.postgres.empty() ? "" : " | PostgreSQL pass-through",
               options.postgres.empty() ? "" : " |  pictures/s  cores  eff");
  for (const Row& row : rows) {
    std::fprintf(
        stderr, "%-3d %10.0f %6.1f %6.1f %5.2f | %10.0f %5.2f | %8.0f %5.1f %5.2f | %10.0f %4.2f",
        row.streamers, row.ours.rate, row.ours.cores,
        row.ours.rate > 0 ? row.ours.cores * 1e6 / row.ours.rate : 0.0,
        efficiency(row.ours.rate, one.ours.rate, row.streamers), row.plain,
        efficiency(row.plain, one.plain, row.streamers), row.oursJpeg.rate, row.oursJpeg.cores,
        efficiency(row.oursJpeg.rate, one.oursJpeg.rate, row.streamers), row.ffmpeg,
        efficiency(row.ffmpeg, one.ffmpeg, row.streamers));
    if (!options.postgres.empty()) {
      std::fprintf(stderr, " | %11.0f %5.1f %4.2f", row.postgres.rate, row.postgres.cores,
                   efficiency(row.postgres.rate, one.postgres.rate, row.streamers));
    }
    std::fprintf(stderr, "\n");
  }
  for (const std::string& line : pacedRows) std::fprintf(stderr, "%s\n", line.c_str());
  std::string json = "{\"cores\": " + std::to_string(Cores()) + ", \"rows\": [";
  char item[256];
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    std::snprintf(item, sizeof item,
                  "%s{\"streamers\": %d, \"passThroughEfficiency\": %.3f, "
                  "\"transcodeEfficiency\": %.3f, \"sqliteProcessEfficiency\": %.3f, "
                  "\"ffmpegProcessEfficiency\": %.3f",
                  i == 0 ? "" : ", ", row.streamers,
                  efficiency(row.ours.rate, one.ours.rate, row.streamers),
                  efficiency(row.oursJpeg.rate, one.oursJpeg.rate, row.streamers),
                  efficiency(row.plain, one.plain, row.streamers),
                  efficiency(row.ffmpeg, one.ffmpeg, row.streamers));
    json += item;
    if (!options.postgres.empty()) {
      std::snprintf(item, sizeof item, ", \"postgresPicturesPerSecond\": %.0f", row.postgres.rate);
      json += item;
    }
    json += "}";
  }
  json += "]}";
  std::printf("%s\n", json.c_str());
  return 0;
}

}  // namespace

// For the host figures: a store of `pictures` pictures of the clip at `width` x `height` with a
// key frame every `keyInterval` (a divisor of 250) at `path`, and the clip itself as
// `path`.mp4.
int MakeStore(const std::string& path, int64_t pictures, uint16_t width, uint16_t height,
              uint32_t keyInterval) {
  Zel::Bench::TempFolder folder("zel_serving_clip");
  Recording recording;
  MakeClip(folder.path(), &recording, width, height, keyInterval);
  std::filesystem::copy_file(recording.mp4, path + ".mp4",
                             std::filesystem::copy_options::overwrite_existing);
  Record("sqlite:" + path + "?create", &recording, pictures);
  return 0;
}

int main(int argc, char** argv) {
  try {
    if (argc == 7 && std::strcmp(argv[1], "--make-store") == 0) {
      return MakeStore(argv[2], std::stoll(argv[3]), static_cast<uint16_t>(std::stoi(argv[4])),
                       static_cast<uint16_t>(std::stoi(argv[5])),
                       static_cast<uint32_t>(std::stoul(argv[6])));
    }
    if (argc == 5 && std::strcmp(argv[1], "--child-sqlite") == 0) {
      return SqliteChild(argv[2], std::stoll(argv[3]), std::stod(argv[4]));
    }
    ::setenv("ZEL_DEBUG_OUTPUT", "none", 1);
    return Run(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "serving_bench: %s\n", failure.what());
    return 1;
  }
}
