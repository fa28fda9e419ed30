// A transfer and key-frame peeks on a streamer that plays at the same time, each on a thread
// of its own as a streaming server makes them: the transfer delivers every picture of its
// range once and in order whatever the playback does, and the playback goes on from its own
// position, not the transfer's. Run under ThreadSanitizer by the threaded tests' preset.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/transfer_test_support.h"

namespace Zel::TransferTesting {
namespace {

// One picture as the client callback received it, with the thread that delivered it.
struct ThreadedFrame {
  std::thread::id thread;
  int64_t sampleId = 0;
};

// The client callback: every picture with its delivering thread. Thread-safe.
class ThreadedClient : public Testing::CountedCallback {
 public:
  HRESULT OnFrame(int64_t, const SampleHeader*, const PictureInfo*, const uint8_t*, uint32_t,
                  const DeliveryInfo* info) override {
    std::lock_guard lock(mutex_);
    frames_.push_back({std::this_thread::get_id(), info->sampleId});
    return S_OK;
  }
  HRESULT OnStatus(uint32_t status) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    return S_OK;
  }

  // The sample ids that `thread` delivered, from its `from`-th picture on.
  std::vector<int64_t> IdsOf(std::thread::id thread, std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> ids;
    std::size_t seen = 0;
    for (const ThreadedFrame& frame : frames_) {
      if (frame.thread != thread) continue;
      if (seen++ >= from) ids.push_back(frame.sampleId);
    }
    return ids;
  }
  // The sample ids of the pictures that no thread in `others` delivered (the worker's).
  std::vector<int64_t> IdsNotOf(const std::vector<std::thread::id>& others) const {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> ids;
    for (const ThreadedFrame& frame : frames_) {
      if (std::find(others.begin(), others.end(), frame.thread) == others.end()) {
        ids.push_back(frame.sampleId);
      }
    }
    return ids;
  }
  std::vector<uint32_t> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ThreadedFrame> frames_;
  std::vector<uint32_t> statuses_;
};

std::u16string SampleText(const char* comparison, int64_t sampleId) {
  const std::string text = std::string("Samples.SampleId") + comparison + std::to_string(sampleId);
  return std::u16string(text.begin(), text.end());
}

bool PollFor(const std::function<bool()>& done, IZelMediaStreamer& streamer) {
  const auto deadline = std::chrono::steady_clock::now() + Testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    streamer.SetBufferLevel(0, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TransferDuringPlaybackTest : public StandardRecordingTest {
 protected:
  void SetUp() override {
    StandardRecordingTest::SetUp();
    streamer().SetCallback(&threaded_);
  }
  void TearDown() override {
    streamer_.reset();
    EXPECT_EQ(threaded_.references(), 0u);
    StandardRecordingTest::TearDown();
  }

  // One whole transfer of the first four seconds of segment A on the calling thread, 16
  // records per call; false when a call failed.
  bool TransferOnce() {
    const uint64_t start = At(0);
    const uint64_t end = At(4000);
    uint32_t more = streamer().BeginTransfer(&start, &end, 0, 16, 0);
    for (int calls = 0; more == 1 && calls < 100; ++calls) more = streamer().TransferNext(0);
    streamer().EndTransfer();
    return more == 0;
  }
  std::vector<int64_t> TransferIds() const {
    std::vector<int64_t> ids;
    for (const RecordedSample& sample : store_->TransferRange(kChannel, At(0), At(4000))) {
      ids.push_back(sample.sampleId);
    }
    return ids;
  }

  ThreadedClient threaded_;
};

TEST_F(TransferDuringPlaybackTest, ATransferAndPeeksDuringPlaybackAndAModeChangeStorm) {
  const std::vector<RecordedSample> samples = store().Samples(kChannel);
  ASSERT_EQ(samples.size(), 2 * kSegmentFrames);
  const std::vector<int64_t> transferIds = TransferIds();
  ASSERT_EQ(transferIds.size(), 100u);

  // The transfer loop and the peeks, a round every few milliseconds until the playback's part
  // is over.
  std::atomic<bool> finish{false};
  std::atomic<int> transfers{0};
  std::atomic<int> failedTransfers{0};
  std::thread::id transferThread;
  std::thread transfer([&] {
    while (!finish.load()) {
      if (!TransferOnce()) ++failedTransfers;
      ++transfers;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  transferThread = transfer.get_id();
  std::atomic<int> peeks{0};
  std::atomic<int> wrongPeeks{0};
  const std::optional<RecordedSample> peekedKey = store().KeyFrameFor(kChannel, At(2000));
  ASSERT_TRUE(peekedKey.has_value());
  std::thread::id peekThread;
  std::thread peek([&] {
    while (!finish.load()) {
      PeekReceiver recorded;
      const uint64_t time = At(2000);
      streamer().PeekRecordedIFrame(&time, &recorded, 1000);
      const std::vector<ReceivedFrame> got = recorded.log.frames();
      if (got.size() != 1 || got[0].timeStamp != peekedKey->time) ++wrongPeeks;
      PeekReceiver live;
      const uint8_t force = 0;
      streamer().PeekLiveIFrame(&force, &live, 200);
      ++peeks;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  peekThread = peek.get_id();

  // The playback: backward, fast backward, fast forward, forward, then a storm of requests.
  const auto phase = std::chrono::milliseconds(150);
  streamer().SetPlayMode(PlayMode::Backward, 1.0, u"", 0);
  std::this_thread::sleep_for(phase);
  streamer().SetPlayMode(PlayMode::FastBackward, 4.0, u"", 0);
  std::this_thread::sleep_for(phase);
  streamer().SetPlayMode(PlayMode::FastForward, 4.0, SampleText("<=", samples[25].sampleId).c_str(),
                         0);
  std::this_thread::sleep_for(phase);
  streamer().SetPlayMode(PlayMode::Forward, 1.0, SampleText("<=", samples[300].sampleId).c_str(),
                         0);
  for (int i = 0; i < 50; ++i) {
    streamer().SetBufferLevel(0, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  std::mt19937 random(15);
  const int32_t modes[] = {PlayMode::Pause,       PlayMode::Forward,      PlayMode::Backward,
                           PlayMode::FastForward, PlayMode::FastBackward, PlayMode::BeginOfData,
                           PlayMode::EndOfData,   PlayMode::Refresh};
  for (int i = 0; i < 100; ++i) {
    const int32_t mode = modes[random() % std::size(modes)];
    const RecordedSample& at = samples[random() % samples.size()];
    const std::u16string text = random() % 2 == 0 ? SampleText("<=", at.sampleId) : u"";
    const int64_t locate = random() % 3 == 0 ? samples[random() % samples.size()].sampleId : 0;
    streamer().SetPlayMode(mode, 1.0 + static_cast<double>(random() % 8), text.c_str(), locate);
    streamer().SetBufferLevel(0, 0, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
  }
  // Both loops make at least one more round after the storm.
  const int transfersAfterStorm = transfers.load() + 1;
  const int peeksAfterStorm = peeks.load() + 1;
  ASSERT_TRUE(PollFor([&] { return transfers.load() > transfersAfterStorm; }, streamer()));
  ASSERT_TRUE(PollFor([&] { return peeks.load() > peeksAfterStorm; }, streamer()));
  finish = true;
  transfer.join();
  peek.join();

  // Every transfer delivered its range, once, in order.
  EXPECT_EQ(failedTransfers.load(), 0);
  EXPECT_EQ(wrongPeeks.load(), 0);
  const std::vector<int64_t> transferred = threaded_.IdsOf(transferThread);
  EXPECT_EQ(transferred.size(), transferIds.size() * static_cast<std::size_t>(transfers.load()));
  for (std::size_t i = 0; (i + 1) * transferIds.size() <= transferred.size(); ++i) {
    const auto first = transferred.begin() + static_cast<std::ptrdiff_t>(i * transferIds.size());
    const std::vector<int64_t> one(first, first + static_cast<std::ptrdiff_t>(transferIds.size()));
    if (one != transferIds) {
      ADD_FAILURE() << "transfer " << i << " of " << transfers.load()
                    << " did not deliver its range once and in order";
      break;
    }
  }

  // The playback stops at a key frame of segment B and shows it; a whole transfer runs while it
  // is paused; forward play then goes on from the picture on show.
  const std::size_t shown = kSegmentFrames + 5 * kKeyInterval;
  ASSERT_TRUE(samples[shown].keyFrame);
  streamer().SetPlayMode(PlayMode::EndOfData, 1.0, SampleText("=", samples[shown].sampleId).c_str(),
                         0);
  ASSERT_TRUE(PollFor(
      [&] {
        const std::vector<uint32_t> statuses = threaded_.statuses();
        const std::vector<int64_t> ids = threaded_.IdsNotOf({transferThread, peekThread});
        return statuses.size() >= 2 && statuses[statuses.size() - 2] == PlayStatus::EndOfData &&
               statuses.back() == PlayStatus::Paused && !ids.empty() &&
               ids.back() == samples[shown].sampleId;
      },
      streamer()));
  const std::thread::id self = std::this_thread::get_id();
  const std::size_t transferredBefore = threaded_.IdsOf(self).size();
  ASSERT_TRUE(TransferOnce());
  EXPECT_EQ(threaded_.IdsOf(self, transferredBefore), transferIds);
  const std::size_t playedBefore = threaded_.IdsNotOf({transferThread, self}).size();
  streamer().SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
  ASSERT_TRUE(PollFor(
      [&] {
        return threaded_.IdsNotOf({transferThread, self}).size() >= playedBefore + 5;
      },
      streamer()));
  const std::vector<int64_t> played = threaded_.IdsNotOf({transferThread, self});
  const std::vector<int64_t> resumed(
      played.begin() + static_cast<std::ptrdiff_t>(playedBefore),
      played.begin() + static_cast<std::ptrdiff_t>(playedBefore) + 5);
  std::vector<int64_t> expected;
  for (std::size_t i = shown + 1; i <= shown + 5; ++i) expected.push_back(samples[i].sampleId);
  EXPECT_EQ(resumed, expected) << "forward play goes on after the picture on show";
}

}  // namespace
}  // namespace Zel::TransferTesting
