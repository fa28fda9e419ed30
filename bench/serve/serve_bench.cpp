// The load benchmark of zelstream serve: N WebSocket viewers of ours (N = 1, 4, 16, 64) on one
// server process, each playing 640x360 JPEG (or H.264 passed through as fragmented MP4) at
// 25 pictures per second in real time: the share of pictures on time (arrived within one
// frame interval of their due time), the server's CPU per session and its memory; then the
// same viewers unpaced, for the server's aggregate throughput against N x one viewer.
//
//   serve_bench [--zelstream PATH] [--store FILE] [--seconds S] [--viewers 1,4,16,64]
//
// Without --store a 60 s 1280x720 H.264 recording is made in a temporary folder first. The
// server runs as its own process (zelstream serve), so that its CPU time and memory are its
// own; the viewers run in this one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/serve/server_process.h"
#include "tools/serve/session_protocol.h"
#include "tools/serve/viewer_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using ZelServeBench::ServerProcess;

constexpr double kFrameMs = 40;  // 25 pictures per second

struct Options {
  std::string zelstream = "build/plain/bin/zelstream";
  std::string store;
  int seconds = 20;
  std::vector<int> viewers = {1, 4, 16, 64};
};

struct ViewerResult {
  uint64_t pictures = 0;
  uint64_t onTime = 0;
  uint64_t dropped = 0;
  bool failed = false;
};

// One viewer: plays from `fromMs` for `seconds`, paced (a 25 pictures/s display that reports
// what it holds unshown) or as fast as the server sends.
ViewerResult RunViewer(uint16_t port, int64_t fromMs, bool h264, bool paced, int seconds) {
  ViewerResult result;
  try {
    ZelServe::Client::Session session(port, "/api/channels/1/session");
    const std::string output =
        h264 ? R"({"format":"h264"})" : R"({"format":"jpeg","width":640,"height":360})";
    session.Send(R"({"type":"play","mode":"forward","from":)" + std::to_string(fromMs) +
                 R"(,"output":)" + output + "}");
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    Clock::time_point start{};
    int64_t firstMs = 0;
    std::vector<Clock::time_point> due;  // of pictures arrived and not yet shown
    Clock::time_point lastReport = Clock::now();
    while (Clock::now() < end) {
      std::optional<ZelServe::Client::Message> message = session.Receive(5ms);
      const Clock::time_point now = Clock::now();
      if (message && message->binary) {
        const auto header = ZelServe::DecodeHeader(message->bytes);
        if (!header || header->kind == ZelServe::MessageKind::kMp4Init) continue;
        if (result.pictures == 0) {
          start = now;
          firstMs = header->timeMs;
        }
        ++result.pictures;
        const Clock::time_point dueAt = start + std::chrono::milliseconds(header->timeMs - firstMs);
        // On time: there before its due time plus one frame interval.
        if (now <= dueAt + std::chrono::milliseconds(static_cast<int>(kFrameMs))) ++result.onTime;
        if (paced) due.push_back(dueAt);
      } else if (message && message->bytes.find("\"dropped\"") != std::string::npos) {
        result.dropped += Json::parse(message->bytes).value("pictures", 0);
      }
      if (paced) {
        due.erase(std::remove_if(due.begin(), due.end(), [&](auto t) { return t <= now; }),
                  due.end());
        if (now - lastReport >= 100ms) {
          session.Send(R"({"type":"buffer","pictures":)" + std::to_string(due.size()) + "}");
          lastReport = now;
        }
      }
      if (session.closed()) break;
    }
  } catch (const std::exception&) {
    result.failed = true;
  }
  return result;
}

struct RunFigures {
  int viewers = 0;
  uint64_t pictures = 0;
  double onTimeShare = 0;
  double picturesPerSecond = 0;
  double cpuPerSession = 0;  // cores
  double rssMb = 0;
  double peakMb = 0;
  int failed = 0;
  uint64_t dropped = 0;
};

RunFigures Run(const ServerProcess& server, int viewers, bool h264, bool paced, int seconds,
               int64_t firstMs, int64_t spanMs) {
  // The sessions of the run before are given back first (their streamers stop on the
  // server's threads), so that their cost is not counted here.
  std::this_thread::sleep_for(3s);
  std::vector<ViewerResult> results(viewers);
  std::vector<std::thread> threads;
  std::mt19937 random(7 + viewers);
  const double cpuBefore = server.CpuSeconds();
  const Clock::time_point began = Clock::now();
  for (int i = 0; i < viewers; ++i) {
    // Each viewer starts somewhere else in the recording, leaving room for the run.
    const int64_t room = std::max<int64_t>(1, spanMs - static_cast<int64_t>(seconds) * 1000 - 2000);
    const int64_t from = firstMs + static_cast<int64_t>(random() % room);
    threads.emplace_back(
        [&, i, from] { results[i] = RunViewer(server.port(), from, h264, paced, seconds); });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  RunFigures figures;
  figures.viewers = viewers;
  uint64_t onTime = 0;
  for (const ViewerResult& result : results) {
    figures.pictures += result.pictures;
    onTime += result.onTime;
    figures.failed += result.failed ? 1 : 0;
    figures.dropped += result.dropped;
  }
  figures.onTimeShare = figures.pictures ? double(onTime) / double(figures.pictures) : 0;
  figures.picturesPerSecond = double(figures.pictures) / elapsed;
  figures.cpuPerSession = (server.CpuSeconds() - cpuBefore) / elapsed / viewers;
  figures.rssMb = server.MemoryMb("VmRSS");
  figures.peakMb = server.MemoryMb("VmHWM");
  return figures;
}

Options ReadOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--zelstream")
      options.zelstream = value;
    else if (name == "--store")
      options.store = value;
    else if (name == "--seconds")
      options.seconds = std::max(3, std::stoi(value));
    else if (name == "--viewers") {
      options.viewers.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');)
        options.viewers.push_back(std::stoi(item));
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ReadOptions(argc, argv);
    const ZelServeBench::BenchFolder folder("serve_bench", options.zelstream, options.store,
                                            ZelServeBench::kViewerRecording,
                                            ZelServeBench::kViewerRecordingText);
    unsigned cores = std::thread::hardware_concurrency();
    {
      ServerProcess server(options.zelstream, folder.store(), folder.path());
      const ZelServeBench::FirstChannel first = ZelServeBench::ReadFirstChannel(server.port());
      const int64_t firstMs = first.firstMs;
      const int64_t lastMs = first.lastMs;
      std::printf("server: zelstream serve, one process; %u cores; channel 1: %s %dx%d, %.0f s\n",
                  cores, first.codec.c_str(), first.width, first.height,
                  static_cast<double>(lastMs - firstMs) / 1000.0);
      Json rows = Json::array();
      for (const bool h264 : {false, true}) {
        std::printf("\n%s, real time (25 pictures/s per viewer, %d s):\n",
                    h264 ? "H.264 passed through as fragmented MP4" : "640x360 JPEG",
                    options.seconds);
        std::printf(
            "viewers  pictures  on time   pictures/s  CPU/session  RSS MB  peak MB  failed\n");
        for (const int n : options.viewers) {
          const RunFigures f =
              Run(server, n, h264, true, options.seconds, firstMs, lastMs - firstMs);
          std::printf("%7d  %8llu  %6.2f %%  %10.1f  %9.1f %%  %6.0f  %7.0f  %6d\n", n,
                      static_cast<unsigned long long>(f.pictures), 100 * f.onTimeShare,
                      f.picturesPerSecond, 100 * f.cpuPerSession, f.rssMb, f.peakMb, f.failed);
          std::fflush(stdout);
          rows.push_back({{"output", h264 ? "h264" : "jpeg"},
                          {"paced", true},
                          {"viewers", n},
                          {"onTime", f.onTimeShare},
                          {"cpuPerSession", f.cpuPerSession},
                          {"rssMb", f.rssMb},
                          {"failed", f.failed}});
        }
      }
      // Unpaced: the server's throughput as N grows, against N x one viewer (up to the cores).
      std::printf("\n640x360 JPEG as fast as the server sends (8 s):\n");
      std::printf("viewers  pictures/s  vs N x one (N <= cores; beyond: cores x one)\n");
      double one = 0;
      for (const int n : options.viewers) {
        const RunFigures f = Run(server, n, false, false, 8, firstMs, lastMs - firstMs);
        if (n == options.viewers.front()) one = f.picturesPerSecond / n;
        const double ideal = one * std::min<unsigned>(static_cast<unsigned>(n), cores);
        std::printf("%7d  %10.1f  %.2f\n", n, f.picturesPerSecond,
                    ideal > 0 ? f.picturesPerSecond / ideal : 0);
        std::fflush(stdout);
        rows.push_back({{"output", "jpeg"},
                        {"paced", false},
                        {"viewers", n},
                        {"picturesPerSecond", f.picturesPerSecond},
                        {"efficiency", ideal > 0 ? f.picturesPerSecond / ideal : 0}});
      }
      std::printf("\n%s\n", Json{{"cores", cores}, {"rows", rows}}.dump().c_str());
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "serve_bench: %s\n", error.what());
    return 1;
  }
}
