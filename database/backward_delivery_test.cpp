// Backward play as a client sees it: transcoded from a position, every picture before it once;
// a start group without a usable key frame skipped, the groups before it still played; and a
// backward batch never handed on as forward play when the client switches while it is handed
// on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/playback_test_support.h"
#include "outside/zel_dbi.h"

namespace Zel::Testing {
namespace {

constexpr uint32_t kReverseGroup = 1;     // DeliveryInfo.flags of a reverse group's picture
constexpr uint32_t kReverseGroupEnd = 3;  // and of its last one
constexpr uint8_t kCodecJpeg = 6;

class BackwardDeliveryTest : public RecordingTest {};

// --- Transcoded backward play from a position -------------------------------------------------

// The start group's pictures between its key frame and the start picture come after the start
// in playing order: transcoded, as passed through, each is delivered once.
TEST_F(BackwardDeliveryTest, TranscodedBackwardFromAPositionDeliversEveryPictureBeforeItOnce) {
  struct Case {
    const char* name;
    uint32_t group;     // pictures from one key frame to the next
    std::size_t start;  // the picture the position text names
    bool transcoded;
  };
  const Case cases[] = {
      {"a group of 50, from the last picture", 50, 149, true},
      {"a group of 50, from inside the last group", 50, 120, true},
      {"a group of 25, from the last picture", 25, 149, true},
      {"a group of 50, passed through", 50, 149, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedStore recording;
    recording.Record(1, EncodeClip(150, c.group, kRecordingStart, 64, 48));
    const std::vector<RecordedPicture> pictures = recording.Channel(1);
    PlaybackClient client;
    Player player(recording.server(), 1, client);
    if (c.transcoded) player->SetEncoderFlags(1);
    player->SetPlayMode(PlayMode::Backward, 1.0, AtOrBefore(pictures[c.start].time).c_str(), 0);
    WaitForFramesOrQuiet(client, c.start + 1, player.get());
    player.Release();
    ExpectEachOnce(client.sampleIds(), Ids(pictures, 0, c.start));
    ASSERT_FALSE(client.sampleIds().empty());
  }
}

// --- A start group without a usable key frame ---------------------------------------------------

// Channel 1: three groups of ten small pictures, the middle one broken by another tool after
// recording. Transcoded backward play from picture 15 (inside the broken group): that group is
// skipped, the group before it is played, and nothing goes out untranscoded.
TEST_F(BackwardDeliveryTest, AStartGroupWithoutAUsableKeyFrameIsSkippedAndPlayGoesOn) {
  struct Case {
    const char* name;
    std::string sql;  // %K: the middle key frame's id, %T: picture 15's, %D: picture 12's
    bool keyFrameDamaged;
  };
  const Case cases[] = {
      {"its key frame deleted", "DELETE FROM Samples WHERE SampleId=%K;", false},
      {"its key frame damaged", "", true},
      {"a back link to itself", "UPDATE Samples SET BackLink=%T WHERE SampleId=%T;", false},
      {"a back link to a differential picture", "UPDATE Samples SET BackLink=%D WHERE SampleId=%T;",
       false},
  };
  if (TestStoreBackend() != StoreBackend::kSqlite) {
    GTEST_SKIP() << "the store is changed by another tool on its SQLite file";
  }
  struct Way {
    const char* name;
    bool jpeg;  // JPEG at the picture's size, else the default encoder at a smaller size
  };
  const Way ways[] = {{"JPEG", true}, {"a smaller output size", false}};
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      std::unique_ptr<RecordedStore> recording = std::make_unique<RecordedStore>();
      const std::vector<Media::Sample> clip = EncodeClip(30, 10, kRecordingStart, 64, 48);
      recording->Record(1, clip);
      const std::vector<RecordedPicture> pictures = recording->Channel(1);
      ASSERT_EQ(pictures.size(), 30u);
      recording->Close();
      std::string sql = c.sql;
      auto put = [&](const std::string& name, int64_t id) {
        for (std::size_t at = sql.find(name); at != std::string::npos; at = sql.find(name)) {
          sql.replace(at, name.size(), std::to_string(id));
        }
      };
      put("%K", pictures[10].sampleId);
      put("%T", pictures[15].sampleId);
      put("%D", pictures[12].sampleId);
      if (c.keyFrameDamaged) {
        // The key frame's header stays, its coded picture becomes zeros.
        std::vector<uint8_t> bytes = clip[10].bytes();
        uint16_t headerLength = 0;
        std::memcpy(&headerLength, bytes.data() + 10, sizeof headerLength);
        std::fill(bytes.begin() + headerLength, bytes.end(), 0);
        sql = "UPDATE Samples SET SampleData=" + BlobLiteral(bytes) +
              " WHERE SampleId=" + std::to_string(pictures[10].sampleId) + ";";
      }
      if (!RunForeignSql(recording->path(), sql))
        GTEST_SKIP() << "python3 with sqlite3 is not available";
      uint64_t server = 0;
      ASSERT_NE(ZelServer_Open(recording->path().c_str(), &server), 0);
      PlaybackClient client;
      {
        Player player(server, 1, client);
        if (way.jpeg) {
          player->SetEncoderFlags(1);
        } else {
          player->SetOutputSize(32, 32);
        }
        player->SetPlayMode(PlayMode::Backward, 1.0, SampleIdText(pictures[15].sampleId).c_str(),
                            0);
        WaitForOrQuiet(
            client,
            [&] {
              const std::vector<int64_t> ids = client.sampleIds();
              return std::find(ids.begin(), ids.end(), pictures[0].sampleId) != ids.end();
            },
            player.get());
      }
      ZelServer_Destroy(server);
      const std::vector<ClientFrame> frames = client.frames();
      std::vector<int64_t> firstGroup;
      for (const ClientFrame& frame : frames) {
        const bool transcoded = way.jpeg ? frame.header.codecType == kCodecJpeg
                                         : frame.picture.width == 32 && frame.picture.height == 32;
        EXPECT_TRUE(transcoded) << "sample " << frame.info.sampleId << " went out untranscoded";
        if (frame.info.sampleId <= pictures[9].sampleId) firstGroup.push_back(frame.info.sampleId);
      }
      EXPECT_EQ(firstGroup, Ids(pictures, 0, 9)) << "the group before the broken one is played";
    }
  }
}

// --- A backward batch when the client switches to forward play --------------------------------

// The ids of `frames` form whole reverse groups (from a key frame, in decode order, ended by
// the last flag) and forward runs that run forward; `indexOf` maps an id to its place in the
// recording.
void ExpectGroupsAndForwardRuns(const std::vector<ClientFrame>& frames,
                                const std::function<std::ptrdiff_t(int64_t)>& indexOf) {
  bool inGroup = false;
  std::ptrdiff_t lastForward = -1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i) + ", sample " +
                 std::to_string(frames[i].info.sampleId));
    const std::ptrdiff_t index = indexOf(frames[i].info.sampleId);
    const uint32_t flags = frames[i].info.flags & ~uint32_t{0x40};
    if (flags == kReverseGroup || flags == kReverseGroupEnd) {
      if (!inGroup) {
        ASSERT_TRUE(frames[i].keyFrame()) << "a reverse group starts at its key frame";
      } else {
        ASSERT_EQ(index, indexOf(frames[i - 1].info.sampleId) + 1) << "in decode order";
      }
      inGroup = flags == kReverseGroup;
      continue;
    }
    ASSERT_FALSE(inGroup) << "a reverse group was broken off";
    ASSERT_GT(index, lastForward) << "forward play runs forward";
    lastForward = index;
  }
}

// Backward play, and a switch to forward play right after the worker has handed on a group,
// when the next backward batch is already in: that batch goes out as it was fetched (reverse
// groups in decode order) or not at all, never one picture at a time, newest first, as if it
// were forward play. The moment of the switch is swept over the worker's next steps.
TEST_F(BackwardDeliveryTest, ABackwardBatchIsNotHandedOnAsForwardPlay) {
  auto indexOf = [&](int64_t sampleId) {
    for (std::size_t i = 0; i < three().size(); ++i) {
      if (three()[i].sampleId == sampleId) return static_cast<std::ptrdiff_t>(i);
    }
    return std::ptrdiff_t{-1};
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PlaybackClient client;
    DeliveryHold hold(client);
    Player player(store().server(), 3, client);
    // The end of the first, second or third group of ten (the positioning's key frame comes
    // alone before them).
    const std::size_t groupEnds = 1 + round % 3;
    std::size_t seen = 0;
    hold.Arm([&](const ClientFrame& frame) {
      return frame.info.flags == kReverseGroupEnd && frame.info.sampleId != three()[176].sampleId &&
             ++seen == groupEnds;
    });
    player->SetPlayMode(PlayMode::Backward, 1.0, u"", 0);
    ASSERT_TRUE(hold.WaitHeld());
    hold.Release();
    const auto delay = std::chrono::microseconds((round * 7) % 60);
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
    player->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::vector<int64_t> ids = client.sampleIds();
          return !ids.empty() && ids.back() == three().back().sampleId;
        },
        player.get()));
    player.Release();
    ExpectGroupsAndForwardRuns(client.frames(), indexOf);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace Zel::Testing
