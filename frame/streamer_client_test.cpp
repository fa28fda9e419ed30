// A client of libZelMediaStream that sees only the public header and the exported factory:
// creation, interface queries, reference counts, callbacks, play mode sequences and status
// codes, stopping and releasing, on a real recording store.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/test_client.h"
#include "frame/zel_media_streamer_api.h"
#include "outside/zel_dbi.h"
#include "platform/com.h"

namespace Zel::Testing {
namespace {

constexpr int64_t kChannel = 7;
constexpr const char kStopLine[] = "ZelMediaStreamer.Stop()\n";
constexpr const char kDeadlock[] = "resource deadlock would occur";

// {01234567-89AB-CDEF-0123-456789ABCDEF}: an identifier nobody implements.
constexpr IID kUnknownInterface = {
    0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

class StreamerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = LoadFactory();
    ASSERT_NE(factory_, nullptr);
    ASSERT_NE(store_.server(), 0u);
  }

  // A new streamer for the store, holding the caller's one reference.
  IZelMediaStreamer* Create(uint64_t server) {
    IZelMediaStreamer* streamer = nullptr;
    EXPECT_EQ(factory_(&streamer, server, kChannel), S_OK);
    EXPECT_NE(streamer, nullptr);
    return streamer;
  }
  IZelMediaStreamer* Create() { return Create(store_.server()); }

  Factory factory_ = nullptr;
  TemporaryStore store_;
};

TEST_F(StreamerClientTest, FactoryHandsOutOneReference) {
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  EXPECT_EQ(streamer->AddRef(), 2u);
  EXPECT_EQ(streamer->Release(), 1u);
  EXPECT_EQ(streamer->Release(), 0u);
}

TEST_F(StreamerClientTest, QueryInterfaceAnswersEachIdentifier) {
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);

  struct Case {
    const char* name;
    IID iid;
    HRESULT result;
    bool samePointer;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, S_OK, true},
      {"IZelMediaStreamer", IID_IZelMediaStreamer, S_OK, true},
      {"IZelMediaStreamerCallbackEx", IID_IZelMediaStreamerCallbackEx, E_NOINTERFACE, false},
      {"IZelMediaStreamerCallback", IID_IZelMediaStreamerCallback, E_NOINTERFACE, false},
      {"unknown", kUnknownInterface, E_NOINTERFACE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(streamer->QueryInterface(c.iid, &object), c.result);
    if (c.samePointer) {
      EXPECT_EQ(object, static_cast<void*>(streamer));
      // The query took a reference: the count is 2 now.
      EXPECT_EQ(streamer->AddRef(), 3u);
      EXPECT_EQ(streamer->Release(), 2u);
      EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 1u);
    } else {
      EXPECT_EQ(object, nullptr);
    }
  }

  // IMarshal comes from the aggregated free-threaded marshaler: another pointer, whose
  // reference counts on the streamer.
  void* marshal = nullptr;
  ASSERT_EQ(streamer->QueryInterface(IID_IMarshal, &marshal), S_OK);
  ASSERT_NE(marshal, nullptr);
  EXPECT_NE(marshal, static_cast<void*>(streamer));
  EXPECT_EQ(streamer->AddRef(), 3u);
  EXPECT_EQ(streamer->Release(), 2u);
  void* unknown = nullptr;
  ASSERT_EQ(static_cast<IMarshal*>(marshal)->QueryInterface(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(unknown, static_cast<void*>(streamer));
  static_cast<IUnknown*>(unknown)->Release();
  EXPECT_EQ(static_cast<IMarshal*>(marshal)->Release(), 1u);

  EXPECT_EQ(streamer->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(streamer->Release(), 0u);
}

TEST_F(StreamerClientTest, NullDestinationLeavesNothingBehind) {
  DebugCapture debug;
  const uint64_t handlesBefore = OpenStoreHandles();
  EXPECT_EQ(factory_(nullptr, store_.server(), kChannel), E_POINTER);
  EXPECT_EQ(OpenStoreHandles(), handlesBefore);
  EXPECT_EQ(debug.Count("Utils\\ComPointerUtils(216): Assertion failed: destination != nullptr"),
            1u);
  // The streamer gave its server reference back: the store's own reference is the last one,
  // and giving it back closes the server.
  store_.CloseServer();
  EXPECT_EQ(OpenStoreHandles(), handlesBefore - 1);
}

TEST_F(StreamerClientTest, ServerReferenceIsHeldUntilTheLastRelease) {
  const uint64_t handlesBefore = OpenStoreHandles();
  const uint64_t server = store_.server();
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  // The streamer's reference keeps the server open after the caller's own is gone.
  store_.CloseServer();
  EXPECT_EQ(OpenStoreHandles(), handlesBefore);
  uint8_t connected = 0;
  EXPECT_NE(ZelServer_Connected(server, &connected, nullptr), 0);
  EXPECT_EQ(streamer->Release(), 0u);
  EXPECT_EQ(OpenStoreHandles(), handlesBefore - 1);
}

TEST_F(StreamerClientTest, BadServerHandleFailsTheFactory) {
  DebugCapture debug;
  IZelMediaStreamer* streamer = reinterpret_cast<IZelMediaStreamer*>(1);
  EXPECT_EQ(factory_(&streamer, 0xDEADBEEFull, kChannel), E_FAIL);
  EXPECT_EQ(streamer, nullptr);
  EXPECT_EQ(debug.Count("CreateZelMediaStreamerObject failed: "), 1u);
}

TEST_F(StreamerClientTest, NullServerWorksAndStopTwiceOnlyWritesTheLine) {
  DebugCapture debug;
  IZelMediaStreamer* streamer = Create(0);
  ASSERT_NE(streamer, nullptr);
  streamer->Stop();
  EXPECT_EQ(debug.Count(kStopLine), 1u);
  streamer->Stop();
  EXPECT_EQ(debug.Count(kStopLine), 2u);
  EXPECT_EQ(streamer->Release(), 0u);
  // The destruction runs the Stop steps once more.
  EXPECT_EQ(debug.Count(kStopLine), 3u);
}

TEST_F(StreamerClientTest, SetCallbackTakesAndGivesBackReferences) {
  RecordingCallback first;
  RecordingCallback second;
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);

  // One reference for the status codes, one for the holder that delivers pictures.
  streamer->SetCallback(&first);
  EXPECT_EQ(first.references(), 2u);
  streamer->SetCallback(&second);
  EXPECT_EQ(first.references(), 0u);
  EXPECT_EQ(second.references(), 2u);
  streamer->SetCallback(nullptr);
  EXPECT_EQ(second.references(), 0u);

  streamer->SetCallback(&first);
  EXPECT_EQ(streamer->Release(), 0u);
  EXPECT_EQ(first.references(), 0u);
  // The destruction stopped a worker that never ran: only PlayStatus::Stopped, once.
  EXPECT_EQ(first.statuses(), (std::vector<uint32_t>{PlayStatus::Stopped}));
  EXPECT_TRUE(second.statuses().empty());
}

TEST_F(StreamerClientTest, StopGivesBackTheCallback) {
  RecordingCallback client;
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  streamer->SetCallback(&client);
  streamer->Stop();
  EXPECT_EQ(client.statuses(), (std::vector<uint32_t>{PlayStatus::Stopped}));
  // The holder keeps its own reference until the destruction.
  EXPECT_EQ(client.references(), 1u);
  EXPECT_EQ(streamer->Release(), 0u);
  EXPECT_EQ(client.references(), 0u);
  EXPECT_EQ(client.statuses(), (std::vector<uint32_t>{PlayStatus::Stopped}));
}

TEST_F(StreamerClientTest, IgnoredModesStartNothing) {
  RecordingCallback client;
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  streamer->SetCallback(&client);
  ::testing::internal::CaptureStdout();
  streamer->SetPlayMode(PlayMode::None, 1.0, u"", 0);
  streamer->SetPlayMode(PlayMode::Ignored, 1.0, u"", 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // No worker was started: terminating sends only PlayStatus::Stopped.
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  EXPECT_EQ(client.statuses(), (std::vector<uint32_t>{PlayStatus::Stopped}));
  EXPECT_EQ(streamer->Release(), 0u);
}

TEST_F(StreamerClientTest, SetPlayModeTracesTheRequest) {
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  ::testing::internal::CaptureStdout();
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, nullptr, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\r\nSetplaymode(1, )\r\nSetplaymode(30, )");
  EXPECT_EQ(streamer->Release(), 0u);
}

TEST_F(StreamerClientTest, PauseIsAppliedEveryTimeAndTerminateEndsTheWorker) {
  RecordingCallback client;
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  streamer->SetCallback(&client);

  // The first request starts the worker, which idles; each further one wakes it.
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusCount(1));
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusCount(2));
  EXPECT_EQ(client.statuses(), (std::vector<uint32_t>{PlayStatus::Paused, PlayStatus::Paused}));

  // Terminate: the worker's two final codes, then Stopped from the stopping thread, in order.
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  EXPECT_EQ(client.statuses(),
            (std::vector<uint32_t>{PlayStatus::Paused, PlayStatus::Paused, PlayStatus::Paused,
                                   PlayStatus::Ended, PlayStatus::Stopped}));

  // A new request starts a new worker.
  client.ClearStatuses();
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusCount(1));
  EXPECT_EQ(streamer->Release(), 0u);
  // A release that finds the worker waiting again ends a pass in pause, which reports it once
  // more before the final codes.
  std::vector<uint32_t> statuses = client.statuses();
  ASSERT_TRUE(statuses.size() == 4 || statuses.size() == 5);
  EXPECT_EQ(statuses.front(), PlayStatus::Paused);
  statuses.erase(statuses.begin(), statuses.end() - 4);
  EXPECT_EQ(statuses, (std::vector<uint32_t>{PlayStatus::Paused, PlayStatus::Paused,
                                             PlayStatus::Ended, PlayStatus::Stopped}));
  EXPECT_EQ(client.references(), 0u);
}

TEST_F(StreamerClientTest, ModeChangesReachTheWorker) {
  RecordingCallback client;
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  streamer->SetCallback(&client);

  // Through the database and live modes and an unlisted number back to pause: every way ends
  // with the worker idle in pause, which it reports: Paused, or EndOfData when the database
  // playback's first positioning on this empty channel finds nothing and pauses.
  const auto idleInPause = [&client] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::vector<uint32_t> statuses = client.statuses();
      if (!statuses.empty() &&
          (statuses.back() == PlayStatus::Paused || statuses.back() == PlayStatus::EndOfData)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  const int32_t sequences[][3] = {
      {PlayMode::Forward, PlayMode::Backward, PlayMode::Pause},
      {PlayMode::Live, PlayMode::Pause, PlayMode::Pause},
      {PlayMode::FastForward, 7, PlayMode::Pause},
      {-3, PlayMode::Live, PlayMode::Pause},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(std::to_string(sequence[0]) + ", " + std::to_string(sequence[1]));
    client.ClearStatuses();
    for (int32_t mode : sequence) streamer->SetPlayMode(mode, 1.0, u"", 0);
    EXPECT_TRUE(idleInPause());
    streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
    EXPECT_TRUE(
        client.WaitForStatusTail({PlayStatus::Paused, PlayStatus::Ended, PlayStatus::Stopped}));
    // Stopped comes once, at the end.
    const std::vector<uint32_t> statuses = client.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), PlayStatus::Stopped), 1);
  }
  EXPECT_EQ(streamer->Release(), 0u);
}

TEST_F(StreamerClientTest, StopWhilePlayingJoinsTheWorker) {
  DebugCapture debug;
  RecordingCallback client;
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  streamer->SetCallback(&client);
  streamer->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
  streamer->Stop();
  EXPECT_TRUE(
      client.WaitForStatusTail({PlayStatus::Paused, PlayStatus::Ended, PlayStatus::Stopped}));
  EXPECT_EQ(debug.Count(kStopLine), 1u);
  const std::size_t received = client.statuses().size();
  EXPECT_EQ(client.references(), 1u);  // the holder's
  EXPECT_EQ(streamer->Release(), 0u);
  // The callback was given back by Stop: nothing more arrives.
  EXPECT_EQ(client.statuses().size(), received);
  EXPECT_EQ(client.references(), 0u);
  EXPECT_EQ(debug.Count(kStopLine), 2u);
}

TEST_F(StreamerClientTest, LastReleaseWhilePlayingJoinsAndFreesEverything) {
  RecordingCallback client;
  const uint64_t handlesBefore = OpenStoreHandles();
  const int32_t modes[] = {PlayMode::Forward, PlayMode::Live, PlayMode::Pause, PlayMode::EndOfData};
  for (int32_t mode : modes) {
    SCOPED_TRACE(mode);
    client.ClearStatuses();
    IZelMediaStreamer* streamer = Create();
    ASSERT_NE(streamer, nullptr);
    streamer->SetCallback(&client);
    streamer->SetPlayMode(mode, 1.0, u"", 0);
    EXPECT_EQ(streamer->Release(), 0u);
    // The worker has ended before the release returned.
    const std::vector<uint32_t> statuses = client.statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(statuses.end() - 3, statuses.end()),
              (std::vector<uint32_t>{PlayStatus::Paused, PlayStatus::Ended, PlayStatus::Stopped}));
    EXPECT_EQ(client.references(), 0u);
    EXPECT_EQ(OpenStoreHandles(), handlesBefore);
  }
}

TEST_F(StreamerClientTest, WorkerWithoutCallbackReportsTheEmptyPointer) {
  DebugCapture debug;
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  EXPECT_TRUE(debug.WaitFor("Utils\\ComPointerUtils(98): Assertion failed: current != 0"));
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  const std::size_t reported =
      debug.Count("Utils\\ComPointerUtils(98): Assertion failed: current != 0");
  // The woken pause and the two final codes; stopping the worker skips its code silently.
  EXPECT_EQ(reported, 3u);
  EXPECT_EQ(streamer->Release(), 0u);
  EXPECT_EQ(debug.Count("Utils\\ComPointerUtils(98): Assertion failed: current != 0"), reported);
}

// Stop and terminate called from inside a callback on the worker thread cannot wait for the
// worker; they report it, the worker ends by itself, and a later request starts a new one.
TEST_F(StreamerClientTest, StopFromInsideACallbackDoesNotDeadlock) {
  struct Case {
    const char* slot;  // the slot that reports the failure
    bool terminate;
  };
  for (const Case& c : {Case{"Stop", false}, Case{"SetPlayMode", true}}) {
    SCOPED_TRACE(c.slot);
    DebugCapture debug;
    RecordingCallback client;
    IZelMediaStreamer* streamer = Create();
    ASSERT_NE(streamer, nullptr);
    std::atomic<bool> stopped{false};
    client.onStatus = [&](uint32_t status) {
      if (status != PlayStatus::Paused || stopped.exchange(true)) return;
      if (c.terminate) {
        streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
      } else {
        streamer->Stop();
      }
    };
    streamer->SetCallback(&client);
    streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
    streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
    ASSERT_TRUE(
        client.WaitForStatusTail({PlayStatus::Paused, PlayStatus::Paused, PlayStatus::Ended}));
    EXPECT_TRUE(
        debug.WaitFor(std::string("ZelMediaStreamer::") + c.slot + " exception: " + kDeadlock));
    // Nothing was given back: no Stopped and no Stop line.
    EXPECT_EQ(debug.Count(kStopLine), 0u);

    // The ended worker is replaced by a new one for the next request.
    client.ClearStatuses();
    streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
    streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
    EXPECT_TRUE(client.WaitForStatusCount(1));
    EXPECT_EQ(streamer->Release(), 0u);
    EXPECT_EQ(client.statuses().back(), PlayStatus::Stopped);
    EXPECT_EQ(client.references(), 0u);
  }
}

TEST_F(StreamerClientTest, ThrowingCallbackDoesNotEndTheWorker) {
  DebugCapture debug;
  RecordingCallback client;
  client.onStatus = [](uint32_t status) {
    if (status == PlayStatus::Paused) throw std::runtime_error("client failure");
  };
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  streamer->SetCallback(&client);
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  for (std::size_t wakes = 1; wakes <= 3; ++wakes) {
    streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
    ASSERT_TRUE(client.WaitForStatusCount(wakes));
  }
  EXPECT_TRUE(debug.WaitFor("ZelMediaStreamer::OnStatus exception: client failure"));
  EXPECT_EQ(streamer->Release(), 0u);
  EXPECT_TRUE(
      client.WaitForStatusTail({PlayStatus::Paused, PlayStatus::Ended, PlayStatus::Stopped}));
}

TEST_F(StreamerClientTest, LocateRequestTimesOutWhenNobodyServesIt) {
  SettingsFile settings({"\"tWaitLocationCommand\"=dword:00000032"});  // 50 ms
  RecordingCallback client;
  IZelMediaStreamer* streamer = Create();
  ASSERT_NE(streamer, nullptr);
  streamer->SetCallback(&client);
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 10);
  // Pending since nobody served it: the next locate waits its time and then goes ahead.
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 11);
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 12);
  EXPECT_TRUE(client.WaitForStatusCount(1));
  EXPECT_EQ(streamer->Release(), 0u);
}

}  // namespace
}  // namespace Zel::Testing
