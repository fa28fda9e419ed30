// The round trip of a viewer's `show` (the exact picture at a time, 640x360 JPEG) against
// zelstream serve, by the number of pictures between the position and its key frame; and a
// drag: shows of positions moving forward within one GOP, each sent when the one before has
// been answered, as the viewer's newest-wins scrub sends them; and a hand's drag, whose
// position moves on with the wall clock while a show is on its way.
//
//   show_bench [--zelstream PATH] [--store FILE] [--rounds N] [--offsets 0,7,14,...]
//
// Without --store a 20 s 1920x1080 H.264 recording (a key frame every 50 pictures) is made in a
// temporary folder first. The server runs as its own process, so that a profiler can be
// attached to it (its pid is printed).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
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

constexpr int64_t kFrameMs = 40;  // 25 pictures per second
constexpr int kGop = 50;

struct Options {
  std::string zelstream = "build/plain/bin/zelstream";
  std::string store;
  int rounds = 20;
  std::vector<int> offsets = {0, 7, 14, 21, 28, 35, 42, 49};
};

std::vector<int> ReadList(const std::string& text) {
  std::vector<int> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::stoi(item));
  return values;
}

Options ReadOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--zelstream") {
      options.zelstream = value;
    } else if (name == "--store") {
      options.store = value;
    } else if (name == "--rounds") {
      options.rounds = std::stoi(value);
    } else if (name == "--offsets") {
      options.offsets = ReadList(value);
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return options;
}

// A session in the still mode the viewer's review uses.
class StillSession {
 public:
  explicit StillSession(uint16_t port) : session_(port, "/api/channels/1/session") {
    session_.Send(R"({"type":"play","mode":"live","output":{"format":"jpeg","width":640,)"
                  R"("height":360}})");
    std::this_thread::sleep_for(300ms);
    while (session_.Receive(50ms)) {
    }
  }
  // Sends a show and waits for its picture (the one with the chunk-end flag); the round trip
  // in milliseconds and the sample id of the picture.
  std::pair<double, int64_t> Show(int64_t atMs) {
    const Clock::time_point sent = Clock::now();
    session_.Send(R"({"type":"show","at":)" + std::to_string(atMs) + "}");
    for (;;) {
      const std::optional<ZelServe::Client::Message> message = session_.Receive(5000ms);
      if (!message) throw std::runtime_error("a show was not answered");
      if (!message->binary) continue;
      const std::optional<ZelServe::MessageHeader> header = ZelServe::DecodeHeader(message->bytes);
      if (!header || (header->flags & ZelServe::kFlagChunkEnd) == 0) continue;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      return {ms, header->sampleId};
    }
  }

 private:
  ZelServe::Client::Session session_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  const auto index =
      static_cast<size_t>(std::lround(share * static_cast<double>(values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ReadOptions(argc, argv);
    const ZelServeBench::BenchFolder folder("show_bench", options.zelstream, options.store,
                                            "--pattern 1920x1080@25 --gop " + std::to_string(kGop) +
                                                " --texture --number-blocks --duration 20s",
                                            "20 s of 1920x1080 H.264, GOP " + std::to_string(kGop));
    ServerProcess server(options.zelstream, folder.store(), folder.path());
    const Json channels = Json::parse(ZelServe::Client::Get(server.port(), "/api/channels").body);
    const Json& channel = channels["channels"][0];
    const int64_t firstMs =
        ZelServe::EpochMs(*ZelServe::ParseRequestTime(channel["first"].get<std::string>()));
    const int64_t lastMs =
        ZelServe::EpochMs(*ZelServe::ParseRequestTime(channel["last"].get<std::string>()));
    const int64_t gopMs = kGop * kFrameMs;
    const int gops = static_cast<int>((lastMs - firstMs) / gopMs);
    std::printf("server pid %ld; %u cores; load average ", server.pid(),
                std::thread::hardware_concurrency());
    std::fflush(stdout);
    std::system("cut -d' ' -f1 /proc/loadavg");
    StillSession session(server.port());

    // Paced: each position alone, GOP after GOP.
    std::printf("show round trip by pictures after the key frame (%d rounds each):\n",
                options.rounds);
    std::printf("offset  median ms  p95 ms\n");
    for (const int offset : options.offsets) {
      std::vector<double> times;
      for (int round = 0; round < options.rounds; ++round) {
        const int gop = 1 + round % std::max(1, gops - 1);
        times.push_back(session.Show(firstMs + gop * gopMs + offset * kFrameMs).first);
      }
      std::printf("%6d  %9.1f  %6.1f\n", offset, Median(times), Percentile(times, 0.95));
      std::fflush(stdout);
    }

    // Drag: positions 3 pictures apart moving forward over the recording, each sent when the
    // one before was answered.
    std::vector<double> drag;
    const int64_t step = 3 * kFrameMs;
    for (int64_t at = firstMs + gopMs; at + step < lastMs; at += step) {
      drag.push_back(session.Show(at).first);
    }
    std::printf("drag (forward, 3 pictures apart, %zu shows): median %.1f ms, p95 %.1f ms\n",
                drag.size(), Median(drag), Percentile(drag, 0.95));

    // A hand's drag: the position moves on with the wall clock (the recording in 4 s, as the
    // viewer's benchmark drags it), and each show asks for where the hand is when the one
    // before has been answered: a late answer makes the next position further away.
    std::vector<double> hand;
    const Clock::time_point began = Clock::now();
    const double recordedPerWallMs = static_cast<double>(lastMs - firstMs - gopMs) / 4000.0;
    for (;;) {
      const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      const auto at = firstMs + gopMs + static_cast<int64_t>(wallMs * recordedPerWallMs);
      if (at >= lastMs) break;
      hand.push_back(session.Show(at).first);
    }
    std::printf("hand's drag (the recording in 4 s, %zu shows): median %.1f ms, p95 %.1f ms\n",
                hand.size(), Median(hand), Percentile(hand, 0.95));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "show_bench: %s\n", failure.what());
    return 1;
  }
  return 0;
}
