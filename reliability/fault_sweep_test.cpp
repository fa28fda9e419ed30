// The fault sweep: every recording store function that the component calls fails at its first,
// second and a later call, in every database play mode, a locate, live playback, both kinds of
// transfer and both peeks. For each case: the failure is reported as the component's catch
// site does, the client gets its statuses, playback goes on (the next request brings
// everything) or has ended cleanly, and after the release no handle, block or thread is left
// and nothing arrives any more. Each case runs under a time limit.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/playback_test_support.h"
#include "foundation/exception_history.h"
#include "frame/test_client.h"
#include "outside/zel_dbi.h"
#include "reliability/case_watchdog.h"
#include "reliability/fault_scenarios.h"
#include "reliability/process_figures.h"

namespace Zel::Reliability {
namespace {

// How the component shows a failure of the function at the place the call is made.
enum class Report {
  kNone,            // the baseline: nothing fails
  kPlayback,        // database playback: "EXECPTION: " and the message traced, the message on
                    // the debugger output
  kLiveLoop,        // "ZelMediaStreamer::PlayLive exception\n" on the debugger output
  kLiveTeardown,    // "ZelMediaStreamer::PlayLive  liveStream.Stop() exception: " and the message
  kWorker,          // the worker's own guard: "ZelMediaStreamer::WorkerLoop(PlayLive) exception: "
  kPeekLive,        // "ZelMediaStreamer::PeekLiveIFrame exception\n" and the message
  kTransfer,        // "Exception <message>\r\n" traced (BeginTransfer, PeekRecordedIFrame)
  kSilent,          // TransferNext: no report, the call returns 0
  kKeptHandle,      // a Destroy whose result is not examined: the store keeps that one handle
  kKeptBlock,       // a block that could not be given back: said on the debugger output, and
                    // the store keeps that one block
  kKeptServer,      // the server reference given back at the release: the store keeps it
  kFactoryRefused,  // the server reference could not be taken: the factory makes nothing
};

// The DeliveryInfo flags of the last picture of a reverse group.
constexpr uint32_t kReverseGroupEnd = 3;

// How the scenario is asked again while the failure has not come yet: on the same worker, on
// a new worker (the function is called once per playback run), or by a new streamer.
enum class Repeat { kSameWorker, kNewWorker, kNewStreamer };

// The call number that stands for "a later call".
constexpr uint32_t kLater = 5;
// Requests made at most before the failure must have come.
constexpr int kMostRequests = 8;
// The longest one case may take.
constexpr std::chrono::seconds kCaseLimit{150};
constexpr std::chrono::seconds kThreadPatience{10};
// More than the idle time after which the store ends a fetch worker beyond its first ones.
constexpr uint32_t kStoreIdleMs = 10000;

// Waits until the process has at most `count` threads, moving the store's clock on past its
// idle time at every look: the fetch workers the case started end then, as they would after
// that much real time (nothing else of the store waits once the streamer is released).
bool WaitForThreadCountMovingTheStoreClock(std::size_t count, std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (true) {
    ZelDBITest_AdvanceClock(kStoreIdleMs);
    if (WaitForThreadCount(count, std::chrono::milliseconds(10))) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
  }
}

// One row of the table: the function fails at each of `calls` in each of `scenarios`.
struct FaultRow {
  std::vector<Scenario> scenarios;
  const char* function;
  Report report;
  Repeat repeat = Repeat::kSameWorker;
  std::vector<uint32_t> calls = {1, 2, kLater};
};

// One case of the sweep.
struct FaultCase {
  Scenario scenario;
  const char* function;  // null: the baseline
  uint32_t nth;
  Report report;
  Repeat repeat;
};

const std::vector<Scenario> kDatabaseModes = {
    Scenario::kForward,      Scenario::kBackward, Scenario::kFastForward,
    Scenario::kFastBackward, Scenario::kPauseAt,  Scenario::kBeginOfData,
    Scenario::kEndOfData,    Scenario::kRefresh,  Scenario::kLocate};
// Plain follow-up fetches have no condition (FetchA); the fast modes step by a time condition.
const std::vector<Scenario> kPlainFollowUps = {Scenario::kForward, Scenario::kBackward,
                                               Scenario::kLocate};
const std::vector<Scenario> kFastModes = {Scenario::kFastForward, Scenario::kFastBackward};
const std::vector<Scenario> kTransfers = {Scenario::kTransfer, Scenario::kTimeLapse};

// THE table: (function, call numbers, scenarios) and how the failure shows.
const std::vector<FaultRow>& FaultTable() {
  static const std::vector<FaultRow> table = {
      // Database playback: the run's set-up and end, once per run.
      {kDatabaseModes, "ZelServer_CreateDataSet", Report::kPlayback, Repeat::kNewWorker},
      {kDatabaseModes, "ZelDataSet_OpenSqlW", Report::kPlayback, Repeat::kNewWorker},
      {kDatabaseModes, "ZelDataSet_FindField", Report::kPlayback, Repeat::kNewWorker},
      {kDatabaseModes, "ZelServer_CreateDataPacket", Report::kPlayback, Repeat::kNewWorker},
      {kDatabaseModes, "ZelDataSet_Close", Report::kPlayback, Repeat::kNewWorker},
      {kDatabaseModes, "ZelDataPacket_Destroy", Report::kKeptHandle, Repeat::kNewWorker},
      {kDatabaseModes, "ZelDataSet_Destroy", Report::kKeptHandle, Repeat::kNewWorker},
      // Database playback: the steps of every request.
      {kDatabaseModes, "ZelDataPacket_AbortEx", Report::kPlayback},
      {kDatabaseModes, "ZelDataPacket_Clear", Report::kPlayback},
      {kDatabaseModes, "ZelDataPacket_FetchW", Report::kPlayback},
      {kPlainFollowUps, "ZelDataPacket_FetchA", Report::kPlayback},
      {kDatabaseModes, "ZelDataPacket_Accept", Report::kPlayback},
      {kDatabaseModes, "ZelDataPacket_Bookmark", Report::kPlayback},
      {kDatabaseModes, "ZelDataPacket_AsDWord", Report::kPlayback},
      {kDatabaseModes, "ZelDataPacket_AsInt64", Report::kPlayback},
      {kFastModes, "ZelDataPacket_AsDateTime", Report::kPlayback},
      {kDatabaseModes, "ZelDataPacket_AsBlob", Report::kPlayback},
      {kDatabaseModes, "ZelDBI_ReleaseReference", Report::kKeptBlock},
      // Backward play: the middle of the first backward batch after the back-link range of the
      // last picture (ten pictures), whose group waits for a key frame of the next batch.
      {{Scenario::kBackward}, "ZelDataPacket_AsBlob", Report::kPlayback, Repeat::kSameWorker, {14}},
      {{Scenario::kBackward},
       "ZelDataPacket_AsInt64",
       Report::kPlayback,
       Repeat::kSameWorker,
       {16}},
      // The streamer's server reference, taken by the factory and given back at the release.
      {{Scenario::kEndOfData}, "ZelServer_AddRef", Report::kFactoryRefused, Repeat::kNewStreamer},
      {{Scenario::kEndOfData}, "ZelServer_Destroy", Report::kKeptServer, Repeat::kNewStreamer},
      // Live playback: every run asks for the connection at its start and in its teardown.
      {{Scenario::kLive}, "ZelServer_Connected", Report::kWorker, Repeat::kSameWorker, {1, 3}},
      {{Scenario::kLive},
       "ZelServer_Connected",
       Report::kLiveTeardown,
       Repeat::kSameWorker,
       {2, 4}},
      {{Scenario::kLive}, "ZelServer_CreateLiveStream", Report::kWorker},
      {{Scenario::kLive}, "ZelLiveStream_Open", Report::kLiveLoop},
      {{Scenario::kLive}, "ZelLiveStream_Start", Report::kLiveLoop},
      {{Scenario::kLive}, "ZelLiveStream_ModifyStreamParameter", Report::kLiveLoop},
      {{Scenario::kLive}, "ZelLiveStream_GetData", Report::kLiveLoop},
      {{Scenario::kLive}, "ZelLiveStream_DoneData", Report::kLiveLoop},
      {{Scenario::kLive}, "ZelLiveStream_Stop", Report::kLiveTeardown},
      {{Scenario::kLive}, "ZelLiveStream_Close", Report::kLiveTeardown},
      {{Scenario::kLive}, "ZelLiveStream_Destroy", Report::kKeptHandle},
      // Transfers: BeginTransfer reports what fails before its first chunk; TransferNext
      // (also the one BeginTransfer ends with) reports nothing.
      {kTransfers, "ZelServer_CreateDataSet", Report::kTransfer},
      {kTransfers, "ZelServer_CreateDataPacket", Report::kTransfer},
      {kTransfers, "ZelDataPacket_ExecuteSqlW", Report::kTransfer},
      {kTransfers, "ZelDataPacket_AcceptEx", Report::kTransfer, Repeat::kSameWorker, {1}},
      {kTransfers, "ZelDataPacket_AcceptEx", Report::kSilent, Repeat::kSameWorker, {2, kLater}},
      {kTransfers, "ZelDataPacket_AsInt64", Report::kTransfer, Repeat::kSameWorker, {1}},
      {kTransfers, "ZelDataPacket_AsInt64", Report::kSilent, Repeat::kSameWorker, {2, kLater}},
      {kTransfers, "ZelDataSet_OpenSqlW", Report::kTransfer},
      {kTransfers, "ZelDataSet_FindField", Report::kTransfer},
      {kTransfers, "ZelDataPacket_FetchA", Report::kTransfer, Repeat::kSameWorker, {1}},
      {{Scenario::kTransfer},
       "ZelDataPacket_FetchA",
       Report::kSilent,
       Repeat::kSameWorker,
       {2, kLater}},
      {{Scenario::kTimeLapse}, "ZelDataPacket_FetchW", Report::kSilent},
      {{Scenario::kTimeLapse}, "ZelDataPacket_AsDateTime", Report::kSilent},
      {kTransfers, "ZelDataPacket_Bookmark", Report::kSilent},
      {kTransfers, "ZelDataPacket_AsBlob", Report::kSilent},
      {kTransfers, "ZelDBI_ReleaseReference", Report::kKeptBlock},
      {kTransfers, "ZelDataPacket_Destroy", Report::kKeptHandle},
      {kTransfers, "ZelDataSet_Destroy", Report::kKeptHandle},
      // The live key-frame peek.
      {{Scenario::kPeekLive}, "ZelServer_CreateLiveStream", Report::kPeekLive},
      {{Scenario::kPeekLive}, "ZelLiveStream_Open", Report::kPeekLive},
      {{Scenario::kPeekLive}, "ZelLiveStream_PeekPicture", Report::kPeekLive},
      {{Scenario::kPeekLive}, "ZelLiveStream_GetData", Report::kPeekLive},
      {{Scenario::kPeekLive}, "ZelLiveStream_DoneData", Report::kPeekLive},
      {{Scenario::kPeekLive}, "ZelLiveStream_Close", Report::kPeekLive},
      {{Scenario::kPeekLive}, "ZelLiveStream_Destroy", Report::kKeptHandle},
      // The recorded key-frame peek.
      {{Scenario::kPeekRecorded}, "ZelServer_CreateDataSet", Report::kTransfer},
      {{Scenario::kPeekRecorded}, "ZelServer_CreateDataPacket", Report::kTransfer},
      {{Scenario::kPeekRecorded}, "ZelDataPacket_ExecuteSqlW", Report::kTransfer},
      {{Scenario::kPeekRecorded}, "ZelDataPacket_AcceptEx", Report::kTransfer},
      {{Scenario::kPeekRecorded}, "ZelDataPacket_AsInt64", Report::kTransfer},
      {{Scenario::kPeekRecorded}, "ZelDataSet_OpenSqlW", Report::kTransfer},
      {{Scenario::kPeekRecorded}, "ZelDataSet_FindField", Report::kTransfer},
      {{Scenario::kPeekRecorded}, "ZelDataPacket_FetchA", Report::kTransfer},
      {{Scenario::kPeekRecorded}, "ZelDataPacket_AsBlob", Report::kTransfer},
      {{Scenario::kPeekRecorded}, "ZelDBI_ReleaseReference", Report::kKeptBlock},
      {{Scenario::kPeekRecorded}, "ZelDataPacket_Destroy", Report::kKeptHandle},
      {{Scenario::kPeekRecorded}, "ZelDataSet_Destroy", Report::kKeptHandle},
  };
  return table;
}

const std::vector<Scenario> kAllScenarios = {
    Scenario::kForward,  Scenario::kBackward,    Scenario::kFastForward, Scenario::kFastBackward,
    Scenario::kPauseAt,  Scenario::kBeginOfData, Scenario::kEndOfData,   Scenario::kRefresh,
    Scenario::kLocate,   Scenario::kLive,        Scenario::kTransfer,    Scenario::kTimeLapse,
    Scenario::kPeekLive, Scenario::kPeekRecorded};

// Every case: a baseline per scenario, then the table's rows, call by call.
std::vector<FaultCase> AllCases() {
  std::vector<FaultCase> cases;
  std::size_t count = kAllScenarios.size();
  for (const FaultRow& row : FaultTable()) count += row.scenarios.size() * row.calls.size();
  cases.reserve(count);
  for (Scenario scenario : kAllScenarios) {
    cases.push_back({scenario, nullptr, 0, Report::kNone, Repeat::kSameWorker});
  }
  for (const FaultRow& row : FaultTable()) {
    for (Scenario scenario : row.scenarios) {
      for (uint32_t nth : row.calls) {
        cases.push_back({scenario, row.function, nth, row.report, row.repeat});
      }
    }
  }
  return cases;
}

std::string CaseName(const FaultCase& c) {
  std::string name = ScenarioName(c.scenario);
  if (c.function == nullptr) return name + "_NothingFails";
  return name + "_" + c.function + "_" + std::to_string(c.nth);
}

void PrintTo(const FaultCase& c, std::ostream* out) { *out << CaseName(c); }

// Exceptions of the component that carried `message`, as its exception history holds them.
std::size_t ThrownWith(const std::string& message) {
  std::size_t count = 0;
  for (const Orlib::ExceptionHistoryEntry& entry : Orlib::ExceptionHistory::Entries()) {
    if (entry.Message.find(message) != std::string::npos) ++count;
  }
  return count;
}

template <class Number>
std::string Text(const std::vector<Number>& numbers) {
  std::string text = "{";
  for (Number n : numbers) text += (text.size() > 1 ? "," : "") + std::to_string(n);
  return text + "}";
}

// `part` is `whole` with some elements left out, the rest in order.
bool IsSubsequence(const std::vector<int64_t>& part, const std::vector<int64_t>& whole) {
  std::size_t at = 0;
  for (int64_t id : part) {
    while (at < whole.size() && whole[at] != id) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

// The statuses of a stop (Terminate or the release): Stopped last; before it the worker's
// closing Paused and Ended when a worker was running, after the Paused of its last pass when
// that left the mode at Pause, and after the Ended of a database run that was still playing.
bool IsStopSequence(const std::vector<uint32_t>& statuses) {
  using namespace PlayStatus;
  const std::vector<std::vector<uint32_t>> allowed = {{Stopped},
                                                      {Paused, Ended, Stopped},
                                                      {Paused, Paused, Ended, Stopped},
                                                      {Ended, Paused, Ended, Stopped},
                                                      {Ended, Paused, Paused, Ended, Stopped}};
  return std::find(allowed.begin(), allowed.end(), statuses) != allowed.end();
}

// Captures the standard output (where the component traces) while it lives. Test failures are
// written there too: when the test has failed, the text is written out again at the end.
class TraceCapture {
 public:
  TraceCapture() { ::testing::internal::CaptureStdout(); }
  ~TraceCapture() { Finish(); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The text so far; ends the capture.
  const std::string& Finish() {
    if (!finished_) {
      finished_ = true;
      text_ = ::testing::internal::GetCapturedStdout();
      if (::testing::Test::HasFailure()) std::fputs(text_.c_str(), stdout);
    }
    return text_;
  }

 private:
  bool finished_ = false;
  std::string text_;
};

class FaultSweep : public ::testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() {
    // The store runs on a clock that the wait for its idle workers moves on.
    ZelDBITest_DriveClock(1);
    store_ = std::make_unique<Testing::RecordedStore>();
    recording_ = std::make_unique<SweepRecording>(RecordSweepChannel(*store_));
  }
  static void TearDownTestSuite() {
    recording_.reset();
    store_.reset();
    ZelDBITest_DriveClock(0);
  }

  // The statuses each request may bring, failing or not.
  void ExpectRequestStatuses(const Outcome& outcome) const {
    const Scenario scenario = GetParam().scenario;
    const std::vector<uint32_t>& got = outcome.statuses;
    SCOPED_TRACE("statuses of the request " + Text(got));
    EXPECT_EQ(std::count(got.begin(), got.end(), PlayStatus::Stopped), 0)
        << "Stopped comes only from a stop";
    if (scenario == Scenario::kPeekRecorded) {
      EXPECT_EQ(got, ExpectedOutcome(scenario, *recording_).statuses)
          << "the peek's three notifications come whatever happened";
    } else if (scenario == Scenario::kTransfer || scenario == Scenario::kTimeLapse ||
               scenario == Scenario::kPeekLive) {
      EXPECT_TRUE(got.empty()) << "a transfer or a live peek sends no status";
    } else if (PlaysDatabase(scenario)) {
      EXPECT_EQ(std::count(got.begin(), got.end(), PlayStatus::Ended), 0)
          << "database playback ends its run only for live mode or a stop";
    }
  }

  // What a request brought while the failure was armed: nothing twice, nothing out of order.
  void ExpectFailingRequest(const Outcome& outcome, const Outcome& expected) const {
    ExpectRequestStatuses(outcome);
    const Scenario scenario = GetParam().scenario;
    if (scenario == Scenario::kLive || scenario == Scenario::kPeekLive) return;
    if (scenario == Scenario::kPeekRecorded) {
      EXPECT_LE(outcome.peekTimes.size(), 1u);
      return;
    }
    if (scenario == Scenario::kBackward || scenario == Scenario::kFastBackward) {
      ExpectWholeReverseGroups(outcome);
    }
    EXPECT_TRUE(IsSubsequence(outcome.sampleIds, expected.sampleIds))
        << "pictures of a failing request are some of those it would bring, in order: got "
        << Text(outcome.sampleIds) << " of " << Text(expected.sampleIds);
  }

  // Backward play hands on groups that decode: each from a key frame on, without a gap.
  void ExpectWholeReverseGroups(const Outcome& outcome) const {
    const std::vector<Testing::RecordedPicture>& pictures = recording_->pictures;
    auto indexOf = [&](int64_t sampleId) -> std::ptrdiff_t {
      for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (pictures[i].sampleId == sampleId) return static_cast<std::ptrdiff_t>(i);
      }
      return -1;
    };
    std::size_t groupStart = 0;
    for (std::size_t i = 0; i < outcome.sampleIds.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i) + " of " + Text(outcome.sampleIds));
      if (i == groupStart) {
        EXPECT_EQ(outcome.keyFrames[i], 1) << "a reverse group starts at its key frame";
      } else {
        EXPECT_EQ(indexOf(outcome.sampleIds[i]), indexOf(outcome.sampleIds[i - 1]) + 1)
            << "a reverse group has no gap";
      }
      if (outcome.flags[i] == kReverseGroupEnd) groupStart = i + 1;
    }
  }

  // What the request after the failure brings: all of it.
  void ExpectEverything(const Outcome& outcome, const Outcome& expected) const {
    SCOPED_TRACE("the request after the failure");
    EXPECT_TRUE(outcome.completed);
    ExpectRequestStatuses(outcome);
    EXPECT_EQ(outcome.statuses, expected.statuses);
    if (GetParam().scenario == Scenario::kLive) {
      ASSERT_GE(outcome.timeStamps.size(), 12u);
      EXPECT_EQ(outcome.keyFrames.front(), 1) << "live pictures start at a key frame";
      for (std::size_t i = 1; i < outcome.timeStamps.size(); ++i) {
        ASSERT_EQ(outcome.timeStamps[i], outcome.timeStamps[i - 1] + 40)
            << "live picture " << i << " follows the one before";
      }
      return;
    }
    EXPECT_EQ(outcome.sampleIds, expected.sampleIds);
    EXPECT_EQ(outcome.peekTimes, expected.peekTimes);
    EXPECT_EQ(outcome.results, expected.results);
  }

  // The report the failure must have left, once it came.
  void ExpectReport(const std::string& debug, const std::string& trace,
                    const std::string& message) const {
    const Report report = GetParam().report;
    auto inDebug = [&](const std::string& text) { return debug.find(text) != std::string::npos; };
    auto inTrace = [&](const std::string& text) { return trace.find(text) != std::string::npos; };
    switch (report) {
      case Report::kNone:
      case Report::kFactoryRefused:
        break;
      case Report::kPlayback:
        EXPECT_TRUE(inTrace("EXECPTION: " + message)) << trace;
        EXPECT_TRUE(inDebug(message)) << debug;
        break;
      case Report::kLiveLoop:
        EXPECT_TRUE(inDebug("ZelMediaStreamer::PlayLive exception\n")) << debug;
        break;
      case Report::kLiveTeardown:
        EXPECT_TRUE(inDebug("ZelMediaStreamer::PlayLive  liveStream.Stop() exception: " + message))
            << debug;
        break;
      case Report::kWorker:
        EXPECT_TRUE(inDebug("ZelMediaStreamer::WorkerLoop(PlayLive) exception: " + message))
            << debug;
        break;
      case Report::kPeekLive:
        EXPECT_TRUE(inDebug("ZelMediaStreamer::PeekLiveIFrame exception\n" + message)) << debug;
        break;
      case Report::kTransfer:
        EXPECT_TRUE(inTrace("Exception " + message + "\r\n")) << trace;
        break;
      case Report::kSilent:
      case Report::kKeptHandle:
      case Report::kKeptServer:
        EXPECT_FALSE(inDebug(message)) << debug;
        EXPECT_FALSE(inTrace(message)) << trace;
        break;
      case Report::kKeptBlock:
        EXPECT_TRUE(inDebug("a sample data block could not be given back")) << debug;
        break;
    }
  }

  static std::unique_ptr<Testing::RecordedStore> store_;
  static std::unique_ptr<SweepRecording> recording_;
};

std::unique_ptr<Testing::RecordedStore> FaultSweep::store_;
std::unique_ptr<SweepRecording> FaultSweep::recording_;

TEST_P(FaultSweep, FailsCleanlyAndPlaysOn) {
  const FaultCase& c = GetParam();
  const std::string name = CaseName(c);
  CaseWatchdog watchdog("fault case " + name, kCaseLimit);
  // Small batches and a short wait at the end of the data: many calls per request.
  Testing::SettingsFile settings(
      {"\"NumRecords\"=dword:00000008", "\"tSQlMinTransferTimeout\"=dword:00000014"});
  Testing::DebugCapture debug;
  TraceCapture trace;

  const std::string message =
      c.function != nullptr ? std::string("injected failure of ") + c.function : std::string();
  const std::size_t thrownBefore = c.function != nullptr ? ThrownWith(message) : 0;
  const uint64_t handlesBefore = Testing::AliveStoreHandles();
  const uint64_t blocksBefore = Testing::OutstandingBlocks();
  const std::size_t threadsBefore = ThreadCount();
  const Outcome expected = ExpectedOutcome(c.scenario, *recording_);

  std::unique_ptr<ScenarioSession> session;
  uint64_t idleHandles = handlesBefore;
  int released = 0;
  bool factoryRefused = false;
  // Whether the failure has come; once seen it stays seen (a kept handle, for one, is no
  // longer told apart from the handles of a live feed once the feed has gone).
  bool hasFired = false;
  auto firedNow = [&] {
    switch (c.report) {
      case Report::kNone:
        return false;
      case Report::kKeptHandle:
        return Testing::AliveStoreHandles() > idleHandles;
      case Report::kKeptBlock:
        return debug.Count("a sample data block could not be given back") > 0;
      case Report::kKeptServer:
        // The component gives back its reference once per streamer.
        return released >= static_cast<int>(c.nth);
      case Report::kFactoryRefused:
        return factoryRefused;
      default:
        return ThrownWith(message) > thrownBefore;
    }
  };
  auto fired = [&] {
    if (!hasFired) hasFired = firedNow();
    return hasFired;
  };
  auto releaseSession = [&] {
    const std::vector<uint32_t> stopped = session->Release();
    EXPECT_TRUE(IsStopSequence(stopped)) << "statuses of the release " << Text(stopped);
    EXPECT_EQ(session->ClientReferences(), 0u) << "the client's references are given back";
    EXPECT_EQ(session->PeekReferences(), 0u) << "the peek callback's references are given back";
    for (const std::string& problem : session->MalformedPictures()) {
      ADD_FAILURE() << "malformed picture: " << problem;
    }
    const std::size_t statusCount = session->AllStatuses().size();
    session.reset();
    ++released;
    return statusCount;
  };
  auto makeSession = [&] {
    session = std::make_unique<ScenarioSession>(c.scenario, *recording_);
    if (!session->created()) {
      factoryRefused = true;
      session.reset();
      return false;
    }
    idleHandles = Testing::AliveStoreHandles();
    return true;
  };

  if (c.function != nullptr) ZelDBITest_FailCall(c.function, c.nth);
  // The baseline asks twice, to show that a second request brings everything again.
  const int failingRequests = c.function != nullptr ? kMostRequests : 1;
  for (int request = 0; request < failingRequests && !fired(); ++request) {
    SCOPED_TRACE("request " + std::to_string(request + 1));
    if (!session && !makeSession()) continue;
    // A kept handle shows only between requests: during one, the request's own handles live.
    const Outcome outcome =
        session->Request([&] { return c.report != Report::kKeptHandle && fired(); });
    if (c.function == nullptr) {
      ExpectEverything(outcome, expected);
    } else {
      EXPECT_TRUE(outcome.completed || fired())
          << "the request neither completed nor failed within its patience";
      ExpectFailingRequest(outcome, expected);
    }
    if (c.repeat == Repeat::kNewWorker) {
      const std::vector<uint32_t> ended = session->EndRun();
      EXPECT_TRUE(IsStopSequence(ended)) << "statuses of Terminate " << Text(ended);
    } else if (c.repeat == Repeat::kNewStreamer) {
      releaseSession();
    }
  }
  if (c.function != nullptr) {
    EXPECT_TRUE(fired()) << "the failure never came: the scenario does not call " << c.function
                         << " " << c.nth << " times in " << kMostRequests << " requests";
    ZelDBITest_FailCall(c.function, 0);
  }

  if (!session) {
    ASSERT_TRUE(makeSession()) << "a streamer is made again after the failure";
  }
  ExpectEverything(session->Request([] { return false; }), expected);
  releaseSession();

  if (c.report == Report::kKeptServer && fired()) {
    // Give back the reference the store kept; the store's own one must still be there.
    ZelServer_Destroy(recording_->server);
    uint8_t connected = 0;
    EXPECT_NE(ZelServer_Connected(recording_->server, &connected, nullptr), 0)
        << "exactly one server reference was kept";
  }
  EXPECT_TRUE(WaitForThreadCountMovingTheStoreClock(threadsBefore, kThreadPatience))
      << ThreadCount() << " threads are left of " << threadsBefore;
  const uint64_t keptHandles = c.report == Report::kKeptHandle && fired() ? 1 : 0;
  const uint64_t keptBlocks = c.report == Report::kKeptBlock && fired() ? 1 : 0;
  EXPECT_EQ(Testing::AliveStoreHandles(), handlesBefore + keptHandles)
      << "every handle is given back but one the store refused to destroy";
  EXPECT_EQ(Testing::OutstandingBlocks(), blocksBefore + keptBlocks)
      << "every block is given back but one the store refused to take back";

  if (c.function != nullptr && fired()) ExpectReport(debug.text(), trace.Finish(), message);
}

INSTANTIATE_TEST_SUITE_P(Table, FaultSweep, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& test) {
                           return CaseName(test.param);
                         });

}  // namespace
}  // namespace Zel::Reliability
