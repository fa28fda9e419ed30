// Tests of ZelServer_GetChannelSummaries on real stores: figures per channel, gaps at and above
// the threshold, capacity, and the refused calls.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "dbi/test_store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI::Testing {
namespace {

// Records samples at offsets from a base time and compares the summaries with figures worked out
// by hand, once for each backend. The shared helper calls the function twice, first for the count
// alone and then with a buffer of that size. The last two tests call the function directly, to try
// a short buffer and bad arguments.
class ChannelSummaryTest : public StoreTest {
 protected:
  std::vector<ZelChannelSummary> Summaries(uint32_t gapThresholdMs) {
    uint32_t count = 0;
    EXPECT_TRUE(ZelServer_GetChannelSummaries(server_, gapThresholdMs, nullptr, 0, &count))
        << ReadLastError().description;
    std::vector<ZelChannelSummary> summaries(count);
    uint32_t again = 0;
    EXPECT_TRUE(
        ZelServer_GetChannelSummaries(server_, gapThresholdMs, summaries.data(), count, &again));
    // Nothing is written between the two calls, so a different count would mean that capacity
    // influences it.
    EXPECT_EQ(again, count);
    return summaries;
  }
};

// With a count of 0 the second call also passes capacity 0, so the data pointer of the empty
// vector may be null.
TEST_P(ChannelSummaryTest, EmptyStoreHasNoChannels) { EXPECT_TRUE(Summaries(2000).empty()); }

TEST_P(ChannelSummaryTest, FiguresPerChannelInChannelOrder) {
  // Channel 7 is written first and interleaved with channel 3, so neither the order of writing
  // nor the SampleIds decide the order of the summaries.
  const int64_t k7a = Record(7, kBaseTime, 0, 100);
  Record(3, kBaseTime + 10, 0, 50);
  Record(7, kBaseTime + 40, 1, 100);
  Record(3, kBaseTime + 50, 1, 50);
  const int64_t k7b = Record(7, kBaseTime + 80, 0, 100);
  const int64_t d7 = Record(7, kBaseTime + 120, 1, 100);

  const std::vector<ZelChannelSummary> summaries = Summaries(2000);
  ASSERT_EQ(summaries.size(), 2u);
  const ZelChannelSummary& three = summaries[0];
  const ZelChannelSummary& seven = summaries[1];
  EXPECT_EQ(three.channelId, 3);
  EXPECT_EQ(three.samples, 2u);
  EXPECT_EQ(three.keyFrames, 1u);
  // A stored sample is expected to be 64 bytes longer than the size given to Record, so two
  // samples of 50 make 228.
  EXPECT_EQ(three.bytes, 2u * (64 + 50));
  EXPECT_EQ(three.firstTime, kBaseTime + 10);
  EXPECT_EQ(three.lastTime, kBaseTime + 50);

  EXPECT_EQ(seven.channelId, 7);
  EXPECT_EQ(seven.samples, 4u);
  EXPECT_EQ(seven.keyFrames, 2u);
  // Both key frames and the others count towards the bytes: 4 times 164 is 656.
  EXPECT_EQ(seven.bytes, 4u * (64 + 100));
  EXPECT_EQ(seven.firstTime, kBaseTime);
  EXPECT_EQ(seven.lastTime, kBaseTime + 120);
  EXPECT_EQ(seven.firstSampleId, k7a);
  EXPECT_EQ(seven.lastSampleId, d7);
  EXPECT_EQ(seven.firstKeyFrameId, k7a);
  // The last key frame is the one at +80, not the last sample at +120, which has differential type
  // 1.
  EXPECT_EQ(seven.lastKeyFrameId, k7b);
  // The samples of this channel are 40 ms apart, far below the threshold of 2000. Samples of
  // channel 3 lying between them play no part.
  EXPECT_EQ(seven.gaps, 0u);
  EXPECT_EQ(seven.longestGapMilliseconds, 0u);
}

// The samples stand at 0, 40, 2040, 4041, 10000 and 19000 ms after the base, which gives pauses of
// 40, 2000, 2001, 5959 and 9000 ms.
TEST_P(ChannelSummaryTest, GapsArePausesLongerThanTheThreshold) {
  Record(1, kBaseTime, 0);
  Record(1, kBaseTime + 40, 1);
  Record(1, kBaseTime + 40 + 2000, 1);         // exactly the threshold: no gap
  Record(1, kBaseTime + 40 + 2000 + 2001, 0);  // one more: a gap
  Record(1, kBaseTime + 10000, 1);             // 5959 ms: a gap
  Record(1, kBaseTime + 10000 + 9000, 0);      // 9000 ms: the longest

  const std::vector<ZelChannelSummary> summaries = Summaries(2000);
  ASSERT_EQ(summaries.size(), 1u);
  const ZelChannelSummary& one = summaries[0];
  EXPECT_EQ(one.gaps, 3u);
  // A gap counts with its whole length, not just the part above the threshold, so the sum is
  // 16960.
  EXPECT_EQ(one.gapMilliseconds, 2001u + 5959u + 9000u);
  EXPECT_EQ(one.longestGapMilliseconds, 9000u);
  // A gap starts at the time of the sample before the pause.
  EXPECT_EQ(one.longestGapStart, kBaseTime + 10000);

  // A higher threshold leaves only the longest pause.
  const std::vector<ZelChannelSummary> coarse = Summaries(6000);
  ASSERT_EQ(coarse.size(), 1u);
  // The pause of 5959 ms now falls short of 6000.
  EXPECT_EQ(coarse[0].gaps, 1u);
  EXPECT_EQ(coarse[0].gapMilliseconds, 9000u);
}

TEST_P(ChannelSummaryTest, OneKeyFrameIsBothTheFirstAndTheLast) {
  Record(2, kBaseTime, 0);
  Record(2, kBaseTime + 40, 1);
  const std::vector<ZelChannelSummary> summaries = Summaries(2000);
  ASSERT_EQ(summaries.size(), 1u);
  // Only the sample with differential type 0 is a key frame, so the one at +40 must not move the
  // last key frame.
  EXPECT_EQ(summaries[0].keyFrames, 1u);
  EXPECT_EQ(summaries[0].firstKeyFrameId, summaries[0].lastKeyFrameId);
  EXPECT_EQ(summaries[0].firstKeyFrameId, summaries[0].firstSampleId);
}

TEST_P(ChannelSummaryTest, CapacityLimitsTheRecordsButNotTheCount) {
  for (int64_t channel = 1; channel <= 3; ++channel) Record(channel, kBaseTime + channel, 0);
  // The array has room for one record only, so writing all three would overrun it.
  ZelChannelSummary one[1] = {};
  uint32_t count = 0;
  ASSERT_TRUE(ZelServer_GetChannelSummaries(server_, 2000, one, 1, &count));
  EXPECT_EQ(count, 3u);
  // The record that fits is the one with the lowest channel number, since summaries come in
  // channel order.
  EXPECT_EQ(one[0].channelId, 1);
}

TEST_P(ChannelSummaryTest, RefusedCallsSetTheErrorRecord) {
  Record(1, kBaseTime, 0);
  ZelChannelSummary summary{};
  uint32_t count = 0;
  struct Case {
    const char* name;
    uint64_t server;
    ZelChannelSummary* summaries;
    uint32_t capacity;
    uint32_t* count;
  };
  // Each case has one bad argument and is otherwise valid, so the refusal can only come from that
  // argument.
  const Case cases[] = {
      {"null count", server_, &summary, 1, nullptr},
      {"null summaries with capacity", server_, nullptr, 1, &count},
      {"no server", 0, &summary, 1, &count},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZelServer_GetChannelSummaries(c.server, 2000, c.summaries, c.capacity, c.count));
    EXPECT_TRUE(ReadLastError().present);
  }

  // The injected failure happens before the body runs, on a call whose arguments are all good. The
  // same call then succeeds, which shows that the hook fires once.
  ZelDBITest_FailCall("ZelServer_GetChannelSummaries", 1);
  EXPECT_FALSE(ZelServer_GetChannelSummaries(server_, 2000, &summary, 1, &count));
  EXPECT_NE(ReadLastError().description.find("injected"), std::string::npos);
  EXPECT_TRUE(ZelServer_GetChannelSummaries(server_, 2000, &summary, 1, &count));
  EXPECT_EQ(count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChannelSummaryTest, ::testing::ValuesIn(AllBackends()),
                         BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
