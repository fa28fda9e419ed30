// Database playback as a client sees it, on a real store recorded from encoded clips: forward
// and backward play, fast forward and fast backward, with every picture decoded.
#include "database/play_database.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/deliver_records.h"
#include "database/playback_test_support.h"

namespace Zel::Testing {
namespace {

// Every picture the client got decodes, in the order it got them, and carries its own time.
void ExpectDecodable(const std::vector<ClientFrame>& frames) {
  const std::vector<DecodedTime> decoded = DecodeInOrder(frames);
  ASSERT_EQ(decoded.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(decoded[i].decoded);
    EXPECT_EQ(decoded[i].timeStamp, frames[i].picture.timeStamp);
  }
}

bool Has(const PlaybackClient& client, int64_t sampleId) {
  const std::vector<int64_t> ids = client.sampleIds();
  return std::find(ids.begin(), ids.end(), sampleId) != ids.end();
}

// What backward play from the key frame at `start` delivers: that key frame alone, then each
// earlier group from its key frame up to the picture before the next group.
struct Backward {
  std::vector<int64_t> ids;
  std::vector<uint32_t> flags;
};
Backward ExpectedBackward(const std::vector<RecordedPicture>& pictures, std::size_t start) {
  Backward expected{{pictures[start].sampleId}, {kFlagReverseGroupEnd}};
  std::size_t end = start;
  while (end > 0) {
    std::size_t key = end - 1;
    while (!pictures[key].keyFrame) --key;
    for (std::size_t i = key; i < end; ++i) {
      expected.ids.push_back(pictures[i].sampleId);
      expected.flags.push_back(i + 1 == end ? kFlagReverseGroupEnd : kFlagReverseGroup);
    }
    end = key;
  }
  return expected;
}

std::vector<std::size_t> KeyFrames(const std::vector<RecordedPicture>& pictures) {
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (pictures[i].keyFrame) keys.push_back(i);
  }
  return keys;
}

// The key frames fast play shows after the key frame at `from` (an index into `pictures`), one
// fetch at a time: the first key frame at least playSpeed x 40 ms on from the one fetched
// last, or, when there is none, simply the next key frame; fast forward shows a fetched key
// frame only when it is due after the one shown last.
std::vector<int64_t> ExpectedFast(const std::vector<RecordedPicture>& pictures, std::size_t from,
                                  double speed, bool forward) {
  const auto step = static_cast<int64_t>(speed * 40.0);
  std::vector<std::size_t> keys = KeyFrames(pictures);
  if (!forward) std::reverse(keys.begin(), keys.end());
  auto distance = [&](std::size_t later, std::size_t earlier) {
    const auto a = static_cast<int64_t>(pictures[later].time);
    const auto b = static_cast<int64_t>(pictures[earlier].time);
    return forward ? a - b : b - a;
  };
  std::vector<int64_t> ids;
  std::size_t at = std::find(keys.begin(), keys.end(), from) - keys.begin();
  std::size_t shown = from;
  while (at + 1 < keys.size()) {
    std::size_t next = at + 1;
    while (next < keys.size() && distance(keys[next], keys[at]) < step) ++next;
    if (next == keys.size()) next = at + 1;
    at = next;
    if (forward && !((distance(keys[at], shown) + 20) / speed > 40.0)) continue;
    ids.push_back(pictures[keys[at]].sampleId);
    shown = keys[at];
  }
  return ids;
}

class PlayDatabaseTest : public RecordingTest {};

TEST_F(PlayDatabaseTest, ForwardStartsAtTheLastKeyFrameAndFollowsTheRecording) {
  // A store of its own: more is recorded while it plays.
  RecordedStore store;
  const std::vector<Media::Sample> clip = EncodeClip(40, 10, kRecordingStart);
  store.Record(3, std::vector<Media::Sample>(clip.begin(), clip.begin() + 25));
  PlaybackClient client;
  {
    Player player(store.server(), 3, client);
    player->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
    std::vector<RecordedPicture> pictures = store.Channel(3);
    // The last key frame is picture 20.
    ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 5; }, player.operator->()));
    EXPECT_EQ(client.sampleIds(), Ids(pictures, 20, 24));
    // The recording goes on while playback waits at its end.
    store.Record(3, std::vector<Media::Sample>(clip.begin() + 25, clip.end()));
    pictures = store.Channel(3);
    ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 20; }, player.operator->()));
    EXPECT_EQ(client.sampleIds(), Ids(pictures, 20, 39)) << "every picture once, in order";
    const std::vector<ClientFrame> frames = client.frames();
    EXPECT_EQ(frames[0].info.flags, kFlagEndOfData) << "the positioning batch ends the data";
    EXPECT_EQ(frames[0].info.keySampleId, pictures[20].sampleId);
    EXPECT_EQ(frames[19].info.keySampleId, pictures[30].sampleId);
    for (const ClientFrame& frame : frames) {
      EXPECT_EQ(frame.info.playMode, static_cast<uint32_t>(PlayMode::Forward));
      EXPECT_EQ(frame.info.flags & ~kFlagEndOfData, 0u);
    }
    ExpectDecodable(frames);
  }
  // PlayDatabase ends, then the worker; then the stop itself.
  EXPECT_EQ(client.statuses(), (std::vector<uint32_t>{PlayStatus::Ended, PlayStatus::Paused,
                                                      PlayStatus::Ended, PlayStatus::Stopped}));
  EXPECT_EQ(client.references(), 0u);
}

TEST_F(PlayDatabaseTest, ForwardFromAPositionTextCrossesTheGap) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  // Picture 23 is a differential picture: playing starts at its key frame, picture 20.
  player->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(three()[23].time).c_str(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Has(client, three().back().sampleId); }, player.operator->()));
  EXPECT_EQ(client.sampleIds(), Ids(three(), 20, 179));
  const std::vector<ClientFrame> frames = client.frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].picture.timeStamp, three()[20 + i].time);
  }
  // The first batch after the gap starts a new key frame run.
  EXPECT_EQ(frames[kClipB - 20].info.keySampleId, three()[kClipB].sampleId);
  ExpectDecodable(frames);
}

TEST_F(PlayDatabaseTest, BackwardHandsOnGroupsInDecodeOrder) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  ::testing::internal::CaptureStdout();
  player->SetPlayMode(PlayMode::Backward, 1.0, u"", 0);
  // Starts at the channel's last key frame, picture 176, and ends with the first group.
  const Backward expected = ExpectedBackward(three(), 176);
  const bool all =
      WaitUntil([&] { return client.frameCount() >= expected.ids.size(); }, player.operator->());
  player.Release();
  const std::string trace = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all);
  // At the beginning of the recording nothing more is asked for: the store would answer at
  // once, again and again.
  const std::string tail = trace.substr(trace.rfind("RC:"));
  EXPECT_EQ(tail.find('<'), std::string::npos) << tail;
  const std::vector<ClientFrame> frames = client.frames();
  ASSERT_EQ(client.sampleIds(), expected.ids);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].info.flags, expected.flags[i]);
    EXPECT_EQ(frames[i].picture.position, static_cast<uint32_t>(frames[i].info.sampleId));
    EXPECT_EQ(frames[i].info.playMode, static_cast<uint32_t>(PlayMode::Backward));
  }
  ExpectDecodable(frames);
}

TEST_F(PlayDatabaseTest, BackwardFromADifferentialPictureShowsItsRangeOnce) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  // Picture 23: its key frame 20 and the pictures up to it, in decode order, as one group;
  // then the groups before it, each once.
  player->SetPlayMode(PlayMode::Backward, 1.0, AtOrBefore(three()[23].time).c_str(), 0);
  std::vector<int64_t> expected = Ids(three(), 20, 23);
  for (std::size_t key : {10, 0}) {
    const std::vector<int64_t> group = Ids(three(), key, key + 9);
    expected.insert(expected.end(), group.begin(), group.end());
  }
  ASSERT_TRUE(
      WaitUntil([&] { return client.frameCount() >= expected.size(); }, player.operator->()));
  player.Release();
  EXPECT_EQ(client.sampleIds(), expected);
  const std::vector<ClientFrame> frames = client.frames();
  const std::vector<uint32_t> flags = {1, 1, 1, 3};
  for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(frames[i].info.flags, flags[i]);
  ExpectDecodable(frames);
}

struct FastCase {
  int64_t channel;
  double speed;
  bool startFromText;  // positioned by a text, else by mode 8 or 9 first
};

class FastPlayTest : public RecordingTest, public ::testing::WithParamInterface<FastCase> {
 protected:
  const std::vector<RecordedPicture>& Pictures() const {
    return GetParam().channel == 3 ? three() : five();
  }
};

TEST_P(FastPlayTest, FastForwardShowsKeyFramesAStepApart) {
  const FastCase c = GetParam();
  const std::vector<RecordedPicture>& pictures = Pictures();
  PlaybackClient client;
  Player player(store().server(), c.channel, client);
  std::vector<int64_t> expected;
  if (c.startFromText) {
    player->SetPlayMode(PlayMode::FastForward, c.speed, AtOrBefore(pictures[0].time).c_str(), 0);
    expected.push_back(pictures[0].sampleId);
    const std::vector<int64_t> rest = ExpectedFast(pictures, 0, c.speed, true);
    expected.insert(expected.end(), rest.begin(), rest.end());
  } else {
    player->SetPlayMode(PlayMode::BeginOfData, 1.0, u"", 0);
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::BeginOfData, PlayStatus::Paused}));
    player->SetPlayMode(PlayMode::FastForward, c.speed, u"", 0);
    // The first key frame, then the next one whatever the step, then a step apart.
    const std::size_t second = KeyFrames(pictures)[1];
    expected = {pictures[0].sampleId, pictures[second].sampleId};
    const std::vector<int64_t> rest = ExpectedFast(pictures, second, c.speed, true);
    expected.insert(expected.end(), rest.begin(), rest.end());
  }
  ASSERT_TRUE(
      WaitUntil([&] { return client.frameCount() >= expected.size(); }, player.operator->()));
  player.Release();
  EXPECT_EQ(client.sampleIds(), expected);
  for (const ClientFrame& frame : client.frames()) EXPECT_TRUE(frame.keyFrame());
}

TEST_P(FastPlayTest, FastBackwardShowsKeyFramesAStepApart) {
  const FastCase c = GetParam();
  const std::vector<RecordedPicture>& pictures = Pictures();
  const std::size_t last = KeyFrames(pictures).back();
  PlaybackClient client;
  Player player(store().server(), c.channel, client);
  std::vector<int64_t> expected;
  if (c.startFromText) {
    player->SetPlayMode(PlayMode::FastBackward, c.speed, AtOrBefore(pictures[last].time).c_str(),
                        0);
    expected.push_back(pictures[last].sampleId);
    const std::vector<int64_t> rest = ExpectedFast(pictures, last, c.speed, false);
    expected.insert(expected.end(), rest.begin(), rest.end());
  } else {
    player->SetPlayMode(PlayMode::EndOfData, 1.0, u"", 0);
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::EndOfData, PlayStatus::Paused}));
    player->SetPlayMode(PlayMode::FastBackward, c.speed, u"", 0);
    const std::vector<std::size_t> keys = KeyFrames(pictures);
    const std::size_t second = keys[keys.size() - 2];
    expected = {pictures[last].sampleId, pictures[second].sampleId};
    const std::vector<int64_t> rest = ExpectedFast(pictures, second, c.speed, false);
    expected.insert(expected.end(), rest.begin(), rest.end());
  }
  ASSERT_TRUE(
      WaitUntil([&] { return client.frameCount() >= expected.size(); }, player.operator->()));
  player.Release();
  EXPECT_EQ(client.sampleIds(), expected);
  const std::vector<ClientFrame> frames = client.frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].keyFrame());
    // Without a text the first picture is the one-shot answer of mode 9.
    if (c.startFromText || i > 0) {
      EXPECT_EQ(frames[i].info.flags, kFlagReverseGroupEnd) << "each a group of one";
    }
  }
}

// Channel 5 has a key frame every 40 ms; channel 3 every 400 ms, then after a gap every 280.
INSTANTIATE_TEST_SUITE_P(Speeds, FastPlayTest,
                         ::testing::Values(FastCase{5, 1.0, true}, FastCase{5, 2.5, true},
                                           FastCase{5, 4.0, false}, FastCase{5, 7.0, true},
                                           FastCase{3, 5.0, false}, FastCase{3, 16.0, true},
                                           FastCase{3, 30.0, false}, FastCase{3, 30.0, true}));

TEST_F(PlayDatabaseTest, FastForwardAfterGoingBackShowsPictures) {
  PlaybackClient client;
  Player player(store().server(), 5, client);
  player->SetPlayMode(PlayMode::FastForward, 4.0, AtOrBefore(five()[40].time).c_str(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Has(client, five()[56].sampleId); }, player.operator->()));
  // Back to the beginning through fast backward, whose pictures are reverse groups ...
  player->SetPlayMode(PlayMode::FastBackward, 4.0, u"", 0);
  ASSERT_TRUE(WaitUntil([&] { return Has(client, five()[0].sampleId); }, player.operator->()));
  client.Clear();
  // ... then fast forward again: the time of the last picture fast forward showed must not
  // hold these earlier pictures back.
  player->SetPlayMode(PlayMode::FastForward, 4.0, u"", 0);
  ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 3; }, player.operator->()));
  const std::vector<int64_t> ids = client.sampleIds();
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 3),
            (std::vector<int64_t>{five()[1].sampleId, five()[5].sampleId, five()[9].sampleId}));
}

// A failure that ends a backward batch early loses the records after it (the follow-up fetch
// already runs past the batch). What the client gets must still be reverse groups that decode:
// each from its key frame on, without a gap, ended by the group's last flag. Backward from the
// last key frame gathers newest-first groups; from a differential picture, its back-link range
// comes first.
TEST_F(PlayDatabaseTest, AReadFailingMidBatchInBackwardPlayLeavesOnlyWholeGroups) {
  struct Case {
    const char* name;
    bool fromDifferential;  // picture 23, else the channel's last key frame
    uint32_t failingRead;   // the sample read that fails
  };
  const Case cases[] = {
      {"newest-first groups, third read", false, 3},
      {"newest-first groups, ninth read", false, 9},
      {"back-link range, third read", true, 3},
      {"back-link range, sixth read", true, 6},
  };
  auto indexOf = [&](int64_t sampleId) {
    for (std::size_t i = 0; i < three().size(); ++i) {
      if (three()[i].sampleId == sampleId) return static_cast<std::ptrdiff_t>(i);
    }
    return std::ptrdiff_t{-1};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackClient client;
    Player player(store().server(), 3, client);
    ZelDBITest_FailCall("ZelDataPacket_AsBlob", c.failingRead);
    const std::u16string from = c.fromDifferential ? AtOrBefore(three()[23].time) : u"";
    player->SetPlayMode(PlayMode::Backward, 1.0, from.c_str(), 0);
    // Play goes on to the beginning of the recording, where it stays: done once pictures have
    // come and no more came for a second.
    std::size_t seen = 0;
    auto quietSince = std::chrono::steady_clock::now();
    const bool settled = WaitUntil(
        [&] {
          const std::size_t count = client.frameCount();
          const auto now = std::chrono::steady_clock::now();
          if (count != seen) {
            seen = count;
            quietSince = now;
          }
          return count > 0 && now - quietSince > std::chrono::seconds(1);
        },
        player.operator->());
    player.Release();
    ZelDBITest_FailCall("ZelDataPacket_AsBlob", 0);
    ASSERT_TRUE(settled);
    const std::vector<ClientFrame> frames = client.frames();
    std::size_t groupStart = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const int64_t id = frames[i].info.sampleId;
      if (i == groupStart) {
        EXPECT_TRUE(frames[i].keyFrame()) << "a reverse group starts at its key frame";
      } else {
        EXPECT_EQ(indexOf(id), indexOf(frames[i - 1].info.sampleId) + 1)
            << "a reverse group has no gap";
      }
      if (frames[i].info.flags == kFlagReverseGroupEnd) groupStart = i + 1;
    }
    EXPECT_EQ(groupStart, frames.size()) << "the last group is ended";
    ExpectDecodable(frames);
  }
}

}  // namespace
}  // namespace Zel::Testing
