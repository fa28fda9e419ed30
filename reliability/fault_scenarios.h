// The requests of the fault sweep: one streamer of the component, made by its factory, asked
// for one kind of work again and again (each database play mode, a locate, live playback, a
// plain and a time-lapse transfer, both peeks), and what the client got from each request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/playback_test_support.h"
#include "frame/zel_media_streamer_api.h"
#include "live/live_test_support.h"

namespace Zel::Reliability {

enum class Scenario {
  kForward,       // mode 2 from a position text at the first picture
  kBackward,      // mode 3 from a position text at the last picture
  kFastForward,   // mode 4 at speed 1 from the first picture
  kFastBackward,  // mode 5 at speed 1 from the last picture
  kPauseAt,       // mode 1 with a position text: one picture, then paused
  kBeginOfData,   // mode 8: the first key frame
  kEndOfData,     // mode 9: the last key frame
  kRefresh,       // mode 20 without a locate: the last key frame, refreshed
  kLocate,        // mode 9, then mode 2 locating a picture in the middle
  kLive,          // mode 11 with a stream parameter change, then mode 1
  kTransfer,      // BeginTransfer, TransferNext to the end, EndTransfer
  kTimeLapse,     // the same, one key frame per second of recording
  kPeekLive,      // PeekLiveIFrame
  kPeekRecorded,  // PeekRecordedIFrame
};

const char* ScenarioName(Scenario scenario);
// The scenario plays on the streamer's worker in a database mode.
bool PlaysDatabase(Scenario scenario);

// The recorded channel the requests play, and the channel a live feed writes while a live
// scenario runs.
inline constexpr int64_t kRecordedChannel = 3;
inline constexpr int64_t kLiveChannel = 7;

// The store and what its recorded channel holds, in SampleId order.
struct SweepRecording {
  uint64_t server = 0;
  std::vector<Testing::RecordedPicture> pictures;
};

// Records the sweep's channel into `store`: 40 pictures at 40 ms, a key frame every 10.
SweepRecording RecordSweepChannel(Testing::RecordedStore& store);

// What one request brought the client.
struct Outcome {
  std::vector<int64_t> sampleIds;    // recorded pictures of the client callback, by SampleId
  std::vector<uint64_t> timeStamps;  // the client callback's pictures' time stamps
  std::vector<uint8_t> keyFrames;    // 1 where the client's picture is a key frame
  std::vector<uint32_t> flags;       // the DeliveryInfo flags of the client's pictures
  std::vector<uint32_t> statuses;    // status codes of the client callback
  std::vector<uint64_t> peekTimes;   // time stamps of the pictures handed to the peek callback
  std::vector<int32_t> results;      // BeginTransfer and TransferNext, or PeekLiveIFrame
  bool completed = false;            // all of the request's work was seen done
};

// What a request of `scenario` brings when nothing fails. Live pictures are not fixed (the
// feed runs on); for kLive only `statuses` and the least number of pictures hold.
Outcome ExpectedOutcome(Scenario scenario, const SweepRecording& recording);

// Writes the live channel while it lives: the live test clip over and over, one picture every
// 10 ms, with time stamps 40 ms apart that go on from one feed to the next in a process.
class LiveFeed {
 public:
  explicit LiveFeed(uint64_t server);
  ~LiveFeed();
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // The live streams of the channel that are open now, with their parameters.
  std::vector<StreamParameters> Streams() const { return recorder_.Streams(); }
  bool ok() const { return !refused_.load(); }

 private:
  LiveTesting::Recorder recorder_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refused_{false};
  std::thread thread_;
};

// One streamer of the recorded channel with a registered client, asked again and again for
// the scenario's work. Test thread only.
class ScenarioSession {
 public:
  ScenarioSession(Scenario scenario, const SweepRecording& recording);
  ~ScenarioSession();
  ScenarioSession(const ScenarioSession&) = delete;
  ScenarioSession& operator=(const ScenarioSession&) = delete;

  bool created() const { return streamer_ != nullptr; }
  // Issues the scenario's request and waits until its work is seen done, or until `failed()`
  // holds and the component has gone quiet. Every wait is bounded; a request that neither
  // completes nor fails within the patience comes back with completed false.
  Outcome Request(const std::function<bool()>& failed);
  // Ends the worker with PlayMode::Terminate; the statuses that came during the call.
  std::vector<uint32_t> EndRun();
  // Releases the streamer (which stops it); the statuses that came during the release.
  std::vector<uint32_t> Release();

  std::vector<uint32_t> AllStatuses() const { return client_.statuses(); }
  // What is wrong with each malformed picture the client received, in order.
  std::vector<std::string> MalformedPictures() const;
  uint32_t ClientReferences() const { return client_.references(); }
  uint32_t PeekReferences() const { return peek_.references(); }

 private:
  struct Marks {
    std::size_t frames = 0;
    std::size_t statuses = 0;
    std::size_t peeks = 0;
  };
  Marks Now() const;
  // Polls `done` until it holds (true), or until `failed()` holds and nothing has reached the
  // client for a while (false), or the patience runs out (false). Database playback sees the
  // client's buffer reported as drained meanwhile.
  bool WaitFor(const std::function<bool()>& done, const std::function<bool()>& failed);
  // The pictures since `from` end with the expected ones' last, and are at least as many.
  bool ReachedEnd(const Marks& from, const Outcome& expected) const;
  bool StatusesEndWith(const Marks& from, const std::vector<uint32_t>& tail) const;
  void Play(int32_t mode, const std::u16string& text, int64_t sampleId = 0);
  Outcome Collect(const Marks& from) const;

  // `from` moves past what the request does before its own work.
  bool RequestDatabase(const std::function<bool()>& failed, Marks& from);
  bool RequestLocate(const std::function<bool()>& failed);
  bool RequestLive(const std::function<bool()>& failed, const Marks& from);
  bool RequestTransfer(Outcome& outcome);
  bool RequestPeekLive(Outcome& outcome);
  bool RequestPeekRecorded(const Marks& from);

  const Scenario scenario_;
  const SweepRecording& recording_;
  const Outcome expected_;
  Testing::PlaybackClient client_;
  LiveTesting::PeekCallback peek_;
  std::unique_ptr<LiveFeed> feed_;
  IZelMediaStreamer* streamer_ = nullptr;
  uint32_t requests_ = 0;
  bool lastCompleted_ = true;  // the request before brought all of its work
};

}  // namespace Zel::Reliability
