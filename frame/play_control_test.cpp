// Play control from inside the component: the locate hand-shake, the rules that decide when a
// request is applied, the loop's mode changes, a worker that ended on its own, and the
// callback holder.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/callback_holder.h"
#include "frame/test_client.h"
#include "frame/zel_media_streamer.h"

namespace Zel::Testing {
namespace {

using namespace std::chrono_literals;

// A streamer without server that the test may look into; released when the test ends.
class Streamer {
 public:
  Streamer() {
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow. A failed creation leaves made_ null, and the destructor checks
    // for that.
    EXPECT_EQ(CreateZelMediaStreamerObject(&made_, 0, 9), S_OK);
    // The downcast holds because the factory's object derives from ZelMediaStreamer; it gives the
    // tests the members that the interface does not show.
    streamer_ = static_cast<ZelMediaStreamer*>(made_);
  }
  ~Streamer() {
    // Gives back the one reference the factory took. streamer_ is only a second view of the same
    // object and holds no reference.
    if (made_ != nullptr) made_->Release();
  }
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  ZelMediaStreamer* operator->() const { return streamer_; }
  ZelMediaStreamer& operator*() const { return *streamer_; }

 private:
  IZelMediaStreamer* made_ = nullptr;
  ZelMediaStreamer* streamer_ = nullptr;
};

// A SetPlayMode on another thread, as a client thread would make it.
std::future<void> RequestAsync(ZelMediaStreamer& streamer, int32_t mode, int64_t sampleId) {
  // The streamer is captured by reference and must outlive the call. A future from std::async
  // blocks in its destructor until the call ends, so a future declared after the Streamer is
  // destroyed first and keeps this true.
  return std::async(std::launch::async, [&streamer, mode, sampleId] {
    streamer.SetPlayMode(mode, 1.0, u"", sampleId);
  });
}

TEST(LocateHandshake, PendingLocateWaitsUntilItIsServed) {
  // The settings come before the streamer, which has the value as soon as it is made. 0x1d4c0 is
  // 120000 ms, so a second request that returns within this test was released by the served locate
  // and not by its timeout.
  SettingsFile settings({"\"tWaitLocationCommand\"=dword:0001d4c0"});  // two minutes
  Streamer streamer;
  ASSERT_EQ(streamer->tWaitLocationCommand, 120000);
  // No locate is pending yet, so this request does not wait and can run on the test's own thread.
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 5);
  EXPECT_EQ(streamer->playControl.locateSampleId.load(), 5);
  EXPECT_EQ(WaitForSingleObject(streamer->playControl.locateDoneEvent.get(), 0), WAIT_TIMEOUT);

  std::future<void> second = RequestAsync(*streamer, PlayMode::Pause, 6);
  // Nobody has served the first request: the second one is still waiting for it.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(streamer->playControl.locateSampleId.load(), 5);
  // Serving 5 sets the id to 0 and signals the event. Only then does the second request leave its
  // wait, reset the event and store 6.
  streamer->playControl.CompleteLocate(streamer->playControl.locateSampleId.load());
  EXPECT_EQ(second.wait_for(kPatience), std::future_status::ready);
  second.get();
  // The second request took its place, with the event reset for it.
  EXPECT_EQ(streamer->playControl.locateSampleId.load(), 6);
  EXPECT_EQ(WaitForSingleObject(streamer->playControl.locateDoneEvent.get(), 0), WAIT_TIMEOUT);
  // Serves 6 as well, so no locate is left pending when the streamer is released.
  streamer->playControl.CompleteLocate(streamer->playControl.locateSampleId.load());
}

TEST(LocateHandshake, PendingLocateTimesOut) {
  // 0x14 is 20. Sample 5 is never served here, so the second request can only get through by its
  // timeout; it then replaces 5 with 6, because the result of the wait is not looked at.
  SettingsFile settings({"\"tWaitLocationCommand\"=dword:00000014"});  // 20 ms
  Streamer streamer;
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 5);
  std::future<void> second = RequestAsync(*streamer, PlayMode::Pause, 6);
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(streamer->playControl.locateSampleId.load(), 6);
}

TEST(LocateHandshake, SampleIdZeroCancelsWithoutWaiting) {
  SettingsFile settings({"\"tWaitLocationCommand\"=dword:0001d4c0"});  // two minutes
  Streamer streamer;
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 5);
  // Id 0 skips the wait although 5 is pending and the limit is two minutes. The request then
  // stores 0 over the 5, which is the cancelling.
  std::future<void> cancel = RequestAsync(*streamer, PlayMode::Pause, 0);
  const bool done = cancel.wait_for(kPatience) == std::future_status::ready;
  if (!done)
    streamer->playControl.CompleteLocate(
        streamer->playControl.locateSampleId
            .load());  // lets the request end instead of blocking the test
  EXPECT_TRUE(done);
  EXPECT_EQ(streamer->playControl.locateSampleId.load(), 0);
}

// clientBufferLevel is cleared only by a request that is applied, so it shows whether the
// early return of an unchanged request was taken.
TEST(SetPlayModeRules, WhichRequestsAreApplied) {
  struct Case {
    const char* name;
    int32_t first;
    int32_t second;
    const char16_t* secondText;
    bool applied;
  };
  // A repeat of Forward with no text is dropped even though the speed goes from 1.0 to 4.0, since
  // a new speed counts only in the fast modes. A position text, or a current mode of Pause,
  // EndOfData or BeginOfData, makes the same repeat apply. The last two rows return before
  // anything is stored.
  const Case cases[] = {
      {"same database mode", PlayMode::Forward, PlayMode::Forward, u"", false},
      {"same live mode", PlayMode::Live, PlayMode::Live, u"", false},
      {"same mode with a position", PlayMode::Forward, PlayMode::Forward, u"Samples.SampleId=4",
       true},
      {"pause again", PlayMode::Pause, PlayMode::Pause, u"", true},
      {"end of data again", PlayMode::EndOfData, PlayMode::EndOfData, u"", true},
      {"begin of data again", PlayMode::BeginOfData, PlayMode::BeginOfData, u"", true},
      {"another mode", PlayMode::Forward, PlayMode::Backward, u"", true},
      {"ignored number", PlayMode::Forward, PlayMode::Ignored, u"", false},
      {"none", PlayMode::Forward, PlayMode::None, u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streamer streamer;
    streamer->SetPlayMode(c.first, 1.0, u"", 0);
    // The marks are set after the first request because that one is applied too, coming from mode
    // None, and would clear them.
    streamer->database.clientBufferLevel.store(77);
    streamer->database.flowState.store(FlowHeld);
    streamer->SetPlayMode(c.second, 4.0, c.secondText, 0);
    EXPECT_EQ(streamer->database.clientBufferLevel.load(), c.applied ? 0 : 77);
    EXPECT_EQ(streamer->database.flowState.load(), c.applied ? 0u : FlowHeld);
    const bool ignored = c.second == PlayMode::None || c.second == PlayMode::Ignored;
    // The speed is stored before Request decides whether to apply, so an unchanged Forward still
    // ends with 4.0. Only an ignored mode leaves the first request's 1.0, mode and text in place.
    EXPECT_EQ(streamer->playControl.playSpeed.load(), ignored ? 1.0 : 4.0);
    EXPECT_EQ(streamer->playControl.playMode.load(), ignored ? c.first : c.second);
    EXPECT_EQ(streamer->playControl.Current().positionText, ignored ? u"" : c.secondText);
  }
}

TEST(SetPlayModeRules, NullPositionTextIsEmpty) {
  Streamer streamer;
  streamer->SetPlayMode(PlayMode::Pause, 1.0, u"Samples.SampleId=4", 0);
  EXPECT_TRUE(streamer->playControl.HasPositionText());
  // A null text must replace the earlier position, not keep it. Request assigns the pointer to a
  // std::u16string, which cannot take null, so null has to become an empty text before that.
  streamer->SetPlayMode(PlayMode::Pause, 1.0, nullptr, 0);
  EXPECT_FALSE(streamer->playControl.HasPositionText());
}

TEST(SetPlayModeRules, LoopChangesTheModeOnlyFromTheOneItServed) {
  Streamer streamer;
  // Storing the mode directly stands in for a client's request without going through SetPlayMode,
  // so only the compare-exchange is under test.
  streamer->playControl.playMode.store(PlayMode::EndOfData);
  EXPECT_TRUE(streamer->playControl.SetPlayModeFrom(PlayMode::EndOfData, PlayMode::Pause));
  EXPECT_EQ(streamer->playControl.playMode.load(), PlayMode::Pause);
  // A client set a newer mode meanwhile: the loop's change does not overwrite it.
  streamer->playControl.playMode.store(PlayMode::Live);
  // The mode is now Live, not the EndOfData that was served, so the exchange fails and Live stays.
  EXPECT_FALSE(streamer->playControl.SetPlayModeFrom(PlayMode::EndOfData, PlayMode::Pause));
  EXPECT_EQ(streamer->playControl.playMode.load(), PlayMode::Live);
}

// A worker that ended because stopEvent was signalled for it (as the end of a live run does)
// is replaced by a new one at the next request, without PlayStatus::Stopped.
TEST(WorkerLifetime, EndedWorkerIsReplacedByTheNextRequest) {
  // Declared outside the block so that it outlives the streamer: the last status and the reference
  // count are checked after the release.
  RecordingCallback client;
  {
    Streamer streamer;
    streamer->SetCallback(&client);
    streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
    SetEvent(streamer->playControl.stopEvent.get());
    // The two final codes (after a pause report when the worker was already waiting).
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Paused, PlayStatus::Ended}));
    // The worker member still has its value although its thread has ended; the next request has to
    // notice this and replace it.
    ASSERT_TRUE(streamer->worker.has_value());
    // The count so far is also the index of the first status the new worker will report.
    const std::size_t ended = client.statuses().size();

    streamer->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
    // stopEvent is manual-reset and was left signalled. If the request did not reset it, the new
    // worker would find it set and end too.
    EXPECT_EQ(WaitForSingleObject(streamer->playControl.stopEvent.get(), 0), WAIT_TIMEOUT);
    streamer->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
    // The new worker reports the pause.
    ASSERT_TRUE(client.WaitForStatusCount(ended + 1));
    const std::vector<uint32_t> statuses = client.statuses();
    EXPECT_EQ(statuses[ended], PlayStatus::Paused);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), PlayStatus::Stopped), 0);
  }
  // Releasing the streamer does report Stopped, as the last status, and leaves no reference to the
  // client behind.
  EXPECT_EQ(client.statuses().back(), PlayStatus::Stopped);
  EXPECT_EQ(client.references(), 0u);
}

TEST(WorkerLifetime, TerminateDiscardsTheWorker) {
  Streamer streamer;
  streamer->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
  ASSERT_TRUE(streamer->worker.has_value());
  streamer->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
  // Unlike a worker that ended by itself, a terminated one is removed at once. The mode stays
  // Terminate until the next request, which makes a new worker.
  EXPECT_FALSE(streamer->worker.has_value());
  EXPECT_EQ(streamer->playControl.playMode.load(), PlayMode::Terminate);
  streamer->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
  EXPECT_TRUE(streamer->worker.has_value());
}

TEST(CallBackHolder, QueryInterfaceAndReferences) {
  RecordingCallback client;
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> holder = MakeCallBackHolder(&client);
  ASSERT_TRUE(holder);
  EXPECT_EQ(client.references(), 1u);

  void* object = nullptr;
  // An interface the holder does not have must also set the output to null, so a caller cannot go
  // on with an old pointer.
  EXPECT_EQ(holder->QueryInterface(IID_IZelMediaStreamer, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(holder->QueryInterface(IID_IZelMediaStreamerCallbackEx, &object), S_OK);
  EXPECT_EQ(object, static_cast<void*>(holder.Get()));
  // QueryInterface added a reference. If it were not given back, Reset below would not destroy the
  // holder and the client's count would stay at 1.
  static_cast<IUnknown*>(object)->Release();
  EXPECT_EQ(holder->QueryInterface(IID_IMarshal, &object), S_OK);
  // The marshaler is an object of its own, so its address differs from the holder's.
  EXPECT_NE(object, static_cast<void*>(holder.Get()));
  static_cast<IUnknown*>(object)->Release();

  // The holder answers a sample arrival itself: S_OK, and no status reaches the client. OnStatus
  // below is passed on.
  EXPECT_EQ(holder->OnSampleArrived(1, nullptr, nullptr), S_OK);
  EXPECT_TRUE(client.statuses().empty());
  holder->OnStatus(PlayStatus::Refreshed);
  EXPECT_EQ(client.statuses(), (std::vector<uint32_t>{PlayStatus::Refreshed}));
  holder.Reset();
  EXPECT_EQ(client.references(), 0u);
}

TEST(CallBackHolder, PassesFramesOnUnchanged) {
  // The client keeps the raw pointers and the test compares addresses, so a holder that copied a
  // record or the payload would fail even with equal contents. The null and zero defaults make the
  // checks fail if OnFrame is never reached.
  struct FrameClient : RecordingCallback {
    HRESULT OnFrame(int64_t channel, const SampleHeader* h, const PictureInfo* p,
                    const uint8_t* data, uint32_t length, const DeliveryInfo* i) override {
      channelId = channel;
      header = h;
      picture = p;
      payload = data;
      payloadLength = length;
      info = i;
      return S_OK;
    }
    int64_t channelId = 0;
    const SampleHeader* header = nullptr;
    const PictureInfo* picture = nullptr;
    const uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
    const DeliveryInfo* info = nullptr;
  } client;
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> holder = MakeCallBackHolder(&client);
  SampleHeader header{};
  PictureInfo picture{};
  const uint8_t payload[3] = {1, 2, 3};
  DeliveryInfo info{};
  // The negative channel shows that the id keeps its sign on the way through.
  holder->OnFrame(-12, &header, &picture, payload, 3, &info);
  EXPECT_EQ(client.channelId, -12);
  EXPECT_EQ(client.header, &header);
  EXPECT_EQ(client.picture, &picture);
  EXPECT_EQ(client.payload, payload);
  EXPECT_EQ(client.payloadLength, 3u);
  EXPECT_EQ(client.info, &info);
}

TEST(CallBackHolder, WithoutClientReportsAndDrops) {
  DebugCapture debug;
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> holder = MakeCallBackHolder(nullptr);
  ASSERT_TRUE(holder);
  holder->OnSampleArrived(1, nullptr, nullptr);
  // OnSampleArrived needs no client, so it reports nothing. OnFrame and OnStatus each report once,
  // which makes the 2 below.
  EXPECT_EQ(debug.Count("current != 0"), 0u);
  holder->OnFrame(1, nullptr, nullptr, nullptr, 0, nullptr);
  holder->OnStatus(PlayStatus::Paused);
  EXPECT_EQ(debug.Count("Utils\\ComPointerUtils(98): Assertion failed: current != 0\n"), 2u);
}

TEST(CallBackHolder, SetCallbackNullInstallsAHolderWithoutClient) {
  Streamer streamer;
  streamer->SetCallback(nullptr);
  EXPECT_EQ(streamer->playControl.CopyCallback().Get(), nullptr);
  // The client callback is null, yet a holder exists, so code that delivers through the holder
  // still has an object to call.
  Orlib::ComPtr<IZelMediaStreamerCallbackEx> holder = streamer->playControl.CopyCallbackHolder();
  ASSERT_TRUE(holder);
  EXPECT_EQ(static_cast<CallBackHolder*>(holder.Get())->client.Get(), nullptr);
}

}  // namespace
}  // namespace Zel::Testing
