// The client's side of a running playback: takes the delivered pictures from the callback's
// queue, hands them to the command, reports the buffer level to the streamer as a streaming
// server does (so that its flow control works), and decides when to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/zel_media_streamer_api.h"
#include "tools/zelstream/picture_client.h"
#include "tools/zelstream/progress_bar.h"

namespace Zelstream {

// Figures of the pictures a run delivered.
struct PictureStats {
  uint64_t pictures = 0;
  uint64_t keyFrames = 0;
  uint64_t bytes = 0;
  uint64_t firstTime = 0, lastTime = 0;  // of the first and the last picture delivered
  uint64_t minTime = 0, maxTime = 0;     // the range of recorded time they cover
  uint32_t width = 0, height = 0;        // of the last picture
  uint8_t codecType = 0;                 // of the last picture
  uint64_t levelReports = 0;             // SetBufferLevel calls
  double firstPictureSeconds = 0;        // from the start to the first picture
  double seconds = 0;                    // from the start to the last picture
  std::vector<uint64_t> deliveredTimes;  // the recorded time of each picture, as delivered

  void Add(const Picture& picture);
};

// Why a loop ended.
enum class LoopEnd {
  kReached,      // the command's end condition (end of the recording, one-shot done)
  kCount,        // --count pictures
  kDuration,     // --duration of running
  kIdle,         // no further picture for the idle time after the last one
  kNoPicture,    // nothing within the first-picture wait
  kInterrupted,  // Ctrl-C
  kTimeout,      // the overall limit
};
const char* LoopEndText(LoopEnd end);

struct LoopLimits {
  std::optional<uint64_t> count;                  // stop after this many pictures
  std::optional<std::chrono::milliseconds> run;   // stop after this long
  std::chrono::milliseconds firstPicture{10000};  // the longest wait for the first picture
  std::optional<std::chrono::milliseconds> idle;  // the longest pause after a picture
  std::chrono::milliseconds overall{600000};      // the hard limit of the whole run
  bool realtime = false;  // hand pictures on at their recorded pace (divided by speed)
  double speed = 1.0;
};

// Decides after each picture (true: the end is reached) and between pictures (a status that
// ends the run); both run on the loop's thread.
struct LoopHooks {
  std::function<bool(const Picture&)> onPicture;
  std::function<bool()> finishedByStatus;
};

// Runs until an end; `started` is when the play request was made.
LoopEnd RunPictureLoop(PictureClient& client, Zel::IZelMediaStreamer* streamer,
                       const LoopLimits& limits, const LoopHooks& hooks,
                       std::chrono::steady_clock::time_point started, PictureStats& stats,
                       ProgressBar* progress);

}  // namespace Zelstream
