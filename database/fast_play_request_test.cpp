// Fast forward and fast backward requests as a client makes them: with a locate, and at
// speeds that are no positive finite number; key frames only, and never a stall.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/playback_test_support.h"

namespace Zel::Testing {
namespace {

constexpr uint32_t kReverseGroupEnd = 3;  // DeliveryInfo.flags of a group of one

class FastPlayRequestTest : public RecordingTest {};

std::vector<std::size_t> KeyFrames(const std::vector<RecordedPicture>& pictures) {
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    if (pictures[i].keyFrame) keys.push_back(i);
  }
  return keys;
}

// A fast request that locates a picture: after the located batch the fast mode goes on with
// key frames only, each of fast backward a group of one.
TEST_F(FastPlayRequestTest, AfterALocateTheFastModesShowKeyFramesOnly) {
  struct Case {
    const char* name;
    int32_t oneShot;  // shown first: the picture on show
    int32_t mode;
    std::size_t located;  // the picture the request locates
  };
  const Case cases[] = {
      {"fast forward locating the picture on show", PlayMode::BeginOfData, PlayMode::FastForward,
       0},
      {"fast forward locating a differential picture", PlayMode::BeginOfData, PlayMode::FastForward,
       43},
      {"fast backward locating the picture on show", PlayMode::EndOfData, PlayMode::FastBackward,
       176},
      {"fast backward locating a differential picture", PlayMode::EndOfData, PlayMode::FastBackward,
       143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackClient client;
    Player player(store().server(), 3, client);
    player->SetPlayMode(c.oneShot, 1.0, u"", 0);
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Paused}));
    client.Clear();
    player->SetPlayMode(c.mode, 4.0, u"", three()[c.located].sampleId);
    WaitForFramesOrQuiet(client, 5, player.get());
    player.Release();
    const std::vector<ClientFrame> frames = client.frames();
    ASSERT_GE(frames.size(), 1u);
    for (const ClientFrame& frame : frames) {
      SCOPED_TRACE("sample " + std::to_string(frame.info.sampleId));
      EXPECT_TRUE(frame.keyFrame()) << "a differential picture in a fast mode";
      if (c.mode == PlayMode::FastBackward) {
        EXPECT_EQ(frame.info.flags, kReverseGroupEnd);
      }
    }
  }
}

// A speed that is no positive finite number plays as the smallest time step: every key frame
// after the start, in order, and the run goes on to the end of the recording.
TEST_F(FastPlayRequestTest, ASpeedThatIsNoPositiveFiniteNumberShowsEveryKeyFrame) {
  const double speeds[] = {0.0, -2.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()};
  const std::vector<std::size_t> keys = KeyFrames(three());
  for (const int32_t mode : {PlayMode::FastForward, PlayMode::FastBackward}) {
    for (const double speed : speeds) {
      SCOPED_TRACE((mode == PlayMode::FastForward ? "fast forward at " : "fast backward at ") +
                   std::to_string(speed));
      const bool forward = mode == PlayMode::FastForward;
      std::vector<int64_t> expected;
      for (std::size_t k = 1; k < keys.size(); ++k) {
        expected.push_back(three()[forward ? keys[k] : keys[keys.size() - 1 - k]].sampleId);
      }
      PlaybackClient client;
      Player player(store().server(), 3, client);
      player->SetPlayMode(forward ? PlayMode::BeginOfData : PlayMode::EndOfData, 1.0, u"", 0);
      ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Paused}));
      client.Clear();
      player->SetPlayMode(mode, speed, u"", 0);
      WaitForFramesOrQuiet(client, expected.size(), player.get());
      player.Release();
      EXPECT_EQ(client.sampleIds(), expected);
    }
  }
}

// Fast forward at speed 0 and then, in the same mode, at speed 2: the new speed is applied and
// the run goes on to the last key frame.
TEST_F(FastPlayRequestTest, ANewSpeedInTheSameFastModeIsApplied) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  player->SetPlayMode(PlayMode::BeginOfData, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Paused}));
  player->SetPlayMode(PlayMode::FastForward, 0.0, u"", 0);
  ASSERT_TRUE(client.WaitForFrames(2));
  player->SetPlayMode(PlayMode::FastForward, 2.0, u"", 0);
  const int64_t last = three()[KeyFrames(three()).back()].sampleId;
  EXPECT_TRUE(WaitForOrQuiet(
      client,
      [&] {
        const std::vector<int64_t> ids = client.sampleIds();
        return !ids.empty() && ids.back() == last;
      },
      player.get()))
      << client.frameCount() << " pictures, the last key frame never";
  for (const ClientFrame& frame : client.frames()) EXPECT_TRUE(frame.keyFrame());
}

}  // namespace
}  // namespace Zel::Testing
