// The one-shot modes of database playback (first, last, named picture, refresh) with their
// status codes, locates, and a positioning that lands on a differential picture.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/deliver_records.h"
#include "database/playback_test_support.h"
#include "frame/test_counted_object.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace Zel::Testing {
namespace {

class OneShotTest : public RecordingTest {};

std::u16string NamedSample(int64_t sampleId) {
  const std::string text = "Samples.SampleId=" + std::to_string(sampleId);
  return std::u16string(text.begin(), text.end());
}

TEST_F(OneShotTest, EachModeShowsItsPicturesThenReportsAndPauses) {
  struct Case {
    const char* name;
    int64_t channel;
    int32_t mode;
    std::u16string text;
    std::vector<int64_t> pictures;
    std::vector<uint32_t> statuses;
  };
  const std::vector<Case> cases = {
      {"first key frame",
       3,
       PlayMode::BeginOfData,
       u"",
       Ids(three(), 0, 0),
       {PlayStatus::BeginOfData, PlayStatus::Paused}},
      {"last key frame",
       3,
       PlayMode::EndOfData,
       u"",
       Ids(three(), 176, 176),
       {PlayStatus::EndOfData, PlayStatus::Paused}},
      {"named key frame",
       3,
       PlayMode::EndOfData,
       NamedSample(three()[127].sampleId),
       Ids(three(), 127, 127),
       {PlayStatus::EndOfData, PlayStatus::Paused}},
      // A differential picture comes with its key frame and the pictures between; that batch
      // is fetched from its first match, hence the code of the beginning.
      {"named differential picture",
       3,
       PlayMode::EndOfData,
       NamedSample(three()[23].sampleId),
       Ids(three(), 20, 23),
       {PlayStatus::BeginOfData, PlayStatus::Paused}},
      {"first mode with a text: the text wins",
       3,
       PlayMode::BeginOfData,
       NamedSample(three()[35].sampleId),
       Ids(three(), 30, 35),
       {PlayStatus::BeginOfData, PlayStatus::Paused}},
      {"pause with a text",
       3,
       PlayMode::Pause,
       AtOrBefore(three()[57].time),
       Ids(three(), 50, 57),
       {PlayStatus::BeginOfData, PlayStatus::Paused}},
      {"refresh without a picture on show",
       3,
       PlayMode::Refresh,
       u"",
       Ids(three(), 176, 176),
       {PlayStatus::Refreshed, PlayStatus::Paused}},
      {"key frames only",
       5,
       PlayMode::EndOfData,
       u"",
       Ids(five(), 59, 59),
       {PlayStatus::EndOfData, PlayStatus::Paused}},
      {"a sample that does not exist",
       3,
       PlayMode::EndOfData,
       u"Samples.SampleId=99999999",
       {},
       {PlayStatus::EndOfData}},
      {"an empty channel", 7, PlayMode::BeginOfData, u"", {}, {PlayStatus::EndOfData}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackClient client;
    Player player(store().server(), c.channel, client);
    player->SetPlayMode(c.mode, 1.0, c.text.c_str(), 0);
    ASSERT_TRUE(client.WaitForStatusTail(c.statuses));
    // The batch is handed on before the status is sent.
    EXPECT_EQ(client.sampleIds(), c.pictures);
    EXPECT_EQ(client.statuses(), c.statuses);
    // The status is sent before the loop returns to pause mode.
    EXPECT_TRUE(
        WaitUntil([&] { return player.inside().playControl.playMode.load() == PlayMode::Pause; }));
    for (const ClientFrame& frame : client.frames()) {
      const bool endOfData = c.statuses[0] != PlayStatus::BeginOfData;
      EXPECT_EQ(frame.info.flags, endOfData ? kFlagEndOfData : 0u);
    }
  }
}

TEST_F(OneShotTest, PlayGoesOnAfterTheOneShotPicture) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  player->SetPlayMode(PlayMode::BeginOfData, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::BeginOfData, PlayStatus::Paused}));
  // Forward from the picture on show, without a fetch of its own for the locate: it names the
  // picture handed on last.
  player->SetPlayMode(PlayMode::Forward, 1.0, u"", three()[0].sampleId);
  ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 40; }, player.operator->()));
  const std::vector<int64_t> ids = client.sampleIds();
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 40), Ids(three(), 0, 39));
  EXPECT_EQ(player.inside().playControl.locateSampleId.load(), 0) << "the locate was served";
}

TEST_F(OneShotTest, ALocateMovesPlayToAfterTheLocatedPicture) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  player->SetPlayMode(PlayMode::BeginOfData, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::BeginOfData, PlayStatus::Paused}));
  client.Clear();
  // The located batch itself is not shown: playing goes on after it.
  player->SetPlayMode(PlayMode::Forward, 1.0, u"", three()[64].sampleId);
  ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 20; }, player.operator->()));
  const std::vector<int64_t> ids = client.sampleIds();
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 20), Ids(three(), 65, 84));
  EXPECT_EQ(player.inside().playControl.locateSampleId.load(), 0);
  EXPECT_EQ(WaitForSingleObject(player.inside().playControl.locateDoneEvent.get(), 0),
            WAIT_OBJECT_0);
}

TEST_F(OneShotTest, ALocateOfAMissingSampleLeavesPlayWhereItWas) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  player->SetPlayMode(PlayMode::BeginOfData, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::BeginOfData, PlayStatus::Paused}));
  client.Clear();
  player->SetPlayMode(PlayMode::Forward, 1.0, u"", 99999999);
  ASSERT_TRUE(WaitUntil([&] { return client.frameCount() >= 10; }, player.operator->()));
  const std::vector<int64_t> ids = client.sampleIds();
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 10), Ids(three(), 1, 10));
}

TEST_F(OneShotTest, ABatchFetchedForTheModeBeforeIsNotTheAnswerToANewOne) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  player->SetPlayMode(PlayMode::Forward, 1.0, AtOrBefore(three()[170].time).c_str(), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<int64_t> ids = client.sampleIds();
        return !ids.empty() && ids.back() == three().back().sampleId;
      },
      player.operator->()));
  // A client thread that has stored its new mode and not yet signalled it, while forward
  // play keeps asking at the end of the recording: the batches that arrive meanwhile were
  // fetched for forward play.
  player.inside().playControl.playMode.store(PlayMode::EndOfData);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t shownBefore = client.frameCount();
  SetEvent(player.inside().playControl.wakeEvent.get());
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::EndOfData, PlayStatus::Paused}));
  const std::vector<int64_t> ids = client.sampleIds();
  EXPECT_EQ(std::vector<int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(shownBefore), ids.end()),
            Ids(three(), 176, 176))
      << "the last key frame is fetched and shown for the new mode";
}

// The luma plane of a delivered picture, decoded and rendered at 176 x 144.
std::vector<uint8_t> RenderedLuma(const ClientFrame& frame) {
  constexpr uint32_t kWidth = 176;
  constexpr uint32_t kHeight = 144;
  constexpr uint32_t kPitch = 192;
  std::vector<uint8_t> buffer(kPitch * kHeight * 3 / 2);
  uint64_t decoder = 0;
  EXPECT_EQ(VideoDecoder_Create(&decoder), 0);
  uint8_t* const planes[3] = {buffer.data(), buffer.data() + static_cast<size_t>(kPitch) * kHeight,
                              buffer.data() + static_cast<size_t>(kPitch) * kHeight};
  const uint32_t pitches[3] = {kPitch, kPitch, kPitch};
  VideoDecoder_AssignBuffer(decoder, planes, pitches, kHeight);
  VideoDecoder_SetOutputSize(decoder, kWidth, kHeight);
  std::vector<uint8_t> payload = frame.payload;
  SampleHeader header = frame.header;
  PictureInfo picture = frame.picture;
  const FrameRef ref{static_cast<uint32_t>(payload.size()), 0, payload.data(), &header, &picture};
  EXPECT_EQ(VideoDecoder_DecompressImage(decoder, &ref), 0);
  int32_t width = 0;
  int32_t height = 0;
  EXPECT_EQ(VideoDecoder_RenderImage(decoder, &ref, &width, &height), 0);
  VideoDecoder_Destroy(decoder);
  std::vector<uint8_t> luma;
  for (uint32_t y = 0; y < kHeight; ++y) {
    luma.insert(luma.end(), buffer.begin() + static_cast<std::ptrdiff_t>(y) * kPitch,
                buffer.begin() + static_cast<std::ptrdiff_t>(y) * kPitch + kWidth);
  }
  return luma;
}

// Mean difference, below the colour bars, between a luma plane and picture `index` of the
// pattern (where the moving box and the counter differ from picture to picture).
double DistanceToPattern(const std::vector<uint8_t>& luma, uint32_t index) {
  const Media::PlanarPicture drawn = Media::TestPattern::Draw(index, 176, 144, false);
  const uint32_t first = Media::TestPattern::BarsHeight(144);
  double sum = 0;
  for (uint32_t i = first * 176; i < 176 * 144; ++i) sum += std::abs(luma[i] - drawn.y[i]);
  return sum / ((144 - first) * 176);
}

TEST_F(OneShotTest, TranscodedDifferentialPictureAndRefreshOfThePictureOnShow) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  player->SetEncoderFlags(1);  // JPEG: every picture takes the transcoding way
  player->SetPlayMode(PlayMode::EndOfData, 1.0, NamedSample(three()[23].sampleId).c_str(), 0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::BeginOfData, PlayStatus::Paused}));
  // The key frame and the pictures before the target are decoded, not shown.
  ASSERT_EQ(client.sampleIds(), Ids(three(), 23, 23));
  const ClientFrame shown = client.frames()[0];
  EXPECT_EQ(shown.header.codecType, 6);
  const std::vector<uint8_t> luma = RenderedLuma(shown);
  const double distance = DistanceToPattern(luma, 23);
  EXPECT_LT(distance, 6.0);
  EXPECT_LT(distance, DistanceToPattern(luma, 20));
  EXPECT_LT(distance, DistanceToPattern(luma, 22));

  // Refresh naming the picture on show: shown again, no fetch, no status.
  player->SetPlayMode(PlayMode::Refresh, 1.0, u"", three()[23].sampleId);
  ASSERT_TRUE(client.WaitForFrames(2));
  player->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Paused, PlayStatus::Paused}));
  EXPECT_EQ(client.statuses(), (std::vector<uint32_t>{PlayStatus::BeginOfData, PlayStatus::Paused,
                                                      PlayStatus::Paused}))
      << "the refresh itself reports nothing";
  const std::vector<ClientFrame> frames = client.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].info.sampleId, three()[23].sampleId);
  EXPECT_TRUE(frames[1].keyFrame()) << "asked for as a key frame";
  EXPECT_LT(DistanceToPattern(RenderedLuma(frames[1]), 23), 6.0);
}

TEST_F(OneShotTest, RefreshOfAnotherPictureRepositions) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  player->SetEncoderFlags(1);
  player->SetPlayMode(PlayMode::EndOfData, 1.0, NamedSample(three()[30].sampleId).c_str(), 0);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::EndOfData, PlayStatus::Paused}));
  player->SetPlayMode(PlayMode::Refresh, 1.0, u"", three()[31].sampleId);
  ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Refreshed, PlayStatus::Paused}));
  EXPECT_EQ(client.sampleIds(),
            (std::vector<int64_t>{three()[30].sampleId, three()[176].sampleId}));
}

// The time stamps of the pictures the decoder gives out, in order.
class DecodedTimes final
    : public CountedObject<IZelDecompressorCallback, IID_IZelDecompressorCallback> {
 public:
  HRESULT OnDecodedPicture(const ZelDecodedPicture* picture) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(picture->timeStamp);
    return S_OK;
  }
  // The indexes in `pictures` of what was decoded since the last call.
  std::vector<std::size_t> Take(const std::vector<RecordedPicture>& pictures) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::size_t> indexes;
    for (const uint64_t time : times_) {
      for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (pictures[i].time == time) indexes.push_back(i);
      }
    }
    times_.clear();
    return indexes;
  }

 private:
  std::mutex mutex_;
  std::vector<uint64_t> times_;
};

std::vector<std::size_t> Span(std::size_t first, std::size_t last) {
  std::vector<std::size_t> indexes;
  for (std::size_t i = first; i <= last; ++i) indexes.push_back(i);
  return indexes;
}

TEST_F(OneShotTest, APictureLaterInTheGroupOnShowIsDecodedOnFromIt) {
  PlaybackClient client;
  Player player(store().server(), 3, client);
  player->SetEncoderFlags(1);
  DecodedTimes decoded;
  player->RegisterDecompressorCallback(1, &decoded);
  // Key frames at 50, 60, 70: the groups of ten pictures of clip A.
  struct Case {
    const char* name;
    std::u16string text;
    std::size_t target;
    std::vector<std::size_t> decodes;
  };
  const std::vector<Case> cases = {
      {"the first: from its key frame", AtOrBefore(three()[52].time), 52, Span(50, 52)},
      {"later in the same group: on from the picture on show", AtOrBefore(three()[55].time), 55,
       Span(53, 55)},
      {"the next picture by its id", SampleIdText(three()[56].sampleId), 56, Span(56, 56)},
      {"earlier in the group: from the key frame again", AtOrBefore(three()[54].time), 54,
       Span(50, 54)},
      {"the same picture again: from the key frame", AtOrBefore(three()[54].time), 54,
       Span(50, 54)},
      {"the next group", AtOrBefore(three()[63].time), 63, Span(60, 63)},
      {"a key frame", SampleIdText(three()[70].sampleId), 70, Span(70, 70)},
      {"after that key frame", AtOrBefore(three()[72].time), 72, Span(71, 72)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.Clear();
    decoded.Take(three());
    player->SetPlayMode(PlayMode::Pause, 1.0, c.text.c_str(), 0);
    ASSERT_TRUE(client.WaitForFrames(1));
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<uint32_t> statuses = client.statuses();
      return !statuses.empty() && statuses.back() == PlayStatus::Paused;
    }));
    ASSERT_EQ(client.sampleIds(), Ids(three(), c.target, c.target));
    EXPECT_EQ(decoded.Take(three()), c.decodes);
    // The picture itself is the one a decoding from the key frame gives.
    EXPECT_LT(DistanceToPattern(RenderedLuma(client.frames()[0]), c.target), 6.0);
  }

  // Whatever else reaches the decoder in between, or a new output size, has the next picture
  // decoded from its key frame.
  struct Between {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Between> betweens = {
      {"forward play",
       [&] {
         player->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
         ASSERT_TRUE(client.WaitForFrames(3));
         // The one-shot's own "paused" came before these pictures: cleared, so that the one
         // awaited is the pause of the play, after which no picture of it comes.
         client.Clear();
         player->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
         ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Paused}));
       }},
      {"a new output size", [&] { player->SetOutputSize(88, 72); }},
  };
  for (const Between& between : betweens) {
    SCOPED_TRACE(between.name);
    client.Clear();
    player->SetPlayMode(PlayMode::Pause, 1.0, AtOrBefore(three()[52].time).c_str(), 0);
    ASSERT_TRUE(WaitUntil([&] { return client.sampleIds().size() == 1; }));
    client.Clear();
    between.run();
    client.Clear();
    decoded.Take(three());
    player->SetPlayMode(PlayMode::Pause, 1.0, AtOrBefore(three()[58].time).c_str(), 0);
    ASSERT_TRUE(WaitUntil([&] { return client.sampleIds() == Ids(three(), 58, 58); }));
    EXPECT_EQ(decoded.Take(three()), Span(50, 58));
  }
  EXPECT_LT(client.frames()[0].picture.width, 176u) << "the new size is taken at the key frame";
  player->DeregisterDecompressorCallback(&decoded);
}

}  // namespace
}  // namespace Zel::Testing
