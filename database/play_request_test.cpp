// Play requests as a client makes them, on a real recorded store: the picture on show shown
// again only by a refresh, one-shot requests whose fetch fails answered as ones that found
// nothing, and a locate made while an earlier one is being served kept for its own turn.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/playback_test_support.h"

namespace Zel::Testing {
namespace {

// A text the store's parser refuses: no such column.
constexpr const char16_t* kUnparsableText = u"UTC(Samples.Foo)>=3";

bool Has(const PlaybackClient& client, int64_t sampleId) {
  for (int64_t id : client.sampleIds()) {
    if (id == sampleId) return true;
  }
  return false;
}

// The streamer's locate waits for an earlier pending one only briefly, so that a test that
// holds the worker inside a callback does not wait the default second.
class PlayRequestTest : public RecordingTest {
 protected:
  std::vector<std::string> Settings() const override {
    return {"\"tSQlMinTransferTimeout\"=dword:00000014", "\"tWaitLocationCommand\"=dword:00000032"};
  }

  // Shows picture `index` of channel 3 transcoded as JPEG (the picture on show is then the one
  // the pipeline rendered last) and waits for the one-shot's end.
  void ShowTranscoded(Player& player, PlaybackClient& client, std::size_t index) {
    player->SetEncoderFlags(1);
    player->SetPlayMode(PlayMode::EndOfData, 1.0, SampleIdText(three()[index].sampleId).c_str(), 0);
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Paused}));
    ASSERT_FALSE(client.sampleIds().empty());
    ASSERT_EQ(client.sampleIds().back(), three()[index].sampleId);
  }
};

// --- Showing the picture on show again -------------------------------------------------------

TEST_F(PlayRequestTest, ASecondIdenticalRefreshShowsThePictureAgain) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  ASSERT_NO_FATAL_FAILURE(ShowTranscoded(player, client, 30));
  const std::vector<uint32_t> statuses = client.statuses();
  const int64_t onShow = three()[30].sampleId;
  for (std::size_t shown = 2; shown <= 3; ++shown) {
    SCOPED_TRACE(shown);
    player->SetPlayMode(PlayMode::Refresh, 1.0, u"", onShow);
    ASSERT_TRUE(client.WaitForFrames(shown)) << "each refresh shows the picture on show";
    EXPECT_EQ(client.sampleIds().back(), onShow);
  }
  EXPECT_EQ(client.frameCount(), 3u);
  EXPECT_EQ(client.statuses(), statuses) << "showing the picture again reports nothing";
}

// A request with a position text is served at the text, also when its locate names the
// picture on show.
TEST_F(PlayRequestTest, ARequestWithATextIsServedAtTheTextWhateverItsLocateNames) {
  struct Case {
    const char* name;
    int32_t mode;
    std::size_t expectedFirst;  // the first picture shown for the request
    std::vector<uint32_t> statusesAfter;
  };
  const Case cases[] = {
      {"forward plays from the text", PlayMode::Forward, 40, {}},
      {"refresh shows the picture at the text",
       PlayMode::Refresh,
       40,
       {PlayStatus::Refreshed, PlayStatus::Paused}},
      {"pause shows the picture at the text",
       PlayMode::Pause,
       40,
       {PlayStatus::EndOfData, PlayStatus::Paused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackClient client;
    Player player(store().server(), 3, client);
    ASSERT_NO_FATAL_FAILURE(ShowTranscoded(player, client, 30));
    client.Clear();
    player->SetPlayMode(c.mode, 1.0, AtOrBefore(three()[40].time).c_str(), three()[30].sampleId);
    if (c.mode == PlayMode::Forward) {
      ASSERT_TRUE(WaitUntil([&] { return Has(client, three()[45].sampleId); }, player.get()));
      const std::vector<int64_t> ids = client.sampleIds();
      EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 6), Ids(three(), 40, 45));
    } else {
      ASSERT_TRUE(client.WaitForStatusTail(c.statusesAfter));
      EXPECT_EQ(client.sampleIds(), Ids(three(), c.expectedFirst, c.expectedFirst));
      EXPECT_EQ(client.statuses(), c.statusesAfter);
    }
  }
}

// --- One-shot requests whose fetch fails --------------------------------------------------------

// The fetch of a one-shot request fails, by a text the store's parser refuses or by a store
// failure: the client is answered as for a request that found nothing, and the next request
// is served.
TEST_F(PlayRequestTest, AOneShotRequestWhoseFetchFailsIsAnsweredAsOneThatFoundNothing) {
  struct Case {
    const char* name;
    int32_t mode;
    std::u16string text;
    const char* failingCall;  // fails at its first call, or null
  };
  const std::vector<Case> cases = {
      {"pause at an unparsable text", PlayMode::Pause, kUnparsableText, nullptr},
      {"first picture at an unparsable text", PlayMode::BeginOfData, kUnparsableText, nullptr},
      {"last picture at an unparsable text", PlayMode::EndOfData, kUnparsableText, nullptr},
      {"refresh at an unparsable text", PlayMode::Refresh, kUnparsableText, nullptr},
      {"last picture at a text, the store failing", PlayMode::EndOfData,
       AtOrBefore(three()[57].time), "ZelDataPacket_FetchW"},
      {"first picture, the store failing", PlayMode::BeginOfData, u"", "ZelDataPacket_FetchW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackClient client;
    Player player(store().server(), 3, client);
    if (c.failingCall != nullptr) ZelDBITest_FailCall(c.failingCall, 1);
    player->SetPlayMode(c.mode, 1.0, c.text.c_str(), 0);
    const bool answered = client.WaitForStatusTail({PlayStatus::EndOfData});
    ZelDBITest_FailCall(nullptr, 0);
    ASSERT_TRUE(answered) << "the request got no answer";
    EXPECT_TRUE(client.sampleIds().empty());
    // The streamer serves the next request.
    player->SetPlayMode(PlayMode::EndOfData, 1.0, u"", 0);
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::EndOfData, PlayStatus::Paused}));
    EXPECT_EQ(client.sampleIds(), Ids(three(), 176, 176));
    EXPECT_EQ(
        client.statuses(),
        (std::vector<uint32_t>{PlayStatus::EndOfData, PlayStatus::EndOfData, PlayStatus::Paused}));
  }
}

// --- A locate that comes while an earlier one is being served --------------------------------

TEST_F(PlayRequestTest, ALocateMadeWhileAnEarlierOneIsServedIsKept) {
  PlaybackClient client;
  DeliveryHold held(client);
  Player player(store().server(), 3, client);
  ASSERT_NO_FATAL_FAILURE(ShowTranscoded(player, client, 30));
  // The refresh of the picture on show serves its locate while the picture is shown again:
  // the worker is held in that delivery while the client asks for forward play after
  // picture 100.
  held.Arm();
  player->SetPlayMode(PlayMode::Refresh, 1.0, u"", three()[30].sampleId);
  ASSERT_TRUE(held.WaitHeld());
  const std::size_t before = client.frameCount();
  player->SetPlayMode(PlayMode::Forward, 1.0, u"", three()[100].sampleId);
  held.Release();
  ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= before + 10; }, player.get()));
  const std::vector<int64_t> ids = client.sampleIds();
  EXPECT_EQ(std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(before),
                                 ids.begin() + static_cast<std::ptrdiff_t>(before) + 10),
            Ids(three(), 101, 110))
      << "forward play goes on after the picture the later request located";
}

}  // namespace
}  // namespace Zel::Testing
