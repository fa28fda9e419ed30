// Database playback of a recording whose groups of pictures are longer than one positioning
// fetch brings (a key frame every 1,000 pictures, as cameras with long-GOP settings record):
// backward play and a positioning inside a group, passed through and transcoded.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/playback_test_support.h"

namespace Zel::Testing {
namespace {

constexpr uint32_t kPictures = 3000;
constexpr uint32_t kGroup = 1000;

// 3,000 small pictures, a key frame every 1,000, recorded once for the suite.
class LongGopTest : public SmallClipTest<kPictures, kGroup> {
 protected:
  void SetUp() override {
    SmallClipTest::SetUp();
    ASSERT_TRUE(pictures()[std::size_t{2} * kGroup].keyFrame);
  }
};

struct Way {
  const char* name;
  bool transcoded;  // JPEG, else passed through
};
const Way kWays[] = {{"passed through", false}, {"transcoded", true}};

// Backward from the last picture: the back-link range from the last key frame is read to its
// end, however many fetches it takes, and every picture is delivered once.
TEST_F(LongGopTest, BackwardFromTheLastPictureDeliversEveryPictureOnce) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    PlaybackClient client;
    Player player(server(), kChannel, client);
    if (way.transcoded) player->SetEncoderFlags(1);
    player->SetPlayMode(PlayMode::Backward, 1.0, AtOrBefore(pictures().back().time).c_str(), 0);
    WaitForFramesOrQuiet(client, kPictures, player.get());
    player.Release();
    ExpectEachOnce(client.sampleIds(), Ids(pictures(), 0, kPictures - 1));
    if (!way.transcoded) {
      // Passed through, each group comes in decode order from its key frame.
      const std::vector<int64_t> ids = client.sampleIds();
      if (ids.size() >= kGroup) {
        EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + kGroup),
                  Ids(pictures(), std::size_t{2} * kGroup, kPictures - 1));
      }
    }
  }
}

// A positioning on a picture 900 pictures after its key frame ends at that picture.
TEST_F(LongGopTest, APositioningInsideALongGroupEndsAtThePositionedPicture) {
  const std::size_t target = 2 * kGroup + 900;
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    PlaybackClient client;
    Player player(server(), kChannel, client);
    if (way.transcoded) player->SetEncoderFlags(1);
    player->SetPlayMode(PlayMode::EndOfData, 1.0, SampleIdText(pictures()[target].sampleId).c_str(),
                        0);
    // The one-shot's answer: the range read to its end brings either end's code, then the
    // pause.
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Paused}));
    const std::vector<uint32_t> statuses = client.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(statuses[0] == PlayStatus::BeginOfData || statuses[0] == PlayStatus::EndOfData);
    const std::vector<int64_t> ids = client.sampleIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), pictures()[target].sampleId) << "ends at the positioned picture";
    if (way.transcoded) {
      EXPECT_EQ(ids, Ids(pictures(), target, target)) << "the picture alone, decoded from its key";
    } else {
      EXPECT_EQ(ids, Ids(pictures(), std::size_t{2} * kGroup, target))
          << "its key frame and the pictures up to it";
    }
  }
}

// Transcoded backward play from 500 pictures into a group (more than a positioning fetch
// brings): once the start group is handed on, the groups before it are delivered.
TEST_F(LongGopTest, TranscodedBackwardFromInsideALongGroupGoesOnWithTheGroupsBefore) {
  PlaybackClient client;
  Player player(server(), kChannel, client);
  player->SetEncoderFlags(1);
  player->SetPlayMode(PlayMode::Backward, 1.0, AtOrBefore(pictures()[kGroup + 500].time).c_str(),
                      0);
  const std::vector<int64_t> before = Ids(pictures(), 0, kGroup - 1);
  WaitForOrQuiet(
      client,
      [&] {
        const std::vector<int64_t> ids = client.sampleIds();
        return std::find(ids.begin(), ids.end(), before.front()) != ids.end() &&
               client.frameCount() >= kGroup;
      },
      player.get());
  player.Release();
  std::vector<int64_t> ids = client.sampleIds();
  ASSERT_FALSE(ids.empty()) << "the transcoding client got no picture at all";
  std::vector<int64_t> ofGroupBefore;
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(ofGroupBefore),
               [&](int64_t id) { return id <= before.back(); });
  ExpectEachOnce(ofGroupBefore, before);
}

}  // namespace
}  // namespace Zel::Testing
