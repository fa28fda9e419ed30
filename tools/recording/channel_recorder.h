// One camera recorded into one channel on a thread of its own: connect, record, and after a
// drop, an end of stream or a stall reconnect with back-off; every connection's recording
// starts with a key frame, and the time in between stays a gap in the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/tools/stream_ingest.h"
#include "tools/recording/service_config.h"

namespace Zel::Recording {

// How every recorder of a service waits and stamps.
struct RecorderSettings {
  std::chrono::milliseconds firstRetry{1000};  // doubled after each failed connection
  std::chrono::milliseconds longestRetry{30000};
  std::chrono::milliseconds stallLimit{10000};
  std::function<uint64_t()> clock;  // the arrival clock; empty: the machine's
  // Called on the recorder's thread when the store refuses a picture, before it is tried once
  // more (the service frees space there); may be empty.
  std::function<void(int64_t channel)> storeRefused;
};

enum class RecorderState { kConnecting, kRecording, kWaiting, kStopped };
const char* StateName(RecorderState state);

// What a recorder has done; a copy taken under its lock.
struct RecorderStatus {
  int64_t channel = 0;
  std::string name;
  std::string source;  // shown form
  RecorderState state = RecorderState::kConnecting;
  bool connected = false;
  uint64_t pictures = 0;  // written, over every connection
  uint64_t keyFrames = 0;
  uint64_t bytes = 0;
  uint64_t runs = 0;             // connections that recorded at least one picture
  uint64_t failures = 0;         // connections that failed or ended
  uint64_t firstTime = 0;        // of the first picture written, 0 before
  uint64_t lastTime = 0;         // of the newest
  double picturesPerSecond = 0;  // over the last two seconds
  uint8_t codecType = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool storeRefusing = false;  // the last write failed: nothing is written until space returns
  std::string lastError;       // empty when there was none
  std::string note;            // what the source's ingest said once (ignored streams, ...)
  int64_t retryInMs = 0;       // while waiting
};

// One thing that happened, for the service's log: connected, lost, changed, refused.
struct RecorderEvent {
  int64_t channel = 0;
  std::string kind;  // "connected", "lost", "changed", "note", "store"
  std::string text;
};

class ChannelRecorder {
 public:
  // `server` is borrowed and outlives the recorder. `events` receives events on the recorder's
  // thread.
  ChannelRecorder(uint64_t server, CameraConfig camera, RecorderSettings settings,
                  std::function<void(const RecorderEvent&)> events);
  // Stops and joins.
  ~ChannelRecorder();
  ChannelRecorder(const ChannelRecorder&) = delete;
  ChannelRecorder& operator=(const ChannelRecorder&) = delete;

  void Start();
  // Ends the connection and the thread; what was written stays. Returns once the thread ended.
  void Stop();

  const CameraConfig& camera() const { return camera_; }
  RecorderStatus Status() const;

 private:
  void Run();
  // One connection: open, record until it fails or the recorder stops. True when it recorded.
  bool Connect(std::string* error);
  bool WriteSample(const Media::Sample& sample, std::string* error);
  bool OpenRecorder(std::string* error);
  // Adds a written sample to the status; under mutex_.
  void Count(const Media::Sample& sample);
  void Wait(std::chrono::milliseconds delay);
  void Emit(const std::string& kind, const std::string& text);

  const uint64_t server_;
  const CameraConfig camera_;
  const RecorderSettings settings_;
  const std::function<void(const RecorderEvent&)> events_;
  uint64_t recorder_ = 0;       // the channel's recorder handle, recorder thread only
  uint64_t channelNewest_ = 0;  // recorder thread only: stamps go above it
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                  // guarded by mutex_
  Media::StreamIngest* ingest_ = nullptr;  // guarded by mutex_: the open connection
  RecorderStatus status_;                  // guarded by mutex_
  std::deque<std::chrono::steady_clock::time_point> recent_;  // guarded by mutex_
  std::chrono::steady_clock::time_point lastStoreMessage_;    // recorder thread only
};

}  // namespace Zel::Recording
