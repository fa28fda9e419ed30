// End-to-end tests of the recorded key-frame peek on a recorded SQLite store, through the
// factory and the streamer interface.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/zel_media_streamer_api.h"
#include "outside/zel_dbi.h"
#include "transfer/transfer_test_support.h"

namespace Zel::TransferTesting {
namespace {

// Runs peeks against one recording and reads the outcome from two logs: the receiver's for the key
// frame and the client's for the closing statuses. A test sets peekBaseline_ before its first
// peek, because ExpectNothingHeld compares the store's open handles with it afterwards. Tests that
// peek repeatedly clear a log before reading it afresh, so that one peek's entries are not counted
// for the next.
constexpr auto kSegmentB = static_cast<int64_t>(kSegmentBOffset);

// Compared as a whole vector, so a missing, repeated or reordered status fails.
const std::vector<uint32_t> kClosingStatuses = {PlayStatus::Paused, PlayStatus::EndOfData,
                                                PlayStatus::Ended};

class PeekRecordedIFrameTest : public StandardRecordingTest {
 protected:
  // The count is read after the base class has torn down, so a reference dropped only then still
  // passes here; ExpectNothingHeld is the stricter check, made straight after a peek.
  void TearDown() override {
    StandardRecordingTest::TearDown();
    EXPECT_EQ(receiver_.references(), 0U);
  }

  // A peek holds nothing once it has returned.
  void ExpectNothingHeld() {
    // Blocks must be at zero outright, while handles need only be back at the baseline, which lets
    // those opened before the peek stay open.
    const StoreCounts now = CurrentStoreCounts();
    EXPECT_EQ(now.blocks, 0U);
    EXPECT_EQ(now.handles, peekBaseline_.handles);
    EXPECT_EQ(receiver_.references(), 0U);
  }

  StoreCounts peekBaseline_;
  PeekReceiver receiver_;
};

TEST_F(PeekRecordedIFrameTest, DeliversTheKeyFrameThatThePictureAtTheTimeNeeds) {
  struct Case {
    const char* name;
    int64_t time;                     // milliseconds after kRecordingStart
    std::optional<int64_t> keyFrame;  // time of the key frame delivered, if any
  };
  // The peek looks for the first picture at or after the time and goes back to its key frame. For
  // 3001 that picture belongs to the group begun at 3000, so 3000 is delivered; for 15000 the next
  // picture is the one that opens the second segment. At 40000 the id query matches nothing and
  // the peek ends without a frame.
  const Case cases[] = {
      {"inside a picture group", 2500, 2000},
      {"exactly at a key frame", 3000, 3000},
      {"just after a key frame", 3001, 3000},
      {"before the recording", -5000, 0},
      {"in the gap", 15000, kSegmentB},
      {"at the last picture", kSegmentB + 9960, kSegmentB + 9000},
      {"after the recording", 40000, std::nullopt},
  };
  const std::vector<RecordedSample> all = store_->Samples(kChannel);
  // One baseline serves the whole table, so a handle left open by one case fails the later ones
  // too.
  peekBaseline_ = CurrentStoreCounts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_.log.Clear();
    client_.log.Clear();
    const uint64_t time = At(c.time);
    streamer().PeekRecordedIFrame(&time, &receiver_, 10000);

    const std::vector<ReceivedFrame> frames = receiver_.log.frames();
    if (!c.keyFrame) {
      EXPECT_TRUE(frames.empty());
    } else {
      ASSERT_EQ(frames.size(), 1U);
      const auto expected = std::find_if(all.begin(), all.end(), [&](const RecordedSample& s) {
        return s.time == At(*c.keyFrame);
      });
      ASSERT_NE(expected, all.end());
      // Checks the table itself: an expected time that is no key frame in the store stops the test
      // here.
      ASSERT_TRUE(expected->keyFrame);
      EXPECT_EQ(frames[0].channelId, kChannel);
      EXPECT_EQ(frames[0].timeStamp, expected->time);
      EXPECT_TRUE(frames[0].keyFrame);
      // With no output size set, the stored payload must arrive unchanged, hence the same length
      // and hash.
      EXPECT_EQ(frames[0].payloadLength, expected->payloadLength);
      EXPECT_EQ(frames[0].payloadHash, expected->payloadHash);
    }
    // The pictures go to the given receiver only; the client hears that the peek is over.
    EXPECT_TRUE(client_.log.frames().empty());
    EXPECT_EQ(client_.log.statuses(), kClosingStatuses);
    EXPECT_TRUE(receiver_.log.statuses().empty());
    ExpectNothingHeld();
  }
}

TEST_F(PeekRecordedIFrameTest, WithoutARegisteredClientTheKeyFrameStillArrivesSilently) {
  // The receiver is passed with the call, so removing the client's callback silences the statuses
  // but not the picture.
  streamer().SetCallback(nullptr);
  peekBaseline_ = CurrentStoreCounts();
  const uint64_t time = At(4500);
  streamer().PeekRecordedIFrame(&time, &receiver_, 10000);
  const std::vector<ReceivedFrame> frames = receiver_.log.frames();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].timeStamp, At(4000));
  EXPECT_TRUE(client_.log.statuses().empty());
  ExpectNothingHeld();
}

// A null argument skips the store work altogether, and the three statuses are sent outside that
// condition.
TEST_F(PeekRecordedIFrameTest, NullTimeOrReceiverIsRefusedButTheClientIsStillTold) {
  peekBaseline_ = CurrentStoreCounts();
  const uint64_t time = At(2500);
  streamer().PeekRecordedIFrame(&time, nullptr, 10000);
  EXPECT_EQ(client_.log.statuses(), kClosingStatuses);
  // Without this the second comparison would see six statuses.
  client_.log.Clear();
  streamer().PeekRecordedIFrame(nullptr, &receiver_, 10000);
  EXPECT_EQ(client_.log.statuses(), kClosingStatuses);
  EXPECT_TRUE(receiver_.log.frames().empty());
  EXPECT_TRUE(client_.log.frames().empty());
  ExpectNothingHeld();
}

// On the transcoding way the streamer's encoder, which has encoded the transfer's pictures
// before, encodes the peeked key frame: it still comes, although the pictures before it were
// later in time, and as a key frame, decodable alone; the streamer's next transcoded picture is
// a key frame too, since its client never saw the peeked one.
TEST_F(PeekRecordedIFrameTest, OnTheTranscodingWayTheKeyFrameIsEncodedAsOne) {
  streamer().SetOutputSize(48, 32);
  const std::vector<uint32_t> results =
      RunTransfer(streamer(), client_.log, At(0), At(5000), 0, 40);
  ASSERT_FALSE(results.empty());
  const std::vector<ReceivedFrame> transferred = client_.log.frames();
  ASSERT_GT(transferred.size(), 30U);
  // Had the transfer ended on a key frame, a key frame from the peek would prove less.
  ASSERT_FALSE(transferred.back().keyFrame) << "the encoder is in the middle of its stream";
  client_.log.Clear();
  // Taken after the transfer, so that handles the streamer may keep from it are not charged to the
  // peek.
  peekBaseline_ = CurrentStoreCounts();

  const uint64_t time = At(2500);
  streamer().PeekRecordedIFrame(&time, &receiver_, 10000);
  const std::vector<ReceivedFrame> frames = receiver_.log.frames();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].timeStamp, At(2000));
  EXPECT_TRUE(frames[0].keyFrame);
  ExpectNothingHeld();

  // Leaves the first picture encoded after the peek at the front of the log.
  client_.log.Clear();
  RunTransfer(streamer(), client_.log, At(5000), At(6000), 0, 40);
  const std::vector<ReceivedFrame> after = client_.log.frames();
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(after.front().keyFrame);
}

TEST_F(PeekRecordedIFrameTest, AFailingStoreIsReportedAndTheClientIsStillTold) {
  struct Case {
    const char* function;
    uint32_t nth;
  };
  // Listed in the order the peek makes these calls, so each failure leaves different things to
  // release. The first AcceptEx takes the id query's rows, the second the fetched sample record.
  const Case cases[] = {
      {"ZelServer_CreateDataSet", 1},   {"ZelServer_CreateDataPacket", 1},
      {"ZelDataPacket_ExecuteSqlW", 1}, {"ZelDataPacket_AcceptEx", 1},
      {"ZelDataPacket_AsInt64", 1},     {"ZelDataSet_OpenSqlW", 1},
      {"ZelDataSet_FindField", 2},      {"ZelDataPacket_FetchA", 1},
      {"ZelDataPacket_AcceptEx", 2},    {"ZelDataPacket_AsBlob", 1},
  };
  peekBaseline_ = CurrentStoreCounts();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    receiver_.log.Clear();
    client_.log.Clear();
    const uint64_t time = At(2500);
    ::testing::internal::CaptureStdout();
    ZelDBITest_FailCall(c.function, c.nth);
    streamer().PeekRecordedIFrame(&time, &receiver_, 10000);
    // Withdraws the failure, so that it cannot reach the next case or the final peek.
    ZelDBITest_FailCall(c.function, 0);
    const std::string output = ::testing::internal::GetCapturedStdout();
    // The peek returns nothing and catches the exception, so the trace is the only sign of the
    // failure.
    EXPECT_NE(output.find("Exception "), std::string::npos) << output;
    EXPECT_TRUE(receiver_.log.frames().empty());
    EXPECT_EQ(client_.log.statuses(), kClosingStatuses);
    ExpectNothingHeld();
  }
  // The streamer peeks as before.
  const uint64_t time = At(2500);
  // The receiver's log was left empty by the last failing case, so the one frame counted comes
  // from this peek.
  streamer().PeekRecordedIFrame(&time, &receiver_, 10000);
  EXPECT_EQ(receiver_.log.frames().size(), 1U);
}

}  // namespace
}  // namespace Zel::TransferTesting
