// Retention on real stores of both backends: by age, by size and to free bytes, only whole
// groups of pictures go, oldest first, in small transactions; the channel summary stays equal
// to a full count; a dry run deletes nothing; the newest group is kept but for age.
#include "dbi/retention.h"

#include <vector>

#include <gtest/gtest.h>

#include "dbi/test_store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI::Testing {
namespace {

constexpr int kGroups = 10;          // per channel
constexpr int kGroupPictures = 10;   // a key frame and nine differential pictures
constexpr uint64_t kPictureMs = 40;  // between two pictures
constexpr uint64_t kGroupMs = kGroupPictures * kPictureMs;
// Group 6 of channel 1 begins after a pause, so that gap rows have to go with their groups.
constexpr uint64_t kPauseMs = 5000;

class RetentionTest : public StoreTest {
 protected:
  // Channels 1 and 2, interleaved; each picture of channel 1 is 100 bytes of payload, of
  // channel 2 50.
  void RecordGroups() {
    for (int group = 0; group < kGroups; ++group) {
      for (int picture = 0; picture < kGroupPictures; ++picture) {
        const uint64_t time = GroupStart(group) + picture * kPictureMs;
        Record(1, time, picture == 0 ? 0 : 1, 100);
        Record(2, time + 5, picture == 0 ? 0 : 1, 50);
      }
    }
  }
  static uint64_t GroupStart(int group) {
    return kBaseTime + group * kGroupMs + (group >= 6 ? kPauseMs : 0);
  }

  ZelChannelSummary Summary(int64_t channel, uint32_t gapThresholdMs) {
    ZelChannelSummary summary{};
    uint8_t found = 0;
    EXPECT_TRUE(ZelServer_GetChannelSummary(server_, channel, gapThresholdMs, &summary, &found))
        << ReadLastError().Text();
    return found ? summary : ZelChannelSummary{};
  }

  // The kept figures (threshold 2000, from the tables) equal those counted from the rows
  // (threshold 1999 counts them; no pause of the data lies between the two); the channel
  // begins with a key frame.
  void ExpectTrueAndWhole(int64_t channel) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    const ZelChannelSummary kept = Summary(channel, 2000);
    const ZelChannelSummary counted = Summary(channel, 1999);
    EXPECT_EQ(kept.samples, counted.samples);
    EXPECT_EQ(kept.keyFrames, counted.keyFrames);
    EXPECT_EQ(kept.bytes, counted.bytes);
    EXPECT_EQ(kept.firstSampleId, counted.firstSampleId);
    EXPECT_EQ(kept.firstTime, counted.firstTime);
    EXPECT_EQ(kept.gaps, counted.gaps);
    EXPECT_EQ(kept.gapMilliseconds, counted.gapMilliseconds);
    if (kept.samples > 0) {
      EXPECT_EQ(kept.firstSampleId, kept.firstKeyFrameId) << "a group lost its key frame";
      EXPECT_EQ(kept.samples, kept.keyFrames * kGroupPictures) << "a group lost a picture";
    }
  }

  ZelPruneReport Prune(const ZelPruneRequest& request) {
    ZelPruneReport report{};
    EXPECT_TRUE(ZelServer_Prune(server_, &request, &report)) << ReadLastError().Text();
    return report;
  }
};

TEST_P(RetentionTest, AgeAndSizeLeaveOnlyWholeGroupsWithinThem) {
  if (server_ == 0) return;
  RecordGroups();
  const uint64_t bytesPerGroup = Summary(1, 2000).bytes / kGroups;
  struct Case {
    const char* name;
    ZelPruneRequest request;
    uint64_t groupsLeft;    // of channel 1
    uint64_t transactions;  // with two groups per transaction
  };
  // Group 3 begins 1 ms before the age limit: it goes too, so that nothing older is left.
  const Case cases[] = {
      {"age", {1, GroupStart(3) + 1, 0, 0, 2, 0, {}}, 6, 2},
      {"size", {1, 0, bytesPerGroup * 7 / 2, 0, 2, 0, {}}, 3, 2},
      {"age and size", {1, GroupStart(8) + 1, bytesPerGroup * 5, 0, 2, 0, {}}, 1, 1},
  };
  uint64_t groups = kGroups;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const ZelPruneReport report = Prune(test.request);
    EXPECT_EQ(report.keyFrames, groups - test.groupsLeft);
    EXPECT_EQ(report.samples, (groups - test.groupsLeft) * kGroupPictures);
    EXPECT_EQ(report.bytes, (groups - test.groupsLeft) * bytesPerGroup);
    EXPECT_EQ(report.transactions, test.transactions);
    EXPECT_EQ(report.channels, 1u);
    groups = test.groupsLeft;
    const ZelChannelSummary left = Summary(1, 2000);
    EXPECT_EQ(left.keyFrames, groups);
    EXPECT_EQ(left.firstTime, GroupStart(kGroups - static_cast<int>(groups)));
    EXPECT_EQ(report.oldestLeft, left.firstTime);
    if (test.request.maxBytes > 0) {
      EXPECT_LE(left.bytes, test.request.maxBytes);
    }
    ExpectTrueAndWhole(1);
  }
  EXPECT_EQ(Summary(2, 2000).keyFrames, static_cast<uint64_t>(kGroups)) << "channel 2 lost some";
  EXPECT_EQ(Summary(1, 2000).gaps, 0u) << "the pause went with its groups";
}

TEST_P(RetentionTest, ADryRunSaysWhatWouldGoAndDeletesNothing) {
  if (server_ == 0) return;
  RecordGroups();
  const ZelChannelSummary before = Summary(1, 2000);
  ZelPruneRequest request{0, GroupStart(5), 0, 0, 2, 1, {}};
  const ZelPruneReport dry = Prune(request);
  EXPECT_EQ(dry.keyFrames, 10u) << "five groups of each channel";
  EXPECT_EQ(dry.channels, 2u);
  EXPECT_EQ(dry.transactions, 0u);
  EXPECT_EQ(Summary(1, 2000).samples, before.samples);
  request.dryRun = 0;
  const ZelPruneReport done = Prune(request);
  EXPECT_EQ(done.keyFrames, dry.keyFrames);
  EXPECT_EQ(done.samples, dry.samples);
  EXPECT_EQ(done.bytes, dry.bytes);
  EXPECT_EQ(done.oldestLeft, dry.oldestLeft);
  ExpectTrueAndWhole(1);
  ExpectTrueAndWhole(2);
}

TEST_P(RetentionTest, TheNewestGroupGoesByAgeAloneAndNeverWithTheStoresNewestSample) {
  if (server_ == 0) return;
  RecordGroups();
  // Size and freeing never take a channel's newest group.
  ZelPruneReport report = Prune(ZelPruneRequest{1, 0, 1, 0, 0, 0, {}});
  EXPECT_EQ(report.keyFrames, static_cast<uint64_t>(kGroups - 1));
  EXPECT_EQ(Summary(1, 2000).keyFrames, 1u);
  // Age takes it, but channel 2 holds the store's newest sample: its last group stays.
  report = Prune(ZelPruneRequest{0, GroupStart(kGroups) + kPauseMs, 0, 0, 0, 0, {}});
  EXPECT_EQ(Summary(1, 2000).samples, 0u);
  EXPECT_EQ(Summary(2, 2000).keyFrames, 1u);
  EXPECT_EQ(report.oldestLeft, GroupStart(kGroups - 1) + 5);
  ExpectTrueAndWhole(2);
  // A picture written now takes the next SampleId, never one that went.
  const int64_t id = Record(1, GroupStart(kGroups) + kPauseMs, 0, 100);
  EXPECT_GT(id, Summary(2, 2000).lastSampleId);
  EXPECT_EQ(Summary(1, 2000).samples, 1u);
}

TEST_P(RetentionTest, FreeingTakesTheOldestGroupsOfTheStoreFirst) {
  if (server_ == 0) return;
  RecordGroups();
  // Channel 3 is the oldest, recorded before the others.
  for (int picture = 0; picture < 2 * kGroupPictures; ++picture) {
    Record(3, kBaseTime - 60000 + picture * kPictureMs, picture % kGroupPictures == 0 ? 0 : 1,
           2000);
  }
  const uint64_t channel3Group = Summary(3, 2000).bytes / 2;
  const uint64_t channel1Group = Summary(1, 2000).bytes / kGroups;
  // One group of channel 3 (its newest stays), then the oldest: channel 1's first group begins
  // 5 ms before channel 2's.
  const ZelPruneReport report =
      Prune(ZelPruneRequest{0, 0, 0, channel3Group + channel1Group, 0, 0, {}});
  EXPECT_EQ(report.bytes, channel3Group + channel1Group);
  EXPECT_EQ(report.channels, 2u);
  EXPECT_EQ(Summary(3, 2000).keyFrames, 1u);
  EXPECT_EQ(Summary(1, 2000).keyFrames, static_cast<uint64_t>(kGroups - 1));
  EXPECT_EQ(Summary(2, 2000).keyFrames, static_cast<uint64_t>(kGroups));
  for (const int64_t channel : {1, 2, 3}) ExpectTrueAndWhole(channel);
  uint64_t reusable = 0;
  ASSERT_TRUE(ZelServer_GetReusableBytes(server_, &reusable));
  if (backend() == TestBackend::kSqlite) {
    EXPECT_GT(reusable, 0u);
  }
}

TEST_P(RetentionTest, BadRequestsAreRefused) {
  if (server_ == 0) return;
  ZelPruneReport report{};
  EXPECT_FALSE(ZelServer_Prune(server_, nullptr, &report));
  ZelPruneRequest request{};
  request.reserved[0] = 1;
  EXPECT_FALSE(ZelServer_Prune(server_, &request, &report));
  request = ZelPruneRequest{};
  request.channelId = -1;
  EXPECT_FALSE(ZelServer_Prune(server_, &request, &report));
  EXPECT_FALSE(ZelServer_Prune(0, &request, &report));
  // An empty store has nothing to delete.
  request.channelId = 0;
  request.olderThan = kBaseTime;
  EXPECT_TRUE(ZelServer_Prune(server_, &request, &report));
  EXPECT_EQ(report.samples, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, RetentionTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing
