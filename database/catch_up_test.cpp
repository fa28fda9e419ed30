// Transcoded catch-ups through the real parts (an SQLite store of generated H.264 clips whose
// pictures carry their number, the media library's decoder): a one-shot's picture reached on
// frame threads is exactly the named picture, forward play goes on from it, backward play shows
// every picture of its groups once, a new request or a stop in the middle of a catch-up blocks
// nothing and leaks nothing, and a damaged sample on the way is dropped as on one thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/playback_test_support.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace Zel::Testing {
namespace {

constexpr uint16_t kWidth = 160;
constexpr uint16_t kHeight = 96;
constexpr uint32_t kGroup = 40;
constexpr int64_t kPlain = 1;    // 120 pictures, a key frame every 40
constexpr int64_t kDamaged = 2;  // the same, picture 25 cut short
constexpr int64_t kLong = 3;     // 600 pictures from one key frame
constexpr std::size_t kCut = 25;

std::vector<Media::Sample> NumberedClip(uint32_t frames, uint32_t keyInterval) {
  Media::TestPattern::Options options;
  options.width = kWidth;
  options.height = kHeight;
  options.keyInterval = keyInterval;
  options.codecType = kCodecH264;
  options.frames = frames;
  options.startTime = kRecordingStart;
  options.texture = true;
  options.numberBlocks = true;
  return EncodeClip(options);
}

// The picture number a delivered JPEG picture shows, decoded as a viewer would.
std::optional<uint32_t> NumberOf(const ClientFrame& frame) {
  const uint32_t width = frame.picture.width;
  const uint32_t height = frame.picture.height;
  if (frame.header.codecType != kCodecJpeg || width == 0 || height == 0) return std::nullopt;
  const uint32_t pitch = (width + 31) & ~31U;
  const uint32_t lines = (height + 1) & ~1U;
  std::vector<uint8_t> buffer(std::size_t{pitch} * lines * 3 / 2);
  uint64_t decoder = 0;
  if (VideoDecoder_Create(&decoder) != 0) return std::nullopt;
  uint8_t* const planes[3] = {buffer.data(), buffer.data() + std::size_t{pitch} * lines,
                              buffer.data() + std::size_t{pitch} * lines};
  const uint32_t pitches[3] = {pitch, pitch, pitch};
  SampleHeader header = frame.header;
  PictureInfo picture = frame.picture;
  const FrameRef ref{static_cast<uint32_t>(frame.payload.size()), 0, frame.payload.data(), &header,
                     &picture};
  int32_t drawnWidth = 0;
  int32_t drawnHeight = 0;
  const bool drawn = VideoDecoder_AssignBuffer(decoder, planes, pitches, lines) == 0 &&
                     VideoDecoder_SetOutputSize(decoder, width, height) == 0 &&
                     VideoDecoder_DecompressImage(decoder, &ref) == 0 &&
                     VideoDecoder_RenderImage(decoder, &ref, &drawnWidth, &drawnHeight) == 0;
  VideoDecoder_Destroy(decoder);
  if (!drawn) return std::nullopt;
  return Media::TestPattern::ReadNumberBlocks(buffer.data(), width, height, pitch);
}

class CatchUpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = std::make_unique<RecordedStore>();
    std::vector<Media::Sample> clip = NumberedClip(3 * kGroup, kGroup);
    store_->Record(kPlain, clip);
    const Media::Sample& whole = clip[kCut];
    const auto payload = whole.payload();
    Media::SampleDescription description;
    description.codecType = whole.codecType();
    description.timeStamp = whole.timeStamp();
    description.width = whole.picture().width;
    description.height = whole.picture().height;
    description.keyFrame = whole.keyFrame();
    clip[kCut] = Media::Sample::Build(description, payload.first(payload.size() / 4));
    store_->Record(kDamaged, clip);
    store_->Record(kLong, NumberedClip(600, 600));
  }
  static void TearDownTestSuite() { store_.reset(); }
  void SetUp() override {
    settings_ = std::make_unique<SettingsFile>(
        std::vector<std::string>{"\"tSQlMinTransferTimeout\"=dword:00000014"});
    blocksBefore_ = OutstandingBlocks();
    handlesBefore_ = AliveStoreHandles();
  }
  void TearDown() override {
    EXPECT_EQ(OutstandingBlocks(), blocksBefore_) << "every data block was given back";
    EXPECT_EQ(AliveStoreHandles(), handlesBefore_) << "every store handle was given back";
    settings_.reset();
  }

  static int64_t IdOf(int64_t channel, std::size_t index) {
    return store_->Channel(channel)[index].sampleId;
  }
  static uint64_t server() { return store_->server(); }

  // A locate (a pause on a named picture), answered with its pause; the client keeps only what
  // it brought.
  static void Locate(PlaybackClient& client, Player& player, int64_t channel, std::size_t index) {
    client.Clear();
    player->SetPlayMode(PlayMode::Pause, 1.0, SampleIdText(IdOf(channel, index)).c_str(), 0);
    ASSERT_TRUE(client.WaitForStatusTail({PlayStatus::Paused}));
  }

  // The numbers the client's pictures show, in the order they came.
  static std::vector<std::optional<uint32_t>> Numbers(const PlaybackClient& client) {
    std::vector<std::optional<uint32_t>> numbers;
    for (const ClientFrame& frame : client.frames()) numbers.push_back(NumberOf(frame));
    return numbers;
  }

 private:
  inline static std::unique_ptr<RecordedStore> store_;
  std::unique_ptr<SettingsFile> settings_;
  uint64_t blocksBefore_ = 0;
  uint64_t handlesBefore_ = 0;
};

TEST_F(CatchUpTest, ALocateShowsExactlyTheNamedPicture) {
  for (std::size_t target : {std::size_t{39}, std::size_t{79}, std::size_t{43}, std::size_t{80}}) {
    SCOPED_TRACE("picture " + std::to_string(target));
    PlaybackClient client;
    Player player(server(), kPlain, client);
    player->SetEncoderFlags(1);
    Locate(client, player, kPlain, target);
    ASSERT_EQ(client.sampleIds(), std::vector<int64_t>{IdOf(kPlain, target)});
    EXPECT_EQ(Numbers(client).front(), std::optional<uint32_t>(target));
  }
}

TEST_F(CatchUpTest, ForwardPlayAfterALocateGoesOnFromThePictureShown) {
  PlaybackClient client;
  Player player(server(), kPlain, client);
  player->SetEncoderFlags(1);
  Locate(client, player, kPlain, 70);
  player->SetPlayMode(PlayMode::Forward, 1.0, u"", 0);
  ASSERT_TRUE(WaitForFramesOrQuiet(client, std::size_t{3} * kGroup - 70, player.get()));
  player.Release();
  const std::vector<std::optional<uint32_t>> numbers = Numbers(client);
  ASSERT_EQ(numbers.size(), std::size_t{3} * kGroup - 70);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(numbers[i], std::optional<uint32_t>(70 + i)) << "picture " << i << " delivered";
  }
}

TEST_F(CatchUpTest, BackwardPlayShowsEveryPictureOfItsGroupsOnce) {
  PlaybackClient client;
  Player player(server(), kPlain, client);
  player->SetEncoderFlags(1);
  player->SetPlayMode(PlayMode::Backward, 1.0, SampleIdText(IdOf(kPlain, 3 * kGroup - 1)).c_str(),
                      0);
  ASSERT_TRUE(WaitForFramesOrQuiet(client, std::size_t{3} * kGroup, player.get()));
  player.Release();
  // Each group in decoding order, from its key frame, the newest group first.
  std::vector<uint32_t> expected;
  for (uint32_t group = 3; group-- > 0;) {
    for (uint32_t i = 0; i < kGroup; ++i) expected.push_back(group * kGroup + i);
  }
  const std::vector<std::optional<uint32_t>> numbers = Numbers(client);
  const std::vector<int64_t> ids = client.sampleIds();
  ASSERT_EQ(numbers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ids[i], IdOf(kPlain, expected[i])) << "delivery " << i;
    EXPECT_EQ(numbers[i], std::optional<uint32_t>(expected[i])) << "delivery " << i;
  }
}

TEST_F(CatchUpTest, BackwardPlayEncodesEachPictureAsForwardPlayDoes) {
  // Backward play's JPEG pictures are encoded off the worker, by an encoder of the run's own:
  // with the playback's bit rate too, each is the bytes forward play hands on for it.
  for (const uint32_t bitrate : {0U, 300U}) {
    SCOPED_TRACE("bit rate " + std::to_string(bitrate));
    auto payloads = [&](int32_t mode, std::size_t from) {
      PlaybackClient client;
      Player player(server(), kPlain, client);
      player->SetEncoderFlags(1);
      if (bitrate != 0) player->SetTargetBitrate(bitrate);
      player->SetPlayMode(mode, 1.0, SampleIdText(IdOf(kPlain, from)).c_str(), 0);
      EXPECT_TRUE(WaitForFramesOrQuiet(client, kGroup, player.get()));
      player.Release();
      std::map<int64_t, std::vector<uint8_t>> bySample;
      for (const ClientFrame& frame : client.frames()) {
        if (bySample.size() < kGroup) bySample.emplace(frame.info.sampleId, frame.payload);
      }
      return bySample;
    };
    const auto forward = payloads(PlayMode::Forward, kGroup);
    const auto backward = payloads(PlayMode::Backward, 2 * kGroup - 1);
    ASSERT_EQ(backward.size(), std::size_t{kGroup});
    for (uint32_t i = 0; i < kGroup; ++i) {
      const int64_t id = IdOf(kPlain, kGroup + i);
      ASSERT_EQ(forward.count(id), 1U) << "picture " << kGroup + i;
      ASSERT_EQ(backward.count(id), 1U) << "picture " << kGroup + i;
      EXPECT_TRUE(backward.at(id) == forward.at(id)) << "picture " << kGroup + i << " differs";
    }
  }
}

TEST_F(CatchUpTest, ANewRequestOrAStopInTheMiddleOfACatchUpBlocksNothing) {
  PlaybackClient client;
  {
    Player player(server(), kLong, client);
    player->SetEncoderFlags(1);
    // A new locate before the first one's picture is out, then another one.
    player->SetPlayMode(PlayMode::Pause, 1.0, SampleIdText(IdOf(kLong, 599)).c_str(), 0);
    player->SetPlayMode(PlayMode::Pause, 1.0, SampleIdText(IdOf(kLong, 300)).c_str(), 0);
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<int64_t> ids = client.sampleIds();
      return !ids.empty() && ids.back() == IdOf(kLong, 300);
    }));
    const std::vector<std::optional<uint32_t>> numbers = Numbers(client);
    EXPECT_EQ(numbers.back(), std::optional<uint32_t>(300));
    // A stop while the next catch-up runs.
    player->SetPlayMode(PlayMode::Pause, 1.0, SampleIdText(IdOf(kLong, 598)).c_str(), 0);
  }
  // And backward play stopped in the middle of its first group.
  {
    Player player(server(), kLong, client);
    player->SetEncoderFlags(1);
    player->SetPlayMode(PlayMode::Backward, 1.0, SampleIdText(IdOf(kLong, 599)).c_str(), 0);
    ASSERT_TRUE(WaitUntil([&] { return client.frameCount() > 2; }));
  }
}

TEST_F(CatchUpTest, ADamagedSampleOnTheWayIsDroppedWithThePicturesThatNeedIt) {
  {
    // Its group's later pictures cannot be decoded: the locate shows nothing, and says so.
    PlaybackClient client;
    Player player(server(), kDamaged, client);
    player->SetEncoderFlags(1);
    Locate(client, player, kDamaged, kGroup - 1);
    EXPECT_TRUE(client.sampleIds().empty());
    // A picture before the damage is shown.
    Locate(client, player, kDamaged, kCut - 1);
    ASSERT_EQ(client.sampleIds(), std::vector<int64_t>{IdOf(kDamaged, kCut - 1)});
    EXPECT_EQ(Numbers(client).front(), std::optional<uint32_t>(kCut - 1));
  }
  PlaybackClient client;
  Player player(server(), kDamaged, client);
  player->SetEncoderFlags(1);
  player->SetPlayMode(PlayMode::Backward, 1.0, SampleIdText(IdOf(kDamaged, 2 * kGroup - 1)).c_str(),
                      0);
  ASSERT_TRUE(WaitForFramesOrQuiet(client, kGroup + kCut, player.get()));
  ASSERT_TRUE(WaitForFramesOrQuiet(client, kGroup + kCut + 1, player.get(),
                                   std::chrono::milliseconds(300)) == false);
  player.Release();
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < kGroup; ++i) expected.push_back(kGroup + i);
  for (uint32_t i = 0; i < kCut; ++i) expected.push_back(i);
  const std::vector<std::optional<uint32_t>> numbers = Numbers(client);
  ASSERT_EQ(numbers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(numbers[i], std::optional<uint32_t>(expected[i])) << "delivery " << i;
  }
}

}  // namespace
}  // namespace Zel::Testing
