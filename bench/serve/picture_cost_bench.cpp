// What a picture costs zelstream serve, this build beside another (main's) in one run, taking
// turns: N WebSocket viewers of ours (1, 8, 15) on one server process, 640x360 JPEG and H.264
// passed through as fragmented MP4, unpaced (as fast as the server sends) and paced (a 25
// pictures/s display that reports what it holds unshown); per picture the server's CPU time,
// its allocations (malloc-family calls, counted by the counting allocator preloaded into each
// server) and the allocations not freed on the thread that made them, over a steady stretch
// after the viewers' start.
//
//   picture_cost_bench --baseline PATH [--zelstream PATH] [--store FILE] [--viewers 1,8,15]
//                      [--seconds S] [--rounds R] [--paced both|yes|no]
//                      [--outputs both|jpeg|pass-through]
//
// Without --store a 60 s 1280x720 H.264 recording is made in a temporary folder first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/serve/alloc_counter.h"
#include "bench/serve/server_process.h"
#include "tools/serve/session_protocol.h"
#include "tools/serve/viewer_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using ZelServeBench::ServerProcess;

struct Options {
  std::string zelstream = "build/plain/bin/zelstream";
  std::string baseline;
  std::string store;
  int seconds = 8;
  int rounds = 2;
  std::vector<int> viewers = {1, 8, 15};
  std::vector<bool> paced = {false, true};
  std::vector<bool> h264 = {false, true};  // the outputs: JPEG, pass-through
};

// One server under test, with the file its counting allocator writes.
struct Build {
  std::string name;
  std::string counts;
  std::unique_ptr<ServerProcess> server;
};

struct Figures {
  uint64_t pictures = 0;
  double cpuMicroseconds = 0;  // per picture
  double allocs = 0;           // per picture
  double foreign = 0;          // per picture
  double kilobytes = 0;        // allocated per picture
};

// A viewer until `stop`: plays forward from `fromMs`, counting the pictures that arrive, and
// from `firstMs` again once the recording's end is reached (nothing came for a second, and
// nothing is left to show or the last picture was the recording's last, `endMs`): pass-through
// plays the whole recording in a second or two, even to a paced viewer, whose reports of what it
// holds come only every 100 ms.
void RunViewer(uint16_t port, int64_t fromMs, int64_t firstMs, int64_t endMs, bool h264, bool paced,
               const std::atomic<bool>& stop, std::atomic<uint64_t>& pictures,
               std::atomic<int>& failed) {
  try {
    ZelServe::Client::Session session(port, "/api/channels/1/session");
    const std::string output =
        h264 ? R"({"format":"h264"})" : R"({"format":"jpeg","width":640,"height":360})";
    const auto play = [&](int64_t from) {
      session.Send(R"({"type":"play","mode":"forward","from":)" + std::to_string(from) +
                   R"(,"output":)" + output + "}");
    };
    play(fromMs);
    Clock::time_point start{};
    int64_t startMs = -1;
    std::vector<Clock::time_point> due;  // of pictures arrived and not yet shown
    Clock::time_point lastReport = Clock::now();
    Clock::time_point lastPicture = Clock::now();
    int64_t lastMs = 0;  // of the last picture that came
    while (!stop.load() && !session.closed()) {
      std::optional<ZelServe::Client::Message> message = session.Receive(5ms);
      const Clock::time_point now = Clock::now();
      if (message && message->binary) {
        const auto header = ZelServe::DecodeHeader(message->bytes);
        if (!header || header->kind == ZelServe::MessageKind::kMp4Init) continue;
        ++pictures;
        lastPicture = now;
        lastMs = header->timeMs;
        if (startMs < 0 || header->timeMs < startMs) {
          start = now;
          startMs = header->timeMs;
        }
        if (paced) due.push_back(start + std::chrono::milliseconds(header->timeMs - startMs));
      }
      if (paced) {
        due.erase(std::remove_if(due.begin(), due.end(), [&](auto t) { return t <= now; }),
                  due.end());
        if (now - lastReport >= 100ms) {
          session.Send(R"({"type":"buffer","pictures":)" + std::to_string(due.size()) + "}");
          lastReport = now;
        }
      }
      if (now - lastPicture >= 1s && (due.empty() || lastMs >= endMs)) {
        startMs = -1;
        due.clear();
        play(firstMs);
        lastPicture = now;
      }
    }
  } catch (const std::exception&) {
    ++failed;
  }
}

Figures Measure(const Build& build, int viewers, bool h264, bool paced, int seconds,
                int64_t firstMs, int64_t spanMs, int round) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pictures{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  std::mt19937 random(static_cast<unsigned>(11 + viewers + 100 * round));
  for (int i = 0; i < viewers; ++i) {
    const int64_t from = firstMs + static_cast<int64_t>(random() % std::max<int64_t>(1, spanMs));
    threads.emplace_back([&, from] {
      RunViewer(build.server->port(), from, firstMs, firstMs + spanMs, h264, paced, stop, pictures,
                failed);
    });
  }
  // The start (sessions, decoders, the first buffer's worth) is not counted.
  std::this_thread::sleep_for(3s);
  const uint64_t picturesBefore = pictures.load();
  const double cpuBefore = build.server->CpuSeconds();
  const ZelServeBench::AllocReading before = ZelServeBench::ReadAllocCounts(build.counts);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ZelServeBench::AllocReading after = ZelServeBench::ReadAllocCounts(build.counts);
  const double cpuAfter = build.server->CpuSeconds();
  const uint64_t picturesAfter = pictures.load();
  stop = true;
  for (std::thread& thread : threads) thread.join();
  if (failed.load() > 0) std::printf("  (%d viewers failed)\n", failed.load());
  Figures figures;
  figures.pictures = picturesAfter - picturesBefore;
  const ZelServeBench::AllocFigures allocs = ZelServeBench::AllocBetween(before, after);
  const double n = static_cast<double>(std::max<uint64_t>(1, figures.pictures));
  figures.cpuMicroseconds = (cpuAfter - cpuBefore) * 1e6 / n;
  figures.allocs = static_cast<double>(allocs.allocs) / n;
  figures.foreign = static_cast<double>(allocs.foreign) / n;
  figures.kilobytes = static_cast<double>(allocs.bytes) / 1024.0 / n;
  // The sessions end and their streamers stop before the next run.
  std::this_thread::sleep_for(2s);
  return figures;
}

Options ReadOptions(int argc, char** argv) {
  Options options;
  const auto list = [](const std::string& value) {
    std::vector<int> items;
    std::stringstream in(value);
    for (std::string item; std::getline(in, item, ',');) items.push_back(std::stoi(item));
    return items;
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--zelstream") {
      options.zelstream = value;
    } else if (name == "--baseline") {
      options.baseline = value;
    } else if (name == "--store") {
      options.store = value;
    } else if (name == "--seconds") {
      options.seconds = std::max(2, std::stoi(value));
    } else if (name == "--rounds") {
      options.rounds = std::max(1, std::stoi(value));
    } else if (name == "--viewers") {
      options.viewers = list(value);
    } else if (name == "--outputs") {
      options.h264 = value == "jpeg"           ? std::vector<bool>{false}
                     : value == "pass-through" ? std::vector<bool>{true}
                                               : std::vector<bool>{false, true};
    } else if (name == "--paced") {
      options.paced = value == "yes"  ? std::vector<bool>{true}
                      : value == "no" ? std::vector<bool>{false}
                                      : std::vector<bool>{false, true};
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  if (options.baseline.empty()) throw std::runtime_error("--baseline PATH (a zelstream) is needed");
  return options;
}

std::string Case(bool h264, bool paced, int viewers) {
  return std::string(h264 ? "pass-through" : "jpeg") + (paced ? " paced" : " unpaced") + " " +
         std::to_string(viewers);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ReadOptions(argc, argv);
    const ZelServeBench::BenchFolder folder("picture_cost_bench", options.zelstream, options.store,
                                            ZelServeBench::kViewerRecording,
                                            ZelServeBench::kViewerRecordingText);
    std::vector<Build> builds(2);
    builds[0].name = "baseline";
    builds[1].name = "this";
    const std::string paths[2] = {options.baseline, options.zelstream};
    for (size_t i = 0; i < builds.size(); ++i) {
      builds[i].counts = (folder.path() / ("allocs" + std::to_string(i))).string();
      const std::string environment = std::string("LD_PRELOAD='") + ZEL_ALLOC_COUNTER_LIBRARY +
                                      "' ZEL_ALLOC_COUNTS='" + builds[i].counts + "'";
      builds[i].server =
          std::make_unique<ServerProcess>(paths[i], folder.store(), folder.path(), environment);
      if (ZelServeBench::ReadAllocCounts(builds[i].counts).threads.empty())
        throw std::runtime_error("the counting allocator did not start in " + paths[i]);
    }
    const ZelServeBench::FirstChannel channel =
        ZelServeBench::ReadFirstChannel(builds[1].server->port());
    const int64_t firstMs = channel.firstMs;
    const int64_t lastMs = channel.lastMs;
    std::printf("%u cores; baseline %s, this %s; %d s a run after 3 s of start, %d rounds\n",
                std::thread::hardware_concurrency(), options.baseline.c_str(),
                options.zelstream.c_str(), options.seconds, options.rounds);
    std::printf("%-24s %-8s %9s %12s %12s %14s %10s\n", "case", "build", "pictures", "CPU us/pic",
                "allocs/pic", "foreign/pic", "KB/pic");
    std::map<std::string, std::vector<Figures>> all[2];
    std::vector<std::string> order;
    for (int round = 0; round < options.rounds; ++round) {
      size_t index = 0;  // of the case in the round
      for (const bool h264 : options.h264) {
        for (const bool paced : options.paced) {
          for (const int n : options.viewers) {
            const std::string name = Case(h264, paced, n);
            if (round == 0) order.push_back(name);
            // Taking turns: which build goes first changes with each run.
            const size_t first = (index++ + static_cast<size_t>(round)) % 2;
            for (size_t k = 0; k < 2; ++k) {
              const size_t b = (first + k) % 2;
              const Figures f = Measure(builds[b], n, h264, paced, options.seconds, firstMs,
                                        lastMs - firstMs, round);
              all[b][name].push_back(f);
              std::printf("%-24s %-8s %9llu %12.1f %12.2f %14.2f %10.1f\n", name.c_str(),
                          builds[b].name.c_str(), static_cast<unsigned long long>(f.pictures),
                          f.cpuMicroseconds, f.allocs, f.foreign, f.kilobytes);
              std::fflush(stdout);
            }
          }
        }
      }
    }
    // The means over the rounds, side by side.
    std::printf("\nmeans over %d rounds: baseline -> this (ratio this / baseline)\n",
                options.rounds);
    std::printf("%-24s %24s %22s %24s\n", "case", "CPU us/pic", "allocs/pic", "foreign/pic");
    Json rows = Json::array();
    for (const std::string& name : order) {
      Figures mean[2];
      for (size_t b = 0; b < 2; ++b) {
        for (const Figures& f : all[b][name]) {
          mean[b].pictures += f.pictures;
          mean[b].cpuMicroseconds += f.cpuMicroseconds / options.rounds;
          mean[b].allocs += f.allocs / options.rounds;
          mean[b].foreign += f.foreign / options.rounds;
          mean[b].kilobytes += f.kilobytes / options.rounds;
        }
      }
      const double cpuRatio =
          mean[0].cpuMicroseconds > 0 ? mean[1].cpuMicroseconds / mean[0].cpuMicroseconds : 0;
      std::printf("%-24s %8.1f -> %6.1f (%.2f) %9.2f -> %8.2f %11.2f -> %8.2f\n", name.c_str(),
                  mean[0].cpuMicroseconds, mean[1].cpuMicroseconds, cpuRatio, mean[0].allocs,
                  mean[1].allocs, mean[0].foreign, mean[1].foreign);
      rows.push_back({{"case", name},
                      {"baseline",
                       {{"cpuUs", mean[0].cpuMicroseconds},
                        {"allocs", mean[0].allocs},
                        {"foreign", mean[0].foreign},
                        {"pictures", mean[0].pictures}}},
                      {"this",
                       {{"cpuUs", mean[1].cpuMicroseconds},
                        {"allocs", mean[1].allocs},
                        {"foreign", mean[1].foreign},
                        {"pictures", mean[1].pictures}}},
                      {"cpuRatio", cpuRatio}});
    }
    std::printf(
        "\n%s\n",
        Json{{"cores", std::thread::hardware_concurrency()}, {"rows", rows}}.dump().c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "picture_cost_bench: %s\n", error.what());
    return 1;
  }
}
