// A transfer over a range that retention is deleting: it goes on from the next recorded key
// frame or ends cleanly; no picture comes twice or out of order, nothing hangs, every handle and
// block is given back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "outside/zel_dbi.h"
#include "transfer/transfer_test_support.h"

namespace Zel::TransferTesting {
namespace {

constexpr uint32_t kPictures = 500;

TEST(TransferWhilePrunedTest, GoesOnFromTheNextKeyFrameOrEnds) {
  Testing::SettingsFile settings(TransferTestSettings());
  RecordedStore store;
  ASSERT_TRUE(store.RecordSegment(kChannel, kRecordingStart, kPictures, kKeyInterval));
  const std::vector<RecordedSample> samples = store.Samples(kChannel);
  std::map<int64_t, size_t> indexOf;
  for (size_t i = 0; i < samples.size(); ++i) indexOf[samples[i].sampleId] = i;
  const StoreCounts baseline = CurrentStoreCounts();
  ClientCallback client;
  std::atomic<bool> stop{false};
  {
    StreamerRef streamer(store.server(), kChannel);
    ASSERT_TRUE(streamer);
    streamer->SetCallback(&client);
    // The pruner deletes one group every 10 ms from the oldest, as retention does; the
    // transfer starts once the first two groups of its range are gone.
    std::atomic<int> groupsGone{0};
    std::thread pruner([&] {
      for (size_t i = kKeyInterval; i < samples.size() && !stop; i += kKeyInterval) {
        ZelPruneRequest request{};
        request.channelId = kChannel;
        request.olderThan = samples[i].time;
        request.groupsPerTransaction = 1;
        ZelPruneReport report{};
        EXPECT_TRUE(ZelServer_Prune(store.server(), &request, &report));
        ++groupsGone;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    while (groupsGone < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<uint32_t> results = RunTransfer(
        *streamer.operator->(), client.log, kRecordingStart, samples.back().time + 1, 0, 5);
    stop = true;
    pruner.join();
    ASSERT_FALSE(results.empty());
    EXPECT_NE(results.back(), 1u) << "the transfer did not end";
  }
  const std::vector<ReceivedFrame> frames = client.log.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_LT(frames.size(), samples.size()) << "nothing of the range was deleted";
  EXPECT_TRUE(frames.front().keyFrame);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(indexOf.contains(frames[i].sampleId));
    const RecordedSample& recorded = samples[indexOf[frames[i].sampleId]];
    EXPECT_EQ(frames[i].payloadHash, recorded.payloadHash) << "a wrong picture";
    if (i == 0) continue;
    const size_t previous = indexOf[frames[i - 1].sampleId];
    EXPECT_GT(indexOf[frames[i].sampleId], previous) << "back or twice";
    if (indexOf[frames[i].sampleId] != previous + 1) {
      EXPECT_TRUE(frames[i].keyFrame) << "a skip lands on a key frame";
    }
  }
  const StoreCounts after = CurrentStoreCounts();
  EXPECT_EQ(after.handles, baseline.handles);
  EXPECT_EQ(after.blocks, 0u);
  EXPECT_EQ(client.references(), 0u);
}

}  // namespace
}  // namespace Zel::TransferTesting
