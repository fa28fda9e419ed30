// The recording service against loopback test cameras and a real SQLite store: a camera that
// goes away and comes back, cameras that never answer or refuse the login, configuration
// changes while recording, SIGHUP.
#include "tools/recording/recording_service.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "media/tools/test_camera.h"
#include "outside/zel_dbi.h"
#include "reliability/stored_rows.h"
#include "tools/recording/service_runner.h"
#include "tools/recording/service_status.h"

namespace Zel::Recording {
namespace {

using Media::Testing::TestCamera;
using Reliability::StoredRow;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A pause between two pictures longer than this separates two runs; pictures come every 40 ms.
constexpr uint64_t kRunBreakMs = 1000;

// A fresh SQLite store in a folder of its own, with a server handle on it.
class TemporaryStore {
 public:
  TemporaryStore() {
    // The random number in the folder's name keeps the stores of different tests and of test runs
    // side by side apart.
    std::random_device random;
    folder_ =
        std::filesystem::temp_directory_path() / ("zel_recording_" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    const std::string text = "sqlite:" + (folder_ / "store.db").string() + "?create";
    // A handle of 0 stands for a store that did not open. A constructor cannot use ASSERT, so each
    // test checks server() first.
    if (!ZelServer_Open(text.c_str(), &server_)) server_ = 0;
  }
  ~TemporaryStore() {
    // The server handle goes before the folder, so that the files are not removed from under it.
    // The error_code form of remove_all reports a failure without throwing, which a destructor
    // must not do.
    if (server_ != 0) ZelServer_Destroy(server_);
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }
  uint64_t server() const { return server_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  uint64_t server_ = 0;
};

// The runs of a channel as the store holds them.
struct StoredRun {
  std::vector<StoredRow> rows;
};

std::vector<StoredRun> ReadRuns(uint64_t server, int64_t channel) {
  std::vector<StoredRow> rows;
  std::string problem;
  // EXPECT and not ASSERT, as ASSERT returns without a value and this function has one to return.
  EXPECT_TRUE(Reliability::ReadChannelRows(server, channel, &rows, &problem)) << problem;
  std::vector<StoredRun> runs;
  for (StoredRow& row : rows) {
    // The empty check comes first because back() needs a run. Rows at 0, 40, 80 and 5080 ms give
    // two runs, as 5000 is more than kRunBreakMs. The times are unsigned: a row earlier than the
    // one before it would wrap to a huge difference and open a run as well.
    if (runs.empty() || row.time - runs.back().rows.back().time > kRunBreakMs) runs.emplace_back();
    runs.back().rows.push_back(std::move(row));
  }
  return runs;
}

// What every run must be: a key frame first, every differential picture linked to a key frame
// of its own run, times and ids rising, one picture per 40 ms of its length (nothing doubled,
// nothing left out beyond the network's jitter).
void ExpectWholeRun(const StoredRun& run) {
  // This ASSERT leaves only this helper, not the test that called it; it guards front() and back()
  // below.
  ASSERT_FALSE(run.rows.empty());
  const StoredRow& first = run.rows.front();
  EXPECT_EQ(first.differentialType, 0u) << "the run does not start with a key frame";
  // A key frame links to itself, which makes its id the lowest link allowed in the run.
  EXPECT_EQ(first.backLink, first.sampleId);
  for (size_t i = 1; i < run.rows.size(); ++i) {
    EXPECT_GT(run.rows[i].sampleId, run.rows[i - 1].sampleId);
    EXPECT_GT(run.rows[i].time, run.rows[i - 1].time);
    EXPECT_GE(run.rows[i].backLink, first.sampleId) << "linked into the run before";
  }
  const double span = static_cast<double>(run.rows.back().time - first.time);
  // Both ends count, hence the one more: 4000 ms make 101 pictures. The tolerance is then 101 *
  // 0.12 + 3, about 15 pictures either way; the fixed 3 keeps short runs from failing over a
  // picture or two.
  const double expected = span / 40.0 + 1;
  EXPECT_NEAR(static_cast<double>(run.rows.size()), expected, expected * 0.12 + 3)
      << "pictures over " << span << " ms";
}

// Waits until `done` holds or `limit` passes.
template <typename Condition>
bool WaitFor(Condition done, milliseconds limit) {
  const SteadyClock::time_point until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // One last look after the limit, so that a condition met during the final sleep still counts.
  return done();
}

RecorderStatus StatusOf(const RecordingService& service, int64_t channel) {
  for (const RecorderStatus& status : service.Statuses()) {
    if (status.channel == channel) return status;
  }
  // A channel without a recorder gives a default status instead of a failure, so a WaitFor on it
  // simply goes on waiting.
  return RecorderStatus{};
}

CameraConfig Camera(int64_t channel, const TestCamera& camera, std::string loginEnvironment = "") {
  CameraConfig config;
  config.channel = channel;
  config.name = "camera " + std::to_string(channel);
  config.source = camera.url();
  // This is the name of an environment variable that holds "user:password", not the login itself.
  // A test has to set the variable before it applies the configuration.
  config.login.environment = std::move(loginEnvironment);
  return config;
}

RecorderSettings QuickSettings() {
  RecorderSettings settings;
  // The tests count on these waits: the doubling from 1 s gives the 1, 2 and 4 s checked further
  // down, and the limit of 30 s is too high to cut them short.
  settings.firstRetry = milliseconds(1000);
  settings.longestRetry = milliseconds(30000);
  return settings;
}

// The front camera is stopped and started again while the yard camera runs on as the control. The
// live status tells when to go on; the verdict comes from the rows in the store, read once the
// service is gone.
TEST(RecordingServiceTest, ACameraStoppedForFiveSecondsLeavesTwoWholeRunsWithAGap) {
  TemporaryStore store;
  ASSERT_NE(store.server(), 0u);
  TestCamera::Options front;
  front.user = "recorder";
  front.password = "front secret";
  TestCamera::Options yard;
  yard.codec = "h265";
  TestCamera frontCamera(front), yardCamera(yard);
  ASSERT_TRUE(frontCamera.Start());
  ASSERT_TRUE(yardCamera.Start());
  ::setenv("ZEL_TEST_FRONT_LOGIN", "recorder:front secret", 1);
  ServiceConfig config;
  config.stallLimit = milliseconds(3000);
  config.cameras = {Camera(1, frontCamera, "ZEL_TEST_FRONT_LOGIN"), Camera(2, yardCamera)};

  uint64_t frontPictures = 0;
  std::vector<RecorderEvent> events;
  {
    // The service has a block of its own: its destructor stops the recorders, so that the rows
    // read afterwards no longer change.
    RecordingService service(store.server(), QuickSettings());
    service.Apply(config);
    // Forty pictures are about 1.6 s of recording, enough for a first run worth checking before
    // the camera goes.
    ASSERT_TRUE(WaitFor(
        [&] { return StatusOf(service, 1).pictures >= 40 && StatusOf(service, 2).pictures >= 40; },
        milliseconds(15000)))
        << StatusLine(StatusOf(service, 1)) << "\n"
        << StatusLine(StatusOf(service, 2));
    frontCamera.Stop();
    std::this_thread::sleep_for(milliseconds(5000));
    ASSERT_TRUE(frontCamera.Start());
    // The picture count goes on across runs, so the second run is measured from here.
    const uint64_t before = StatusOf(service, 1).pictures;
    ASSERT_TRUE(WaitFor(
        [&] {
          // One status for both conditions, so that the run and the picture count belong to the
          // same moment.
          const RecorderStatus status = StatusOf(service, 1);
          return status.runs >= 2 && status.pictures >= before + 40;
        },
        milliseconds(20000)))
        << StatusLine(StatusOf(service, 1));
    const RecorderStatus status = StatusOf(service, 1);
    EXPECT_EQ(status.runs, 2u);
    EXPECT_GE(status.failures, 1u);
    events = service.TakeEvents();
    frontPictures = status.pictures;
  }
  ::unsetenv("ZEL_TEST_FRONT_LOGIN");

  const std::vector<StoredRun> frontRuns = ReadRuns(store.server(), 1);
  ASSERT_EQ(frontRuns.size(), 2u);
  for (const StoredRun& run : frontRuns) ExpectWholeRun(run);
  // From the last picture before the stop to the first one after it. The lower bound is the 5 s
  // pause less half a second of slack.
  const uint64_t gap = frontRuns[1].rows.front().time - frontRuns[0].rows.back().time;
  // Retries come 1, 2, 4 and 8 s after the drop: the camera, back after 5 s and its start, is
  // found by the retry at 7 s, or on a busy machine by the one at 15 s.
  EXPECT_GE(gap, 4500u);
  EXPECT_LT(gap, 25000u);
  // The status was taken while recording still went on, so the store may hold more pictures than
  // it counted, but never fewer.
  EXPECT_GE(frontRuns[0].rows.size() + frontRuns[1].rows.size(), frontPictures);
  const std::vector<StoredRun> yardRuns = ReadRuns(store.server(), 2);
  // One run shows that the front camera's outage and retries did not interrupt the other recorder.
  ASSERT_EQ(yardRuns.size(), 1u);
  ExpectWholeRun(yardRuns[0]);

  bool lost = false;
  int connected = 0;
  for (const RecorderEvent& event : events) {
    // Event texts must not give away the password, whatever they report.
    EXPECT_EQ(event.text.find("front secret"), std::string::npos) << event.text;
    if (event.channel == 1 && event.kind == "lost") lost = true;
    if (event.channel == 1 && event.kind == "connected") ++connected;
  }
  EXPECT_TRUE(lost);
  // Once at the start and once after the return; failed retries in between must not count as
  // connections.
  EXPECT_EQ(connected, 2);
}

// Two ways to fail side by side: camera 1 refuses the login, camera 2 accepts the connection and
// stays silent. Neither may deliver a picture, both must go on being retried, and each must give
// its own reason as the last error.
TEST(RecordingServiceTest, ACameraThatNeverAnswersAndAWrongPasswordAreRetriedAndReported) {
  TemporaryStore store;
  ASSERT_NE(store.server(), 0u);
  TestCamera::Options locked;
  locked.user = "recorder";
  locked.password = "right";
  TestCamera lockedCamera(locked), silentCamera(TestCamera::Options{});
  ASSERT_TRUE(lockedCamera.Start());
  ASSERT_TRUE(silentCamera.Start());
  // It takes connections but never answers them.
  silentCamera.Pause();
  ::setenv("ZEL_TEST_WRONG_LOGIN", "recorder:wrong", 1);
  ServiceConfig config;
  // This limit ends the wait for the silent camera and comes back in its error text as "within 1.5
  // s".
  config.stallLimit = milliseconds(1500);
  config.cameras = {Camera(1, lockedCamera, "ZEL_TEST_WRONG_LOGIN"), Camera(2, silentCamera)};
  std::vector<RecorderEvent> events;
  {
    RecordingService service(store.server(), QuickSettings());
    service.Apply(config);
    // EXPECT lets the test go on after a timeout, so that the camera is resumed and the variable
    // removed below. Three failures of camera 1 take at least the waits of 1 s and 2 s between
    // them.
    EXPECT_TRUE(WaitFor(
        [&] { return StatusOf(service, 1).failures >= 3 && StatusOf(service, 2).failures >= 2; },
        milliseconds(15000)))
        << StatusLine(StatusOf(service, 1)) << "\n"
        << StatusLine(StatusOf(service, 2));
    const RecorderStatus wrong = StatusOf(service, 1);
    const RecorderStatus silent = StatusOf(service, 2);
    // 401 is the status code of a refused login.
    EXPECT_NE(wrong.lastError.find("401"), std::string::npos) << wrong.lastError;
    EXPECT_EQ(silent.lastError, "no answer from " + silentCamera.url() + " within 1.5 s");
    EXPECT_EQ(wrong.pictures + silent.pictures, 0u);
    EXPECT_FALSE(wrong.connected);
    events = service.TakeEvents();
  }
  silentCamera.Resume();
  ::unsetenv("ZEL_TEST_WRONG_LOGIN");
  // The waits double: 1 s, 2 s, 4 s.
  std::vector<std::string> waits;
  for (const RecorderEvent& event : events) {
    // "wrong" is the password here, so the word must not turn up in an event at all, not even in a
    // message about the login.
    EXPECT_EQ(event.text.find("wrong"), std::string::npos) << event.text;
    if (event.channel == 1 && event.kind == "lost") {
      // Cuts the text down to its end, from "reconnecting in " on. Each "lost" event of the
      // channel must hold these words: without them rfind gives npos and substr throws.
      waits.push_back(event.text.substr(event.text.rfind("reconnecting in ")));
    }
  }
  // Has to stop the test, as the three lines below index into `waits`.
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], "reconnecting in 1.0 s");
  EXPECT_EQ(waits[1], "reconnecting in 2.0 s");
  EXPECT_EQ(waits[2], "reconnecting in 4.0 s");
}

// Three configurations are applied in turn: cameras 1 and 2, then 3 added and 2 renamed, then 2
// removed. Camera 1 is the same in all of them and must come out as one unbroken run.
TEST(RecordingServiceTest, AChangedConfigurationLeavesTheUnchangedCamerasRecording) {
  TemporaryStore store;
  ASSERT_NE(store.server(), 0u);
  TestCamera first(TestCamera::Options{}), second(TestCamera::Options{}),
      third(TestCamera::Options{});
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(third.Start());
  ServiceConfig config;
  config.cameras = {Camera(1, first), Camera(2, second)};
  {
    RecordingService service(store.server(), QuickSettings());
    ConfigChange change = service.Apply(config);
    EXPECT_EQ(change.added, (std::vector<int64_t>{1, 2}));
    ASSERT_TRUE(WaitFor(
        [&] { return StatusOf(service, 1).pictures >= 25 && StatusOf(service, 2).pictures >= 25; },
        milliseconds(15000)));
    config.cameras.push_back(Camera(3, third));
    // A new name alone makes the camera unequal to the one being recorded, so channel 2 is
    // restarted although its source is the same.
    config.cameras[1].name = "renamed";
    change = service.Apply(config);
    EXPECT_EQ(change.added, (std::vector<int64_t>{3}));
    EXPECT_EQ(change.changed, (std::vector<int64_t>{2}));
    EXPECT_EQ(change.unchanged, (std::vector<int64_t>{1}));
    ASSERT_TRUE(WaitFor([&] { return StatusOf(service, 3).pictures >= 25; }, milliseconds(15000)));
    // Still the first run: the Apply that restarted channel 2 did not touch this recorder.
    EXPECT_EQ(StatusOf(service, 1).runs, 1u);
    // Index 1 is channel 2, so channels 1 and 3 are left.
    config.cameras.erase(config.cameras.begin() + 1);
    change = service.Apply(config);
    EXPECT_EQ(change.removed, (std::vector<int64_t>{2}));
    EXPECT_EQ(service.Statuses().size(), 2u);
  }
  const std::vector<StoredRun> unchanged = ReadRuns(store.server(), 1);
  ASSERT_EQ(unchanged.size(), 1u) << "the unchanged camera has a gap";
  ExpectWholeRun(unchanged[0]);
  const std::vector<StoredRun> added = ReadRuns(store.server(), 3);
  // Channel 3 was unchanged in the last Apply, so it must have no break either.
  ASSERT_EQ(added.size(), 1u);
  ExpectWholeRun(added[0]);
}

// Writes a configuration file of cameras on channels 1.. in order.
void WriteConfig(const std::filesystem::path& path, const std::vector<const TestCamera*>& cameras) {
  // Opening the stream empties the old file, and leaving the function closes it, so the new text
  // is complete before a signal is raised.
  std::ofstream out(path);
  out << "stall = \"3s\"\n";
  for (size_t i = 0; i < cameras.size(); ++i) {
    out << "[[camera]]\nchannel = " << i + 1 << "\nsource = \"" << cameras[i]->url() << "\"\n";
  }
}

// The service runs on a thread of its own while the test rewrites its file and raises SIGHUP
// twice, first with a broken file and then with a second camera added. The log shows what was
// read, the store whether channel 1 recorded throughout.
TEST(RecordingServiceTest, HangUpReadsTheFileAgainAndABadFileKeepsTheRunningOne) {
  TemporaryStore store;
  ASSERT_NE(store.server(), 0u);
  TestCamera first(TestCamera::Options{}), second(TestCamera::Options{});
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  const std::filesystem::path file = store.folder() / "cameras.toml";
  WriteConfig(file, {&first});

  ServiceRunOptions options;
  options.configPath = file.string();
  options.statusInterval = milliseconds(500);
  options.settings = QuickSettings();
  // Atomic, as the runner's thread reads it through options.stop while the test sets it.
  std::atomic<bool> stop{false};
  options.stop = [&] { return stop.load(); };
  std::stringstream log;
  std::mutex logMutex;
  // The runner writes the log on its own thread; the test reads it only after the join.
  std::optional<std::vector<RecorderStatus>> statuses;
  std::string error;
  std::thread runner([&] {
    std::lock_guard<std::mutex> lock(logMutex);
    statuses = RunService(store.server(), options, log, &error);
  });
  // Fixed waits, since the log cannot be read while the runner writes it. This one also gives
  // RunService time to set up its handling of SIGHUP, which by default ends the process.
  std::this_thread::sleep_for(milliseconds(3000));
  std::ofstream(file) << "[[camera]]\nchannel = 1\nsource = \"" << first.url() << "\"\nbroken\n";
  std::raise(SIGHUP);
  // Leaves time for the broken file to be read; if the good one replaced it too soon, the error
  // would never be logged.
  std::this_thread::sleep_for(milliseconds(1000));
  WriteConfig(file, {&first, &second});
  std::raise(SIGHUP);
  std::this_thread::sleep_for(milliseconds(3000));
  stop = true;
  runner.join();
  std::lock_guard<std::mutex> lock(logMutex);
  ASSERT_TRUE(statuses) << error;
  // Channels 1 and 2, so the second signal was obeyed after the first had failed.
  ASSERT_EQ(statuses->size(), 2u);
  EXPECT_GT((*statuses)[1].pictures, 0u);
  const std::string text = log.str();
  // The numbers after "added" and "unchanged" are channels, not counts: further down "added 2"
  // means channel 2, the one camera that is new.
  EXPECT_NE(text.find("zelstream record: recording 1 camera (added 1; removed none; changed none; "
                      "unchanged none)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("zelstream record: " + file.string() + ":4: "), std::string::npos) << text;
  EXPECT_NE(text.find("; the running configuration is kept"), std::string::npos) << text;
  EXPECT_NE(text.find("zelstream record: configuration read again: 2 cameras (added 2; removed "
                      "none; changed none; unchanged 1)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("zelstream record: channel 1 (channel 1): recording, "), std::string::npos)
      << text;
  const std::vector<StoredRun> runs = ReadRuns(store.server(), 1);
  // Neither the broken file nor the good one may have restarted the camera that stands in both.
  ASSERT_EQ(runs.size(), 1u) << "channel 1 has a gap";
  ExpectWholeRun(runs[0]);
}

}  // namespace
}  // namespace Zel::Recording

namespace Zel::Recording {
namespace {

// Records for 7 s with a maximum age of 2 s and a retention pass every 500 ms, so that old
// pictures are deleted while new ones arrive. What is left must be one run that begins with a key
// frame.
TEST(RecordingServiceTest, RetentionKeepsACameraWithinItsAgeInWholeGroups) {
  TemporaryStore store;
  ASSERT_NE(store.server(), 0u);
  TestCamera camera(TestCamera::Options{});
  ASSERT_TRUE(camera.Start());
  const std::filesystem::path file = store.folder() / "cameras.toml";
  std::ofstream(file) << "retention_interval = \"500ms\"\n[[camera]]\nchannel = 1\nsource = \""
                      << camera.url() << "\"\nmax_age = \"2s\"\n";
  ServiceRunOptions options;
  options.configPath = file.string();
  options.durationMs = 7000;
  options.settings = QuickSettings();
  options.storeFolder = store.folder().string();
  std::stringstream log;
  std::string error;
  // Runs on the test's own thread and comes back by itself after durationMs, so no stop function
  // is needed.
  const std::optional<std::vector<RecorderStatus>> statuses =
      RunService(store.server(), options, log, &error);
  ASSERT_TRUE(statuses) << error;
  // Taken after the run, so the age of the oldest picture also includes the time the service took
  // to end.
  const uint64_t end = Media::MachineClockNow();
  EXPECT_NE(log.str().find("zelstream record: retention: channel 1: deleted "), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find(" older than 2s"), std::string::npos) << log.str();
  const std::vector<StoredRun> runs = ReadRuns(store.server(), 1);
  ASSERT_EQ(runs.size(), 1u);
  const StoredRow& oldest = runs[0].rows.front();
  EXPECT_EQ(oldest.differentialType, 0u) << "the oldest group lost its key frame";
  // Two seconds, the pass interval and one group of a second may be left at most.
  EXPECT_GE(oldest.time, end - 2000 - 500 - 1000 - 500);
  // Fewer rows than pictures recorded: something was really deleted, not just logged.
  EXPECT_LT(runs[0].rows.size(), (*statuses)[0].pictures);
  ZelChannelSummary kept{}, counted{};
  uint8_t found = 0;
  // The two summaries differ only in their fourth argument and must agree with each other. The
  // first must also match the rows read above, so deleting has to leave the channel's figures in
  // line with its rows.
  ASSERT_TRUE(ZelServer_GetChannelSummary(store.server(), 1, 2000, &kept, &found));
  ASSERT_TRUE(ZelServer_GetChannelSummary(store.server(), 1, 1999, &counted, &found));
  EXPECT_EQ(kept.samples, runs[0].rows.size());
  EXPECT_EQ(kept.samples, counted.samples);
  EXPECT_EQ(kept.bytes, counted.bytes);
  EXPECT_EQ(kept.keyFrames, counted.keyFrames);
}

// The store refuses every picture for three seconds (its failure hook on the write, armed again
// as soon as it fired), as a full disk would: nothing written before is lost, the refusal is said
// once, retention is asked first, and recording resumes with a new run.
TEST(RecordingServiceTest, AStoreThatRefusesPicturesStopsTheCameraUntilItTakesThemAgain) {
  TemporaryStore store;
  ASSERT_NE(store.server(), 0u);
  TestCamera camera(TestCamera::Options{});
  ASSERT_TRUE(camera.Start());
  // Both are atomic because they are shared between threads: the filler reads `full` while the
  // test changes it.
  std::atomic<int> freeAsked{0};
  std::atomic<bool> full{false};
  RecorderSettings settings = QuickSettings();
  // Retention is asked first; it cannot free anything here, so the retry fails too.
  settings.storeRefused = [&](int64_t) {
    ++freeAsked;
    if (full) ZelDBITest_FailCall("ZelRecorder_Write", 1);
  };
  ServiceConfig config;
  config.cameras = {Camera(1, camera)};
  uint64_t before = 0;
  std::vector<RecorderEvent> events;
  RecorderStatus last;
  {
    RecordingService service(store.server(), settings);
    service.Apply(config);
    ASSERT_TRUE(WaitFor([&] { return StatusOf(service, 1).pictures >= 25; }, milliseconds(15000)));
    full = true;
    // No ASSERT may stand between here and the join: it would return with the thread still
    // joinable, and destroying such a thread ends the program.
    std::thread filler([&] {
      while (full) {
        ZelDBITest_FailCall("ZelRecorder_Write", 1);
        std::this_thread::sleep_for(milliseconds(2));
      }
      // The failure armed last may not have fired yet; it is taken back so that it cannot hit a
      // write after the store is free again.
      ZelDBITest_FailCall("ZelRecorder_Write", 0);
    });
    // A write already under way when `full` was set may still succeed, so the count is taken only
    // after a short wait.
    std::this_thread::sleep_for(milliseconds(300));
    before = StatusOf(service, 1).pictures;
    EXPECT_TRUE(StatusOf(service, 1).storeRefusing);
    // With the 300 ms above this makes 3 s without a picture, well over kRunBreakMs, so ReadRuns
    // sees two runs.
    std::this_thread::sleep_for(milliseconds(2700));
    EXPECT_EQ(StatusOf(service, 1).pictures, before) << "a picture was written while full";
    full = false;
    // Once the filler has ended no further failure is armed, and the wait below measures the
    // recovery alone.
    filler.join();
    EXPECT_TRUE(
        WaitFor([&] { return StatusOf(service, 1).pictures >= before + 25; }, milliseconds(15000)))
        << StatusLine(StatusOf(service, 1));
    last = StatusOf(service, 1);
    events = service.TakeEvents();
  }
  EXPECT_FALSE(last.storeRefusing);
  EXPECT_GE(freeAsked.load(), 1);
  int refusals = 0, resumed = 0;
  for (const RecorderEvent& event : events) {
    if (event.kind != "store") continue;
    if (event.text.starts_with("the store refused a picture")) ++refusals;
    if (event.text == "the store takes pictures again") ++resumed;
  }
  // Many writes failed in the three seconds, yet the refusal is one event, and so is its end.
  EXPECT_EQ(refusals, 1) << "said once, not at every picture";
  EXPECT_EQ(resumed, 1);
  const std::vector<StoredRun> runs = ReadRuns(store.server(), 1);
  ASSERT_EQ(runs.size(), 2u);
  // An exact match: each picture counted before the refusal is in the store, and none was added to
  // that run later.
  EXPECT_EQ(runs[0].rows.size(), before) << "a picture written before the refusal was lost";
  for (const StoredRun& run : runs) ExpectWholeRun(run);
}

}  // namespace
}  // namespace Zel::Recording

namespace Zel::Recording {
namespace {

// The recorder keeps its configuration while the camera behind the address changes from H.264 to
// H.265. It must notice on reconnecting, report the change and begin a new run instead of carrying
// on the old one.
TEST(RecordingServiceTest, ACameraThatComesBackWithAnotherCodecStartsANewRunAndSaysSo) {
  TemporaryStore store;
  ASSERT_NE(store.server(), 0u);
  TestCamera before(TestCamera::Options{});
  ASSERT_TRUE(before.Start());
  ServiceConfig config;
  config.cameras = {Camera(1, before)};
  std::vector<RecorderEvent> events;
  {
    RecordingService service(store.server(), QuickSettings());
    service.Apply(config);
    ASSERT_TRUE(WaitFor([&] { return StatusOf(service, 1).pictures >= 25; }, milliseconds(15000)));
    // The camera is replaced on its address by one sending H.265.
    before.Stop();
    TestCamera::Options h265;
    h265.codec = "h265";
    // The same port keeps the address in the configuration valid. The first camera has to be
    // stopped before this one can take it.
    h265.port = before.port();
    TestCamera after(h265);
    ASSERT_TRUE(after.Start());
    ASSERT_TRUE(WaitFor(
        [&] {
          // The second run and the new codec have to show in one and the same status.
          const RecorderStatus status = StatusOf(service, 1);
          return status.runs >= 2 && status.codecType == 8;
        },
        milliseconds(20000)))
        << StatusLine(StatusOf(service, 1));
    // Taken inside the block, as `after` is destroyed before `service` and the recorder may see
    // its camera vanish once more.
    events = service.TakeEvents();
  }
  bool said = false;
  for (const RecorderEvent& event : events) {
    // The whole text is compared, so codec and picture size must be right for both the new and the
    // old stream.
    said = said || (event.kind == "changed" &&
                    event.text ==
                        "the camera now sends H.265 320x240 (was H.264 320x240); a new "
                        "run starts with its key frame");
  }
  EXPECT_TRUE(said);
  const std::vector<StoredRun> runs = ReadRuns(store.server(), 1);
  // ReadRuns splits only at gaps over a second; the first retry waits 1 s after the drop, which
  // keeps the two streams apart.
  ASSERT_EQ(runs.size(), 2u);
  for (const StoredRun& run : runs) ExpectWholeRun(run);
}

}  // namespace
}  // namespace Zel::Recording
