// Live playback end to end: recorders in this process and in another write a real H.264 clip
// into a store, clients in live mode receive it through the public interface.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/live_test_support.h"

namespace Zel::LiveTesting {
namespace {

constexpr int64_t kChannel = 3;

// The received pictures must be exactly `expected`, in order: pass-through, every picture
// once, the live delivery record.
void ExpectReceivedExactly(const std::vector<ReceivedPicture>& received,
                           const std::vector<std::vector<uint8_t>>& expected) {
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_EQ(received[i].timeStamp, TimeStampOf(expected[i]));
    EXPECT_EQ(received[i].differentialType, DifferentialTypeOf(expected[i]));
    EXPECT_EQ(received[i].codecType, kCodecH264);
    const std::span<const uint8_t> payload = PayloadOf(expected[i]);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), received[i].payload.begin(),
                           received[i].payload.end()));
    EXPECT_EQ(received[i].info.sampleId, 0);
    EXPECT_EQ(received[i].info.playMode, static_cast<uint32_t>(PlayMode::Live));
  }
}

class LivePlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(store.server(), 0u);
    ASSERT_EQ(TestClip().size(), 60u);
    ASSERT_EQ(DifferentialTypeOf(TestClip()[0]), 0);
  }

  // Starts live mode on `streamer` for `client` and waits until its stream is open.
  void StartLive(StreamerRef& streamer) {
    ASSERT_NE(streamer.get(), nullptr);
    streamer->SetCallback(&client);
    streamer->SetPlayMode(PlayMode::Live, 1.0, u"", 0);
    ASSERT_TRUE(recorder.WaitForStreamCount(1));
  }

  // Gives back this process's recorder of the channel, so that a recorder process may take it
  // (a store shared across machines allows one recorder per channel).
  void LeaveTheChannelToAnotherProcess() {
    recorder.Close();
    --handlesBefore;
  }

  // After the streamer is gone: nothing of the store or of the client is held any more.
  void ExpectNothingHeld(StreamerRef& streamer) {
    streamer.Release();
    EXPECT_EQ(OpenStoreHandles(), handlesBefore);
    EXPECT_EQ(OutstandingStoreBlocks(), 0u);
    EXPECT_EQ(client.references(), 0u);
  }

  TemporaryStore store;
  Recorder recorder{store.server(), kChannel};
  ClipWriter writer{recorder};
  ClientCallback client;
  uint64_t handlesBefore = OpenStoreHandles();
};

// --- Every picture from the first key frame on -------------------------------------------------

struct ClientKind {
  const char* name;
  std::function<void()> afterFrame;
};

class LiveDeliveryTest : public LivePlaybackTest,
                         public ::testing::WithParamInterface<ClientKind> {};

TEST_P(LiveDeliveryTest, DeliversEveryPictureFromTheFirstKeyFrameOnInOrder) {
  client.afterFrame = GetParam().afterFrame;
  ASSERT_TRUE(writer.Write(5));  // a key frame and four pictures before the client comes
  {
    StreamerRef streamer(store.server(), kChannel);
    StartLive(streamer);
    // The rest of that group arrives before any key frame: fetched, released, not delivered.
    ASSERT_TRUE(writer.Write(5));
    const std::size_t firstKey = writer.count();
    // Three groups of pictures, 1.2 s of time stamps: less than a live queue holds.
    ASSERT_TRUE(writer.Write(3 * kKeyInterval));
    ASSERT_TRUE(client.log.WaitForPictures(3 * kKeyInterval));
    streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);

    const std::vector<std::vector<uint8_t>> expected(writer.written().begin() + firstKey,
                                                     writer.written().end());
    ExpectReceivedExactly(client.log.pictures(), expected);
    // A stop ends the live run and the worker: its closing codes, then the stop's.
    EXPECT_EQ(client.log.statuses(),
              (std::vector<uint32_t>{PlayStatus::Paused, PlayStatus::Ended, PlayStatus::Stopped}));
    EXPECT_TRUE(recorder.WaitForStreamCount(0));
    ExpectNothingHeld(streamer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, LiveDeliveryTest,
    ::testing::Values(ClientKind{"Plain", {}},
                      ClientKind{"Slow",
                                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }},
                      ClientKind{"Throwing", [] { throw std::runtime_error("client failure"); }}),
    [](const ::testing::TestParamInfo<ClientKind>& test) { return test.param.name; });

// The pictures `first` to `first + count - 1` of `clip` (wrapping round) as a recorder
// writes them.
std::vector<std::vector<uint8_t>> ClipPictures(std::size_t first, std::size_t count,
                                               const std::vector<std::vector<uint8_t>>& clip) {
  std::vector<std::vector<uint8_t>> pictures;
  for (std::size_t i = first; i < first + count; ++i) {
    pictures.push_back(Restamped(clip[i % clip.size()], kFirstTime + i * kPictureSpacing));
  }
  return pictures;
}

// Runs the recorder program on `samples` and waits for it to end; true when it wrote them all.
bool RecordInAnotherProcess(const TemporaryStore& store,
                            const std::vector<std::vector<uint8_t>>& samples) {
  const SamplesFile file(samples);
  const std::string command = std::string("'") + ZEL_LIVE_TEST_RECORDER + "' '" +
                              store.connection() + "' " + std::to_string(kChannel) + " '" +
                              file.path().string() + "' 2000";
  int exitStatus = -1;
  std::thread recorderProcess([&] { exitStatus = std::system(command.c_str()); });
  recorderProcess.join();
  return exitStatus == 0;
}

TEST_F(LivePlaybackTest, DeliversThePicturesOfARecorderInAnotherProcess) {
  // 45 pictures: 1.8 s of time stamps, so the live queue never overflows.
  const std::vector<std::vector<uint8_t>> samples = ClipPictures(0, 45, TestClip());
  StreamerRef streamer(store.server(), kChannel);
  StartLive(streamer);
  LeaveTheChannelToAnotherProcess();
  ASSERT_TRUE(RecordInAnotherProcess(store, samples));
  ASSERT_TRUE(client.log.WaitForPictures(samples.size()));
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  ExpectReceivedExactly(client.log.pictures(), samples);
  ExpectNothingHeld(streamer);
}

TEST_F(LivePlaybackTest, DeliversThePicturesOfRecordersInTwoProcessesOneAfterTheOther) {
  // Camera-sized pictures: with them a store that lost track of the other processes' writes
  // shows.
  ASSERT_EQ(LargeClip().size(), 2u * kKeyInterval);
  const std::vector<std::vector<uint8_t>> samples = ClipPictures(0, 2 * kKeyInterval, LargeClip());
  const std::vector<std::vector<uint8_t>> first(samples.begin(), samples.begin() + kKeyInterval);
  const std::vector<std::vector<uint8_t>> second(samples.begin() + kKeyInterval, samples.end());
  StreamerRef streamer(store.server(), kChannel);
  StartLive(streamer);
  LeaveTheChannelToAnotherProcess();
  ASSERT_TRUE(RecordInAnotherProcess(store, first));
  ASSERT_TRUE(client.log.WaitForPictures(first.size()));
  // A second recorder process after the first has closed the store.
  ASSERT_TRUE(RecordInAnotherProcess(store, second));
  EXPECT_TRUE(client.log.WaitForPictures(samples.size()));
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  ExpectReceivedExactly(client.log.pictures(), samples);
  ExpectNothingHeld(streamer);
}

// --- Ending a busy live run ---------------------------------------------------------------------

// Writes pictures without pause until told to finish, so that the live queue never runs dry
// while the client takes its time.
class BusyWriter {
 public:
  explicit BusyWriter(ClipWriter& writer)
      : thread_([this, &writer] {
          while (!finish_.load()) {
            if (!writer.Write(1)) refused_ = true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }) {}
  ~BusyWriter() { Finish(); }

  void Finish() {
    finish_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  bool refused() const { return refused_.load(); }

 private:
  std::atomic<bool> finish_{false};
  std::atomic<bool> refused_{false};
  std::thread thread_;
};

struct EndRequest {
  const char* name;
  bool stop;  // Stop, else a change to PlayMode::Pause
};

class LiveBusyEndTest : public LivePlaybackTest,
                        public ::testing::WithParamInterface<EndRequest> {};

TEST_P(LiveBusyEndTest, EndsWithinOnePictureWhilePicturesKeepArriving) {
  ASSERT_TRUE(writer.Write(1));
  client.afterFrame = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  StreamerRef streamer(store.server(), kChannel);
  StartLive(streamer);
  BusyWriter busy(writer);
  ASSERT_TRUE(client.log.WaitForPictures(20));

  std::size_t afterRequest = 0;
  if (GetParam().stop) {
    // Were the stop not to end the run, finishing the writer lets the queue drain and the
    // run end at last, so that the test fails instead of hanging.
    std::atomic<bool> stopped{false};
    std::thread watchdog([&] {
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (!stopped.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!stopped.load()) busy.Finish();
    });
    streamer->Stop();
    afterRequest = client.log.pictureCount();
    stopped.store(true);
    watchdog.join();
    EXPECT_FALSE(busy.refused());
    EXPECT_TRUE(recorder.WaitForStreamCount(0));
    EXPECT_EQ(client.log.statuses(),
              (std::vector<uint32_t>{PlayStatus::Paused, PlayStatus::Ended, PlayStatus::Stopped}));
  } else {
    streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
    afterRequest = client.log.pictureCount();
    const bool ended = recorder.WaitForStreamCount(0);
    busy.Finish();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(busy.refused());
    // The worker goes on in the requested mode: it reports the pause and does not end.
    ASSERT_TRUE(client.log.WaitForStatusTail({PlayStatus::Paused}));
    streamer->SetPlayMode(PlayMode::Live, 1.0, u"", 0);
    ASSERT_TRUE(recorder.WaitForStreamCount(1));
    EXPECT_EQ(client.log.statuses(), (std::vector<uint32_t>{PlayStatus::Paused}));
    streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  }
  // The picture being delivered when the request came may still finish, no further one.
  EXPECT_LE(client.log.pictureCount(), afterRequest + 1);
  ExpectNothingHeld(streamer);
}

INSTANTIATE_TEST_SUITE_P(Requests, LiveBusyEndTest,
                         ::testing::Values(EndRequest{"Stop", true},
                                           EndRequest{"ModeChange", false}),
                         [](const ::testing::TestParamInfo<EndRequest>& test) {
                           return test.param.name;
                         });

TEST_F(LivePlaybackTest, PlaysTheDatabaseModeRequestedAfterLive) {
  ASSERT_TRUE(writer.Write(kKeyInterval));
  StreamerRef streamer(store.server(), kChannel);
  StartLive(streamer);
  ASSERT_TRUE(writer.Write(kKeyInterval));
  ASSERT_TRUE(client.log.WaitForPictures(kKeyInterval));
  // The last key frame of the recording, shown by the database playback of the same worker.
  streamer->SetPlayMode(PlayMode::EndOfData, 1.0, u"", 0);
  EXPECT_TRUE(recorder.WaitForStreamCount(0));
  ASSERT_TRUE(client.log.WaitForPictures(kKeyInterval + 1));
  const ReceivedPicture shown = client.log.pictures().back();
  EXPECT_EQ(shown.timeStamp, TimeStampOf(writer.written()[kKeyInterval]));
  EXPECT_EQ(shown.info.playMode, static_cast<uint32_t>(PlayMode::EndOfData));
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  ExpectNothingHeld(streamer);
}

// --- Stream parameters -------------------------------------------------------------------------

bool SameParameters(const StreamParameters& a, const StreamParameters& b) {
  return a.structSize == b.structSize && a.value1 == b.value1 && a.value2 == b.value2 &&
         a.reserved0 == b.reserved0 && a.flag1 == b.flag1 && a.flag2 == b.flag2 &&
         a.reserved1 == b.reserved1 && a.frameInterval == b.frameInterval;
}

TEST_F(LivePlaybackTest, StreamParameterChangesReachTheRecorder) {
  ASSERT_TRUE(writer.Write(1));
  StreamerRef streamer(store.server(), kChannel);
  ASSERT_NE(streamer.get(), nullptr);
  // Queued before the stream exists: dropped, the stream opens with fresh parameters.
  streamer->SetStreamParameter(5, 6);
  StartLive(streamer);
  const auto holds = [this](const StreamParameters& expected) {
    return recorder.WaitForStreams([&](const std::vector<StreamParameters>& streams) {
      return streams.size() == 1 && SameParameters(streams[0], expected);
    });
  };
  EXPECT_TRUE(holds(StreamParameters{24, 0, 0, 0, 1, 1, 0, 40}));

  // Sent before the loop's next wait, which the next picture brings; the frame interval stays.
  streamer->SetStreamParameter(7, 9);
  ASSERT_TRUE(writer.Write(1));
  EXPECT_TRUE(holds(StreamParameters{24, 7, 9, 0, 1, 1, 0, 40}));

  // A new frame interval wakes the live loop, which passes it on with the values kept.
  streamer->SetFrameInterval(100);
  EXPECT_TRUE(holds(StreamParameters{24, 7, 9, 0, 1, 1, 0, 100}));

  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  ExpectNothingHeld(streamer);
}

// --- The store going away, and failures -------------------------------------------------------

TEST_F(LivePlaybackTest, TheStoreGoingAwayEndsTheRunCleanly) {
  if (!store.onFile()) GTEST_SKIP() << "the store goes away by losing its files";
  DebugCapture debug;
  ASSERT_TRUE(writer.Write(kKeyInterval));
  StreamerRef streamer(store.server(), kChannel);
  StartLive(streamer);
  ASSERT_TRUE(writer.Write(kKeyInterval));
  ASSERT_TRUE(client.log.WaitForPictures(kKeyInterval));
  // The store no longer reports connected: the stream is closed without being stopped (a
  // stop would fail and be reported).
  ZelDBITest_FailCall("ZelLiveStream_Stop", 1);
  store.RemoveFiles();
  // The connection change ends the live run and the worker.
  EXPECT_TRUE(client.log.WaitForStatusTail({PlayStatus::Paused, PlayStatus::Ended}));
  EXPECT_TRUE(recorder.WaitForStreamCount(0));
  ZelDBITest_FailCall("ZelLiveStream_Stop", 0);
  EXPECT_EQ(debug.Count("PlayLive"), 0u) << debug.text();
  EXPECT_EQ(client.log.pictureCount(), static_cast<std::size_t>(kKeyInterval));
  ExpectNothingHeld(streamer);
}

struct LiveFailure {
  const char* name;
  const char* function;  // the store function that fails once
  bool queueParameters;  // SetStreamParameter before the picture
  bool writePicture;     // a picture is written once the stream is open
  bool leaveByModeChange;
  std::vector<const char*> reports;  // debugger texts expected
  bool workerEnds;
};

class LiveFailureTest : public LivePlaybackTest,
                        public ::testing::WithParamInterface<LiveFailure> {};

TEST_P(LiveFailureTest, IsReportedAndTheStreamTornDown) {
  const LiveFailure& failure = GetParam();
  DebugCapture debug;
  ASSERT_TRUE(writer.Write(1));
  ZelDBITest_FailCall(failure.function, 1);
  StreamerRef streamer(store.server(), kChannel);
  ASSERT_NE(streamer.get(), nullptr);
  streamer->SetCallback(&client);
  streamer->SetPlayMode(PlayMode::Live, 1.0, u"", 0);
  if (failure.writePicture) {
    ASSERT_TRUE(recorder.WaitForStreamCount(1));
    if (failure.queueParameters) streamer->SetStreamParameter(1, 2);
    ASSERT_TRUE(writer.Write(1));
  }
  if (failure.leaveByModeChange) {
    ASSERT_TRUE(recorder.WaitForStreamCount(1));
    streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  }
  for (const char* report : failure.reports) {
    EXPECT_TRUE(debug.WaitFor(report)) << report << "\n" << debug.text();
  }
  if (failure.workerEnds) {
    EXPECT_TRUE(client.log.WaitForStatusTail({PlayStatus::Paused, PlayStatus::Ended}));
    EXPECT_TRUE(recorder.WaitForStreamCount(0));
  } else if (failure.leaveByModeChange) {
    EXPECT_TRUE(recorder.WaitForStreamCount(0));
    EXPECT_TRUE(client.log.WaitForStatusTail({PlayStatus::Paused}));
    EXPECT_EQ(client.log.statuses(), (std::vector<uint32_t>{PlayStatus::Paused}));
  } else {
    // The worker reports the failure and tries again.
    EXPECT_TRUE(recorder.WaitForStreamCount(1));
    EXPECT_TRUE(client.log.statuses().empty());
  }
  ZelDBITest_FailCall(failure.function, 0);
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  ExpectNothingHeld(streamer);
}

constexpr const char* kLoopReport = "ZelMediaStreamer::PlayLive exception\n";
constexpr const char* kTeardownReport = "ZelMediaStreamer::PlayLive  liveStream.Stop() exception: ";

INSTANTIATE_TEST_SUITE_P(
    Failures, LiveFailureTest,
    ::testing::Values(
        // The stream was never opened, so the teardown's stop fails as well.
        LiveFailure{"Open",
                    "ZelLiveStream_Open",
                    false,
                    false,
                    false,
                    {kLoopReport, kTeardownReport},
                    true},
        LiveFailure{"Start", "ZelLiveStream_Start", false, false, false, {kLoopReport}, true},
        LiveFailure{"GetData", "ZelLiveStream_GetData", false, true, false, {kLoopReport}, true},
        LiveFailure{"DoneData", "ZelLiveStream_DoneData", false, true, false, {kLoopReport}, true},
        LiveFailure{"ModifyStreamParameter",
                    "ZelLiveStream_ModifyStreamParameter",
                    true,
                    true,
                    false,
                    {kLoopReport},
                    true},
        LiveFailure{"StopAfterModeChange",
                    "ZelLiveStream_Stop",
                    false,
                    false,
                    true,
                    {kTeardownReport, "injected failure of ZelLiveStream_Stop"},
                    false},
        LiveFailure{"CloseAfterModeChange",
                    "ZelLiveStream_Close",
                    false,
                    false,
                    true,
                    {kTeardownReport, "injected failure of ZelLiveStream_Close"},
                    false},
        LiveFailure{"CreateLiveStream",
                    "ZelServer_CreateLiveStream",
                    false,
                    false,
                    false,
                    {"WorkerLoop(PlayLive) exception: "},
                    false}),
    [](const ::testing::TestParamInfo<LiveFailure>& test) { return test.param.name; });

}  // namespace
}  // namespace Zel::LiveTesting
