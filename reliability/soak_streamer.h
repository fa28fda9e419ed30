// One streamer of the soak: a client callback that checks every picture and the order of every
// status it receives, and a controller thread that steers the streamer at random (play modes,
// speeds, position texts, locates, output sizes, zooms, encoder flags, bit rates, frame
// intervals, buffer levels, stream parameters, peeks, transfers, stops and releases).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/test_counted_object.h"
#include "frame/zel_media_streamer_api.h"
#include "reliability/soak_recorder.h"

namespace Zel::Reliability {

// What the soak's streamers did and received, summed at the end.
struct SoakFigures {
  uint64_t pictures = 0;      // pictures handed to client callbacks
  uint64_t jpegPictures = 0;  // of which JPEG (recorded as JPEG or transcoded to it)
  uint64_t bytes = 0;         // their payload bytes
  uint64_t peekPictures = 0;  // pictures handed to peek callbacks
  uint64_t statuses = 0;
  uint64_t actions = 0;  // control calls made
  uint64_t playRequests = 0;
  uint64_t stops = 0;  // Terminate, Stop and releases
  uint64_t transfers = 0;
  uint64_t peeks = 0;
  std::array<uint64_t, 32> requestsByMode{};  // play requests per mode number (31: others)

  void Add(const SoakFigures& other);
};

// Receives the pictures and statuses of one streamer and checks them as they come. Any thread.
class SoakClient final : public Testing::CountedCallback {
 public:
  // What the controller is doing, for the status checks.
  enum class Phase { kStopped, kRunning, kStopping, kPeekingRecorded };

  SoakClient() = default;
  ~SoakClient() override = default;
  SoakClient(const SoakClient&) = delete;
  SoakClient& operator=(const SoakClient&) = delete;

  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const DeliveryInfo* info) override;
  HRESULT OnStatus(uint32_t status) override;

  // The status checks: statuses that come in a phase are collected and checked when it ends.
  void Enter(Phase phase);
  // Ends a stop: the statuses that came during it end with Stopped, after the worker's closing
  // Paused and Ended when there were more.
  void EndStop(const char* how);
  // Ends a recorded peek: its three notifications came, and nothing else.
  void EndPeekRecorded();

  // Names the peek that runs now, for the reports; a text that lives for the process.
  void NamePeek(const char* name) { peekName_.store(name); }
  // The next picture must be a key frame (the first of `what`); null: no longer.
  void ExpectKeyFrame(const char* what);
  // Checks a picture handed to a peek callback.
  void PeekPicture(const SampleHeader* header, const PictureInfo* picture, uint32_t payloadLength);
  // The client's buffer: takes up to `count` of the pictures received and not yet taken;
  // returns what is left.
  int32_t TakeFromBuffer(int32_t count);
  std::vector<std::string> problems() const;
  SoakFigures figures() const;
  void Problem(std::string text);

 private:
  void CheckPicture(const SampleHeader* header, const PictureInfo* picture, uint32_t payloadLength,
                    const char* receiver);
  void ProblemLocked(std::string text);

  std::atomic<int32_t> buffered_{0};
  std::atomic<const char*> peekName_{"peek"};
  mutable std::mutex mutex_;
  Phase phase_ = Phase::kStopped;      // guarded by mutex_
  std::vector<uint32_t> window_;       // guarded by mutex_: statuses of the phase
  std::vector<std::string> problems_;  // guarded by mutex_: the first ones
  std::size_t problemCount_ = 0;       // guarded by mutex_: all of them
  bool keyFrameDue_ = false;           // guarded by mutex_
  const char* keyFrameFor_ = "";       // guarded by mutex_
  SoakFigures figures_;                // guarded by mutex_
};

// The callback given to the peeks; hands what it receives to the client's checks.
class SoakPeekReceiver final : public IZelMediaStreamerCallbackEx {
 public:
  explicit SoakPeekReceiver(SoakClient& client) : client_(client) {}
  ~SoakPeekReceiver() = default;
  SoakPeekReceiver(const SoakPeekReceiver&) = delete;
  SoakPeekReceiver& operator=(const SoakPeekReceiver&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  HRESULT OnSampleArrived(int64_t, const SampleHeader*, const PictureInfo*) override { return 0; }
  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const DeliveryInfo* info) override;
  HRESULT OnStatus(uint32_t status) override;
  uint32_t references() const { return references_.load(); }

 private:
  SoakClient& client_;
  std::atomic<uint32_t> references_{0};
};

// Drives one streamer until told to finish; owns the streamer and its client.
class SoakStreamer {
 public:
  SoakStreamer(uint64_t server, const SoakRecorder& recorder, unsigned seed);
  ~SoakStreamer();
  SoakStreamer(const SoakStreamer&) = delete;
  SoakStreamer& operator=(const SoakStreamer&) = delete;

  void Start();
  // Asks the controller to finish, waits for it and releases the streamer.
  void Finish();
  // What the controller is doing now and since when, for the hang watch.
  std::string CurrentAction() const;
  std::chrono::steady_clock::duration InAction() const;

  SoakFigures figures() const;
  std::vector<std::string> problems() const { return client_.problems(); }

 private:
  void Run();
  void Act();
  void Begin(const char* action);
  void Make();
  void ReleaseStreamer(const char* how);
  void Play();
  void Transfer();
  void PeekRecorded();

  const uint64_t server_;
  const SoakRecorder& recorder_;
  std::mt19937 random_;
  SoakClient client_;
  SoakPeekReceiver peek_{client_};
  IZelMediaStreamer* streamer_ = nullptr;
  bool running_ = false;  // a worker may run (a play request since the last stop)
  SoakFigures figures_;
  std::atomic<bool> finish_{false};
  std::thread thread_;
  mutable std::mutex actionMutex_;
  const char* action_ = "starting";                    // guarded by actionMutex_
  std::chrono::steady_clock::time_point actionStart_;  // guarded by actionMutex_
};

}  // namespace Zel::Reliability
