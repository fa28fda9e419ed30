// Database playback with bad input: position texts that do not parse, a store whose calls fail
// one after the other, and a store written by another tool with unreadable samples, missing
// values and sample ids beyond 32 bits.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/deliver_records.h"
#include "database/playback_test_support.h"

namespace Zel::Testing {
namespace {

class BadInputTest : public RecordingTest {};

TEST_F(BadInputTest, APositionTextThatDoesNotParseFailsTheFetchAndPlayGoesOn) {
  DebugCapture debug;
  PlaybackClient client;
  ::testing::internal::CaptureStdout();
  Player player(store().server(), 3, client);
  player->SetPlayMode(PlayMode::EndOfData, 1.0, u"UTC(Samples.Foo)>=3", 0);
  EXPECT_TRUE(debug.WaitFor("Foo"));
  // The position text was handed to the store's parser, which refused it; nothing was shown,
  // and the request is answered as one that found nothing.
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::EndOfData}));
  player->SetPlayMode(PlayMode::EndOfData, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::EndOfData, PlayStatus::Paused}));
  player.Release();
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(client.sampleIds(), Ids(three(), 176, 176));
  const std::size_t report = trace.find("EXECPTION: ");
  ASSERT_NE(report, std::string::npos) << trace;
  EXPECT_NE(trace.find("Foo", report), std::string::npos) << "the store's message is traced";
  // The failed request is answered as one that found nothing; the next one is served.
  const std::vector<uint32_t> statuses = client.statuses();
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(
      std::vector<uint32_t>(statuses.begin(), statuses.begin() + 3),
      (std::vector<uint32_t>{PlayStatus::EndOfData, PlayStatus::EndOfData, PlayStatus::Paused}));
}

// Every recording store function that playback calls fails in turn, at its first, second and
// third call: playback goes on or ends cleanly, never shows a picture twice, and gives back
// every handle and block.
TEST_F(BadInputTest, EveryStoreCallFailingInTurn) {
  const char* const functions[] = {
      "ZelServer_CreateDataSet",    "ZelDataSet_OpenSqlW",    "ZelDataSet_FindField",
      "ZelServer_CreateDataPacket", "ZelDataPacket_FetchW",   "ZelDataPacket_FetchA",
      "ZelDataPacket_Accept",       "ZelDataPacket_Bookmark", "ZelDataPacket_AsBlob",
      "ZelDataPacket_AsInt64",      "ZelDataPacket_AsDWord",  "ZelDataPacket_AbortEx",
      "ZelDataPacket_Clear",        "ZelDataSet_Close",
  };
  const std::vector<RecordedPicture>& pictures = five();
  const uint64_t handlesBefore = AliveStoreHandles();
  for (const char* function : functions) {
    for (uint32_t nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(std::string(function) + " #" + std::to_string(nth));
      DebugCapture debug;
      const std::string injected = std::string("injected failure of ") + function;
      PlaybackClient client;
      {
        Player player(store().server(), 5, client);
        ZelDBITest_FailCall(function, nth);
        player->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(pictures[0].time).c_str(), 0);
        auto hasLast = [&] {
          const std::vector<int64_t> ids = client.sampleIds();
          return !ids.empty() && ids.back() == pictures.back().sampleId;
        };
        ASSERT_TRUE(
            WaitUntil([&] { return hasLast() || debug.Count(injected) > 0; }, player.operator->()));
        if (!hasLast()) {
          // The failure may have left playback idle: a new request goes on from the end.
          player->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(pictures.back().time).c_str(), 0);
          ASSERT_TRUE(WaitUntil(hasLast, player.operator->()));
        }
      }
      ZelDBITest_FailCall(function, 0);
      std::vector<int64_t> ids = client.sampleIds();
      // Only the request after the failure may show the last picture once more.
      if (ids.size() >= 2 && ids[ids.size() - 2] == ids.back()) ids.pop_back();
      EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
      EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "nothing shown twice";
      EXPECT_EQ(AliveStoreHandles(), handlesBefore);
      EXPECT_EQ(client.references(), 0u);
    }
  }
}

// A store written by another tool: channel 3 holds ten pictures with sample ids beyond 32
// bits, two of them unreadable, one without a back link and one whose back link points past
// it.
class ForeignStoreTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBase = (int64_t{1} << 32) + 100;

  void SetUp() override {
    settings_ = std::make_unique<SettingsFile>(
        std::vector<std::string>{"\"tSQlMinTransferTimeout\"=dword:00000014"});
    blocksBefore_ = OutstandingBlocks();
    path_ = TemporaryPath(".db");
    clip_ = EncodeClip(10, 5, kRecordingStart);
    std::string sql =
        "CREATE TABLE Samples(SampleId INTEGER PRIMARY KEY, ChannelID INTEGER, Mediaclass "
        "INTEGER, Time INTEGER, DifferentialType INTEGER, BackLink INTEGER, SampleData BLOB);\n";
    for (int i = 0; i < 10; ++i) {
      std::vector<uint8_t> data = clip_[i].bytes();
      std::string backLink = std::to_string(kBase + (i < 5 ? 0 : 5));
      if (i == 3) data.resize(40);  // shorter than a picture description
      if (i == 4) data[8] = 2;      // a header kind that does not exist
      if (i == 7) backLink = "NULL";
      if (i == 8) backLink = std::to_string(kBase + 9);
      sql += "INSERT INTO Samples VALUES (" + std::to_string(kBase + i) + ", 3, 0, " +
             std::to_string(clip_[i].timeStamp()) + ", " + (clip_[i].keyFrame() ? "0" : "1") +
             ", " + backLink + ", " + BlobLiteral(data) + ");\n";
    }
    if (!RunForeignSql(path_, sql)) GTEST_SKIP() << "python3 with sqlite3 is not available";
    ASSERT_NE(ZelServer_Open(path_.c_str(), &server_), 0);
  }
  void TearDown() override {
    if (server_ != 0) ZelServer_Destroy(server_);
    RemoveStoreFiles(path_);
    EXPECT_EQ(OutstandingBlocks(), blocksBefore_);
    settings_.reset();
  }

  std::vector<int64_t> Ids(std::initializer_list<int> offsets) const {
    std::vector<int64_t> ids;
    for (int offset : offsets) ids.push_back(kBase + offset);
    return ids;
  }

  std::unique_ptr<SettingsFile> settings_;
  uint64_t blocksBefore_ = 0;
  std::filesystem::path path_;
  std::vector<Media::Sample> clip_;
  uint64_t server_ = 0;
};

TEST_F(ForeignStoreTest, UnreadableSamplesAreSkippedAndTheBatchGoesOn) {
  PlaybackClient client;
  ::testing::internal::CaptureStdout();
  {
    Player player(server_, 3, client);
    player->SetPlayMode(PlayMode::Forward, 1.0, u"Samples.SampleId<=4294967396", 0);
    ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 8; }, player.operator->()));
  }
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(client.sampleIds(), Ids({0, 1, 2, 5, 6, 7, 8, 9}));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '#'), 2) << trace;
  EXPECT_NE(trace.find("#EP"), std::string::npos);
}

TEST_F(ForeignStoreTest, ReverseGroupsHandOnTheFullSampleId) {
  PlaybackClient client;
  Player player(server_, 3, client);
  player->SetPlayMode(PlayMode::Backward, 1.0, u"", 0);
  // The last key frame (5) alone, then the group of key frame 0 without its two unreadable
  // pictures.
  ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 4; }, player.operator->()));
  player.Release();
  EXPECT_EQ(client.sampleIds(), Ids({5, 0, 1, 2}));
  for (const ClientFrame& frame : client.frames()) {
    EXPECT_GT(frame.info.sampleId, int64_t{0xFFFFFFFF});
    EXPECT_EQ(frame.picture.position, static_cast<uint32_t>(frame.info.sampleId));
  }
  EXPECT_EQ(client.frames().back().info.flags, kFlagReverseGroupEnd);
}

TEST_F(ForeignStoreTest, NoBackLinkRangeWithoutAUsableBackLink) {
  for (int offset : {7, 8}) {
    SCOPED_TRACE(offset);
    PlaybackClient client;
    Player player(server_, 3, client);
    const std::string text = "Samples.SampleId=" + std::to_string(kBase + offset);
    player->SetPlayMode(PlayMode::EndOfData, 1.0, std::u16string(text.begin(), text.end()).c_str(),
                        0);
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::EndOfData, PlayStatus::Paused}));
    EXPECT_EQ(client.sampleIds(), Ids({offset})) << "the picture alone, no range fetched";
  }
  // A usable back link is followed.
  PlaybackClient client;
  Player player(server_, 3, client);
  const std::string text = "Samples.SampleId=" + std::to_string(kBase + 6);
  player->SetPlayMode(PlayMode::EndOfData, 1.0, std::u16string(text.begin(), text.end()).c_str(),
                      0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::BeginOfData, PlayStatus::Paused}));
  EXPECT_EQ(client.sampleIds(), Ids({5, 6}));
}

}  // namespace
}  // namespace Zel::Testing
