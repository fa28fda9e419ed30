// The picture loop of play and live: drain, report the buffer level, pace, stop.
#include "tools/zelstream/picture_loop.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "tools/zelstream/interrupt.h"

namespace Zelstream {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client reports its level after at most this many pictures, and whenever it has drained
// its queue or waited a turn, like a server that sends pictures on to its viewers.
constexpr uint64_t kReportEvery = 16;
constexpr milliseconds kTurn{50};

}  // namespace

void PictureStats::Add(const Picture& picture) {
  const uint64_t time = picture.time();
  if (pictures == 0) {
    firstTime = minTime = maxTime = time;
  }
  lastTime = time;
  minTime = std::min(minTime, time);
  maxTime = std::max(maxTime, time);
  ++pictures;
  keyFrames += picture.keyFrame() ? 1 : 0;
  bytes += picture.payload.size();
  width = picture.picture.width;
  height = picture.picture.height;
  codecType = picture.header.codecType;
  deliveredTimes.push_back(time);
}

const char* LoopEndText(LoopEnd end) {
  switch (end) {
    case LoopEnd::kReached:
      return "reached";
    case LoopEnd::kCount:
      return "count";
    case LoopEnd::kDuration:
      return "duration";
    case LoopEnd::kIdle:
      return "idle";
    case LoopEnd::kNoPicture:
      return "no picture";
    case LoopEnd::kInterrupted:
      return "interrupted";
    case LoopEnd::kTimeout:
      return "timeout";
  }
  return "unknown";
}

LoopEnd RunPictureLoop(PictureClient& client, Zel::IZelMediaStreamer* streamer,
                       const LoopLimits& limits, const LoopHooks& hooks, Clock::time_point started,
                       PictureStats& stats, ProgressBar* progress) {
  uint64_t sinceReport = 0;
  Clock::time_point lastPicture = started;
  Clock::time_point paceStart{};
  const auto report = [&] {
    streamer->SetBufferLevel(0, 0, static_cast<int32_t>(client.queued()));
    ++stats.levelReports;
    sinceReport = 0;
  };
  while (true) {
    const Clock::time_point now = Clock::now();
    if (Interrupted()) return LoopEnd::kInterrupted;
    if (now - started >= limits.overall) return LoopEnd::kTimeout;
    if (limits.run && now - started >= *limits.run) return LoopEnd::kDuration;
    if (hooks.finishedByStatus && hooks.finishedByStatus()) return LoopEnd::kReached;
    if (stats.pictures == 0 && now - started >= limits.firstPicture) return LoopEnd::kNoPicture;
    if (stats.pictures > 0 && limits.idle && now - lastPicture >= *limits.idle) {
      return LoopEnd::kIdle;
    }

    std::optional<Picture> picture = client.Next(kTurn);
    if (!picture) {
      report();
      continue;
    }
    if (limits.realtime) {
      // Each picture is due at its distance in recorded time from the first, at the speed
      // asked for; the queue meanwhile fills and the streamer's flow control holds it.
      if (stats.pictures == 0) paceStart = Clock::now();
      const double distance =
          std::fabs(static_cast<double>(picture->time()) - static_cast<double>(stats.firstTime));
      const Clock::time_point due =
          paceStart +
          milliseconds(stats.pictures == 0 ? 0 : static_cast<int64_t>(distance / limits.speed));
      while (!Interrupted() && Clock::now() < due) {
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), kTurn));
        report();
      }
    }
    if (stats.pictures == 0) {
      stats.firstPictureSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    }
    stats.Add(*picture);
    lastPicture = Clock::now();
    stats.seconds = std::chrono::duration<double>(lastPicture - started).count();
    if (progress != nullptr) progress->Update(stats.pictures);
    const bool reached = hooks.onPicture && hooks.onPicture(*picture);
    if (++sinceReport >= kReportEvery || client.queued() == 0) report();
    if (reached) return LoopEnd::kReached;
    if (limits.count && stats.pictures >= *limits.count) return LoopEnd::kCount;
  }
}

}  // namespace Zelstream
