// The fault sweep's requests, their waits and what they are expected to bring.
#include "reliability/fault_scenarios.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "media/tools/sample.h"
#include "reliability/picture_check.h"

namespace Zel::Reliability {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a request waits for its work before it counts as hung.
constexpr std::chrono::seconds kPatience{30};
// After a failure, how long nothing must reach the client before the request is taken as
// finished: the consequences of the failure have played out.
constexpr std::chrono::milliseconds kQuietAfterFailure{150};

// With 40 pictures and a key frame every 10, the expectations below take pictures 0, 10, 20 and 30
// as key frames and 39 as the last picture.
constexpr uint32_t kClipPictures = 40;
constexpr uint32_t kClipKeyInterval = 10;
// Pictures a live request waits for, and the picture of the recording the peek and pause
// requests name (a differential one, 5 after a key frame).
constexpr std::size_t kLivePictures = 12;
// Rounded down to its key frame, 15 / 10 * 10 = 10: the pause is expected to show pictures 10 to
// 15, the recorded peek picture 10 alone.
constexpr std::size_t kMiddlePicture = 15;
// The picture the locate request names.
constexpr std::size_t kLocatedPicture = 20;
// Records per TransferNext of the plain transfer; seconds per step of the time-lapse.
constexpr uint32_t kTransferChunk = 8;
constexpr uint32_t kTimeLapseInterval = 1;
// Calls of a transfer after which it counts as never ending.
constexpr std::size_t kMostTransferCalls = 64;
constexpr uint32_t kPeekWaitMs = 2000;

// Keeps only the bits under the mask, as Collect does for peeked pictures, so that times compare
// without whatever else the field carries.
uint64_t TimeOf(const PictureInfo& picture) { return picture.timeStamp & Media::kTimeStampMask; }

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is left out; "?" is left
// for a value outside the list.
const char* ScenarioName(Scenario scenario) {
  switch (scenario) {
    case Scenario::kForward:
      return "Forward";
    case Scenario::kBackward:
      return "Backward";
    case Scenario::kFastForward:
      return "FastForward";
    case Scenario::kFastBackward:
      return "FastBackward";
    case Scenario::kPauseAt:
      return "PauseAt";
    case Scenario::kBeginOfData:
      return "BeginOfData";
    case Scenario::kEndOfData:
      return "EndOfData";
    case Scenario::kRefresh:
      return "Refresh";
    case Scenario::kLocate:
      return "Locate";
    case Scenario::kLive:
      return "Live";
    case Scenario::kTransfer:
      return "Transfer";
    case Scenario::kTimeLapse:
      return "TimeLapse";
    case Scenario::kPeekLive:
      return "PeekLive";
    case Scenario::kPeekRecorded:
      return "PeekRecorded";
  }
  return "?";
}

// A scenario not listed here counts as database playback, which makes WaitFor report an empty
// client buffer on every poll. Keep the list in step with the switch in ScenarioSession::Request.
bool PlaysDatabase(Scenario scenario) {
  switch (scenario) {
    case Scenario::kLive:
    case Scenario::kTransfer:
    case Scenario::kTimeLapse:
    case Scenario::kPeekLive:
    case Scenario::kPeekRecorded:
      return false;
    default:
      return true;
  }
}

// The channel is read back after recording, so the expectations are built from the sample ids and
// times the store itself holds.
SweepRecording RecordSweepChannel(Testing::RecordedStore& store) {
  store.Record(kRecordedChannel,
               Testing::EncodeClip(kClipPictures, kClipKeyInterval, Testing::kRecordingStart));
  return SweepRecording{store.server(), store.Channel(kRecordedChannel)};
}

// Works out the result of an undisturbed request from the recording alone. The recording must hold
// at least one picture, or `last` wraps around. Time stamps, key frame marks and flags are not
// filled in here.
Outcome ExpectedOutcome(Scenario scenario, const SweepRecording& recording) {
  const std::vector<Testing::RecordedPicture>& pictures = recording.pictures;
  const std::size_t last = pictures.size() - 1;
  // Integer division rounds down to the start of the group: 39 / 10 * 10 = 30.
  const std::size_t lastKey = last / kClipKeyInterval * kClipKeyInterval;
  // Both ends are included: ids(30, 39) names ten pictures and ids(key, key) just one.
  auto ids = [&](std::size_t first, std::size_t end) { return Testing::Ids(pictures, first, end); };
  auto append = [](std::vector<int64_t>& to, const std::vector<int64_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
  };
  Outcome expected;
  expected.completed = true;
  switch (scenario) {
    case Scenario::kForward:
      expected.sampleIds = ids(0, last);
      break;
    case Scenario::kBackward:
      // From the last picture's key frame up to it, then each group before, in decode order.
      for (std::size_t key = lastKey;; key -= kClipKeyInterval) {
        // Gives 30 to 39, 20 to 29, 10 to 19, then 0 to 9. The min matters when the last group is
        // shorter than the interval.
        append(expected.sampleIds, ids(key, std::min(key + kClipKeyInterval - 1, last)));
        // The loop must end before the decrement, because key is unsigned and would wrap below 0.
        if (key == 0) break;
      }
      break;
    case Scenario::kFastForward:
      // Key frames only: 0, 10, 20, 30.
      for (std::size_t key = 0; key <= last; key += kClipKeyInterval) {
        append(expected.sampleIds, ids(key, key));
      }
      break;
    case Scenario::kFastBackward:
      // The last picture decodes from its key frame on; the key frames before it follow.
      append(expected.sampleIds, ids(lastKey, last));
      // After 30 to 39 this adds 20, 10 and 0. Testing key > 0 before subtracting keeps the
      // unsigned value from wrapping; it relies on lastKey being a multiple of the interval.
      for (std::size_t key = lastKey; key > 0;) {
        key -= kClipKeyInterval;
        append(expected.sampleIds, ids(key, key));
      }
      break;
    case Scenario::kPauseAt:
      // The picture decodes from its key frame on: the range from there is shown. It is
      // fetched as the first rows of that range, so the one-shot ends with BeginOfData.
      expected.sampleIds =
          ids(kMiddlePicture / kClipKeyInterval * kClipKeyInterval, kMiddlePicture);
      expected.statuses = {PlayStatus::BeginOfData, PlayStatus::Paused};
      break;
    case Scenario::kBeginOfData:
      expected.sampleIds = ids(0, 0);
      expected.statuses = {PlayStatus::BeginOfData, PlayStatus::Paused};
      break;
    case Scenario::kEndOfData:
      expected.sampleIds = ids(lastKey, lastKey);
      expected.statuses = {PlayStatus::EndOfData, PlayStatus::Paused};
      break;
    case Scenario::kRefresh:
      expected.sampleIds = ids(lastKey, lastKey);
      expected.statuses = {PlayStatus::Refreshed, PlayStatus::Paused};
      break;
    case Scenario::kLocate:
      // The last key frame, then play goes on after the located picture.
      expected.sampleIds = ids(lastKey, lastKey);
      // Pictures 21 to 39: the located picture itself is not expected again.
      append(expected.sampleIds, ids(kLocatedPicture + 1, last));
      expected.statuses = {PlayStatus::EndOfData, PlayStatus::Paused};
      break;
    case Scenario::kLive:
      // The sample ids stay empty, since the number of live pictures that arrive depends on
      // timing.
      expected.statuses = {PlayStatus::Paused};
      break;
    case Scenario::kTransfer:
      // From the key frame of the start picture (5) to the end, a chunk per call.
      expected.sampleIds = ids(0, last);
      // One result per chunk, BeginTransfer's own being the first. The division rounds up: (39 +
      // 8) / 8 = 5 results for 40 pictures, so 1, 1, 1, 1, 0.
      expected.results.assign((last + kTransferChunk) / kTransferChunk, 1);
      expected.results.back() = 0;
      break;
    case Scenario::kTimeLapse:
      expected.sampleIds = ids(0, 0);
      // The 30 is written out rather than derived, so a change to the clip's length, its key
      // interval or kTimeLapseInterval means working it out again.
      append(expected.sampleIds, ids(30, 30));
      expected.results = {1, 0};
      break;
    case Scenario::kPeekLive:
      // This session's streamer is on the recorded channel, so the newest key frame is picture 30
      // of the recording, not one from a live feed.
      expected.peekTimes = {pictures[lastKey].time};
      expected.results = {1};
      break;
    case Scenario::kPeekRecorded:
      expected.peekTimes = {pictures[kMiddlePicture / kClipKeyInterval * kClipKeyInterval].time};
      expected.statuses = {PlayStatus::Paused, PlayStatus::EndOfData, PlayStatus::Ended};
      break;
  }
  return expected;
}

// --- Live feed ----------------------------------------------------------------------------

LiveFeed::LiveFeed(uint64_t server) : recorder_(server, kLiveChannel) {
  // Started in the body, when the recorder and the flags the thread uses have been constructed.
  thread_ = std::thread([this] {
    // Time stamps go on across the feeds of a process: the store refuses earlier ones.
    static std::atomic<uint64_t> written{0};
    const std::vector<std::vector<uint8_t>>& clip = LiveTesting::TestClip();
    while (!stop_.load()) {
      // The number is used up even if the write is then refused, so a refused picture leaves a gap
      // and is not tried again.
      const uint64_t n = written.fetch_add(1);
      const std::vector<uint8_t> sample = LiveTesting::Restamped(
          clip[n % clip.size()], LiveTesting::kFirstTime + n * LiveTesting::kPictureSpacing);
      if (recorder_.Write(sample) == 0) refused_.store(true);
      // The real pace is 10 ms a picture, while the stamps advance by kPictureSpacing whatever the
      // clock says.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

LiveFeed::~LiveFeed() {
  // The flag is looked at only between pictures, so the join may wait for a write and its pause to
  // finish. It must come before recorder_ is destroyed.
  stop_.store(true);
  thread_.join();
}

// --- Session ------------------------------------------------------------------------------

ScenarioSession::ScenarioSession(Scenario scenario, const SweepRecording& recording)
    : scenario_(scenario), recording_(recording), expected_(ExpectedOutcome(scenario, recording)) {
  // The feed is started before the streamer is created, so a live session has its recorder from
  // the beginning.
  if (scenario == Scenario::kLive) feed_ = std::make_unique<LiveFeed>(recording.server);
  const int64_t channel = scenario == Scenario::kLive ? kLiveChannel : kRecordedChannel;
  // A failed creation is a possible outcome of the sweep, not an error of the session: streamer_
  // stays null, and Request, EndRun and Release check for that.
  if (CreateZelMediaStreamerObject(&streamer_, recording.server, channel) != S_OK) {
    streamer_ = nullptr;
    return;
  }
  streamer_->SetCallback(&client_);
}

ScenarioSession::~ScenarioSession() { Release(); }

// Records how much the client has received so far, so that a later call can tell what is new. The
// three counts are read one after another, so a picture may arrive between them.
ScenarioSession::Marks ScenarioSession::Now() const {
  return Marks{client_.frameCount(), client_.statuses().size(), peek_.log.pictureCount()};
}

// Polls until done() holds, the patience runs out, or failed() holds and nothing has arrived for
// the quiet time. That time counts from the last arrival or the start of the wait, not from the
// failure: with the last picture at 1000 ms, a failure ends the wait at the first poll after 1150
// ms, and one first seen at 1300 ms ends it at once.
bool ScenarioSession::WaitFor(const std::function<bool()>& done,
                              const std::function<bool()>& failed) {
  const auto deadline = Clock::now() + kPatience;
  Marks seen = Now();
  auto lastChange = Clock::now();
  // done() is asked first on each round, so a request that completes despite a failure still
  // counts as completed.
  while (!done()) {
    const auto now = Clock::now();
    if (now > deadline) return false;
    const Marks marks = Now();
    if (marks.frames != seen.frames || marks.statuses != seen.statuses ||
        marks.peeks != seen.peeks) {
      seen = marks;
      lastChange = now;
    } else if (failed() && now - lastChange > kQuietAfterFailure) {
      return false;
    }
    // A client that keeps up: database playback is never held back by flow control.
    if (PlaysDatabase(scenario_)) streamer_->SetBufferLevel(0, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Compares only the number of new pictures and the last id; the ids between are not checked here.
// Nothing expected counts as reached. The size test also ensures that back() has an element to
// return.
bool ScenarioSession::ReachedEnd(const Marks& from, const Outcome& expected) const {
  const std::vector<int64_t> ids = client_.sampleIds();
  if (expected.sampleIds.empty()) return true;
  return ids.size() >= from.frames + expected.sampleIds.size() &&
         ids.back() == expected.sampleIds.back();
}

bool ScenarioSession::StatusesEndWith(const Marks& from, const std::vector<uint32_t>& tail) const {
  const std::vector<uint32_t> statuses = client_.statuses();
  // The tail must lie wholly after the mark: with 7 statuses at the mark and a tail of 2, at least
  // 9 are needed. This also keeps the iterator below inside the vector. An empty tail is met at
  // once.
  return statuses.size() >= from.statuses + tail.size() &&
         std::equal(tail.begin(), tail.end(), statuses.end() - tail.size());
}

void ScenarioSession::Play(int32_t mode, const std::u16string& text, int64_t sampleId) {
  streamer_->SetPlayMode(mode, 1.0, text.c_str(), sampleId);
}

// Marks what the client has, runs the scenario's request, then gathers what came after the mark.
// Without a streamer it returns an empty outcome that is not completed.
Outcome ScenarioSession::Request(const std::function<bool()>& failed) {
  ++requests_;
  Marks from = Now();
  Outcome outcome;
  if (streamer_ == nullptr) return outcome;
  bool completed = false;
  switch (scenario_) {
    case Scenario::kLocate:
      completed = RequestLocate(failed);
      break;
    case Scenario::kLive:
      completed = RequestLive(failed, from);
      break;
    case Scenario::kTransfer:
    case Scenario::kTimeLapse:
      completed = RequestTransfer(outcome);
      break;
    case Scenario::kPeekLive:
      completed = RequestPeekLive(outcome);
      break;
    case Scenario::kPeekRecorded:
      completed = RequestPeekRecorded(from);
      break;
    default:
      completed = RequestDatabase(failed, from);
      break;
  }
  // Collect builds a fresh outcome, so the call results gathered during the request are set aside
  // and put back.
  std::vector<int32_t> results = std::move(outcome.results);
  outcome = Collect(from);
  outcome.results = std::move(results);
  outcome.completed = completed;
  // Read by the next refresh request, which must first leave the Refresh mode if this one failed.
  lastCompleted_ = completed;
  return outcome;
}

bool ScenarioSession::RequestDatabase(const std::function<bool()>& failed, Marks& from) {
  const std::vector<Testing::RecordedPicture>& pictures = recording_.pictures;
  const std::u16string atFirst = Testing::AtOrBefore(pictures.front().time);
  const std::u16string atLast = Testing::AtOrBefore(pictures.back().time);
  switch (scenario_) {
    case Scenario::kForward:
      Play(PlayMode::Forward, atFirst);
      break;
    case Scenario::kBackward:
      Play(PlayMode::Backward, atLast);
      break;
    case Scenario::kFastForward:
      Play(PlayMode::FastForward, atFirst);
      break;
    case Scenario::kFastBackward:
      Play(PlayMode::FastBackward, atLast);
      break;
    case Scenario::kPauseAt:
      Play(PlayMode::Pause, Testing::AtOrBefore(pictures[kMiddlePicture].time));
      break;
    case Scenario::kBeginOfData:
      Play(PlayMode::BeginOfData, u"");
      break;
    case Scenario::kEndOfData:
      Play(PlayMode::EndOfData, u"");
      break;
    case Scenario::kRefresh:
      if (!lastCompleted_) {
        // A refresh that failed left the mode at Refresh, and a request for the mode in force
        // is not applied: the client pauses first, as it would to leave any other mode.
        Play(PlayMode::Pause, u"");
        // With done() never true and failed() always true, this waits just until the client has
        // been quiet for kQuietAfterFailure.
        WaitFor([] { return false; }, [] { return true; });
        // Moves the caller's mark as well, so that the pause's own pictures and statuses are not
        // collected as part of the refresh.
        from = Now();
      }
      Play(PlayMode::Refresh, u"");
      break;
    default:
      return false;
  }
  // Plays with no expected statuses, such as Forward, end on their pictures alone; the one-shot
  // requests need both the pictures and the closing statuses.
  return WaitFor(
      [&] { return ReachedEnd(from, expected_) && StatusesEndWith(from, expected_.statuses); },
      failed);
}

// Two requests in a row: jump to the end, then play on from a named sample. The second is sent
// even if the first failed, and each wait has its own patience, so a hung locate can take twice
// kPatience.
bool ScenarioSession::RequestLocate(const std::function<bool()>& failed) {
  const Marks from = Now();
  Play(PlayMode::EndOfData, u"");
  const bool shown = WaitFor(
      [&] {
        return client_.frameCount() > from.frames &&
               StatusesEndWith(from, {PlayStatus::EndOfData, PlayStatus::Paused});
      },
      failed);
  // A new mark, so that the key frame shown by the first step does not count towards the 19
  // pictures (21 to 39) awaited from the second.
  const Marks located = Now();
  Play(PlayMode::Forward, u"", recording_.pictures[kLocatedPicture].sampleId);
  Outcome rest;
  rest.sampleIds =
      Testing::Ids(recording_.pictures, kLocatedPicture + 1, recording_.pictures.size() - 1);
  const bool played = WaitFor([&] { return ReachedEnd(located, rest); }, failed);
  return shown && played;
}

// Goes through start, parameter change and pause, and runs all three even when an earlier one
// failed, so that the session is asked to leave live mode in any case.
bool ScenarioSession::RequestLive(const std::function<bool()>& failed, const Marks& from) {
  Play(PlayMode::Live, u"");
  const bool started =
      WaitFor([&] { return client_.frameCount() >= from.frames + kLivePictures / 4; }, failed);
  // A parameter change that differs from every earlier one, sent while pictures flow.
  const uint32_t value = 100 + requests_;
  streamer_->SetStreamParameter(value, 1);
  const bool streamed = WaitFor(
      [&] {
        // Looks at the recorder's side: the change counts only once a stream there carries the new
        // value, not when the call returns.
        const std::vector<StreamParameters> streams = feed_->Streams();
        return client_.frameCount() >= from.frames + kLivePictures &&
               std::any_of(streams.begin(), streams.end(),
                           [value](const StreamParameters& p) { return p.value1 == value; });
      },
      failed);
  // Taken before the pause is sent, so that a Paused status from earlier cannot satisfy the wait
  // below.
  const Marks leaving = Now();
  Play(PlayMode::Pause, u"");
  // Also waits until the recorder has no stream left, so that the next live request does not find
  // this one's.
  const bool ended = WaitFor(
      [&] { return StatusesEndWith(leaving, {PlayStatus::Paused}) && feed_->Streams().empty(); },
      failed);
  return started && streamed && ended;
}

bool ScenarioSession::RequestTransfer(Outcome& outcome) {
  const bool timeLapse = scenario_ == Scenario::kTimeLapse;
  // Picture 5 lies inside the first group, so the transfer has to go back to key frame 0 to be
  // decodable.
  const uint64_t start = timeLapse ? recording_.pictures.front().time : recording_.pictures[5].time;
  const uint32_t interval = timeLapse ? kTimeLapseInterval : 0;
  const uint32_t chunk = timeLapse ? 1 : kTransferChunk;
  outcome.results.push_back(
      static_cast<int32_t>(streamer_->BeginTransfer(&start, nullptr, interval, chunk, 0)));
  // A result of 1 means there is more and 0 is the regular end. Any other value stops the loop and
  // leaves the request not completed, as does reaching the cap on calls.
  while (outcome.results.back() == 1 && outcome.results.size() < kMostTransferCalls) {
    outcome.results.push_back(streamer_->TransferNext(interval));
  }
  // Called whatever the results were, even when BeginTransfer itself did not return 1.
  streamer_->EndTransfer();
  return outcome.results.back() == 0;
}

// The call is limited by its own wait time, so it counts as completed once it returns; whether it
// brought a picture shows in the result and in peekTimes.
bool ScenarioSession::RequestPeekLive(Outcome& outcome) {
  const uint8_t passThrough = 0;
  outcome.results.push_back(streamer_->PeekLiveIFrame(&passThrough, &peek_, kPeekWaitMs));
  return true;
}

bool ScenarioSession::RequestPeekRecorded(const Marks& from) {
  const uint64_t time = recording_.pictures[kMiddlePicture].time;
  streamer_->PeekRecordedIFrame(&time, &peek_, kPeekWaitMs);
  // The notifications are sent on this thread before the call returns.
  return StatusesEndWith(from, expected_.statuses);
}

// Takes everything after the mark. The marks are used as offsets, which holds only while the
// client's lists grow and are never cleared during a session.
Outcome ScenarioSession::Collect(const Marks& from) const {
  Outcome outcome;
  const std::vector<Testing::ClientFrame> frames = client_.frames();
  for (std::size_t i = from.frames; i < frames.size(); ++i) {
    outcome.sampleIds.push_back(frames[i].info.sampleId);
    outcome.timeStamps.push_back(TimeOf(frames[i].picture));
    outcome.keyFrames.push_back(frames[i].keyFrame() ? 1 : 0);
    outcome.flags.push_back(frames[i].info.flags);
  }
  const std::vector<uint32_t> statuses = client_.statuses();
  outcome.statuses.assign(statuses.begin() + static_cast<std::ptrdiff_t>(from.statuses),
                          statuses.end());
  const std::vector<LiveTesting::ReceivedPicture> peeked = peek_.log.pictures();
  for (std::size_t i = from.peeks; i < peeked.size(); ++i) {
    outcome.peekTimes.push_back(peeked[i].timeStamp & Media::kTimeStampMask);
  }
  return outcome;
}

// Covers all frames of the session so far, not just those of the last request. An empty problem
// text means the picture is well formed.
std::vector<std::string> ScenarioSession::MalformedPictures() const {
  std::vector<std::string> problems;
  for (const Testing::ClientFrame& frame : client_.frames()) {
    std::string problem =
        PictureProblem(frame.header, frame.picture, static_cast<uint32_t>(frame.payload.size()));
    if (!problem.empty()) problems.push_back(std::move(problem));
  }
  return problems;
}

// Returns the statuses that are there when the Terminate call returns, without waiting for later
// ones. The streamer is still held afterwards and needs Release.
std::vector<uint32_t> ScenarioSession::EndRun() {
  if (streamer_ == nullptr) return {};
  const std::size_t from = client_.statuses().size();
  streamer_->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  const std::vector<uint32_t> statuses = client_.statuses();
  return std::vector<uint32_t>(statuses.begin() + static_cast<std::ptrdiff_t>(from),
                               statuses.end());
}

std::vector<uint32_t> ScenarioSession::Release() {
  if (streamer_ == nullptr) return {};
  const std::size_t from = client_.statuses().size();
  // The pointer is cleared before the call, so a second Release, such as the destructor's, returns
  // at once with no statuses.
  std::exchange(streamer_, nullptr)->Release();
  // The feed ends after the streamer, so its recorder is still there while the streamer lets go.
  feed_.reset();
  const std::vector<uint32_t> statuses = client_.statuses();
  return std::vector<uint32_t>(statuses.begin() + static_cast<std::ptrdiff_t>(from),
                               statuses.end());
}

}  // namespace Zel::Reliability
