// The last reference of a streamer given back by the client from inside one of its callbacks,
// on the worker thread: the streamer goes once its worker has left, and gives back everything.
#include <atomic>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "database/playback_test_support.h"
#include "frame/test_client.h"

namespace Zel::Testing {
namespace {

class ReleaseFromCallbackTest : public RecordingTest {};

TEST_F(ReleaseFromCallbackTest, TheLastReleaseInsideACallbackFreesNothingUnderTheWorker) {
  struct Case {
    const char* name;
    bool inOnFrame;  // the fifth picture of forward play, else the status of a one-shot
  };
  const Case cases[] = {{"in OnFrame while forward play runs", true},
                        {"in OnStatus after a one-shot request", false}};
  const uint64_t handlesBefore = AliveStoreHandles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugCapture debug;
    PlaybackClient frames;
    RecordingCallback statuses;
    IZelMediaStreamer* streamer = nullptr;
    ASSERT_EQ(CreateZelMediaStreamerObject(&streamer, store().server(), 3), S_OK);
    std::atomic<bool> released{false};
    std::atomic<ULONG> left{1};
    auto releaseOnce = [&] {
      if (!released.exchange(true)) left = streamer->Release();
    };
    if (c.inOnFrame) {
      frames.onFrame = [&](const ClientFrame&, std::size_t count) {
        if (count == 5) releaseOnce();
      };
      streamer->SetCallback(&frames);
      streamer->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(three()[10].time).c_str(), 0);
    } else {
      statuses.onStatus = [&](uint32_t status) {
        if (status == PlayStatus::EndOfData) releaseOnce();
      };
      streamer->SetCallback(&statuses);
      streamer->SetPlayMode(PlayMode::EndOfData, 1.0, u"", 0);
    }
    // The release comes back; then the worker leaves and the streamer goes with everything it
    // held: the client's callback, its data set and packets, its server reference.
    ASSERT_TRUE(WaitUntil([&] { return released.load(); }));
    EXPECT_EQ(left.load(), 0u);
    const CountedCallback& client =
        c.inOnFrame ? static_cast<const CountedCallback&>(frames) : statuses;
    EXPECT_TRUE(WaitUntil([&] { return client.references() == 0; }))
        << "the streamer never gave the client's callback back";
    EXPECT_TRUE(WaitUntil([&] { return AliveStoreHandles() == handlesBefore; }))
        << "the streamer never gave its store handles back";
    // Nothing of the streamer is used after it went: no failed destruction, no freed handle.
    EXPECT_EQ(debug.Count("resource deadlock would occur"), 0u) << debug.text();
    EXPECT_EQ(debug.Count("The handle is invalid"), 0u) << debug.text();
  }
}

}  // namespace
}  // namespace Zel::Testing
