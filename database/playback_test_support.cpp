// Test support for database playback: recorded stores, the client callback, the player and
// the client-side decoder.
#include "database/playback_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "foundation/orlib_date_time.h"
#include "frame/test_client.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_dbi.h"
#include "outside/zel_media.h"

namespace Zel::Testing {

std::vector<Media::Sample> EncodeClip(uint32_t frames, uint32_t keyInterval, uint64_t startTime) {
  return EncodeClip(frames, keyInterval, startTime, 176, 144);
}

std::vector<Media::Sample> EncodeClip(uint32_t frames, uint32_t keyInterval, uint64_t startTime,
                                      uint32_t width, uint32_t height) {
  Media::TestPattern::Options options;
  options.width = width;
  options.height = height;
  options.frameRate = 25;
  options.keyInterval = keyInterval;
  options.codecType = 9;
  options.frames = frames;
  options.startTime = startTime;
  return EncodeClip(options);
}

// The checks are EXPECT, not ASSERT, because ASSERT returns without a value and cannot be used in
// a function that returns one. After a failure the caller still gets whatever samples were
// generated.
std::vector<Media::Sample> EncodeClip(const Media::TestPattern::Options& options) {
  std::vector<Media::Sample> samples;
  const Media::Status status = Media::TestPattern::Generate(options, &samples);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(samples.size(), options.frames);
  return samples;
}

RecordedStore::RecordedStore() { EXPECT_NE(store_.server(), 0u); }

// The recorders go before the server; the files go with store_.
RecordedStore::~RecordedStore() { Close(); }

// Clearing the map matters because the destructor calls Close again after an explicit call;
// without it each recorder would be destroyed twice.
void RecordedStore::Close() {
  for (auto& [channel, recorder] : recorders_) ZelRecorder_Destroy(recorder);
  recorders_.clear();
  store_.CloseServer();
}

void RecordedStore::Record(int64_t channel, const std::vector<Media::Sample>& samples) {
  // The map yields 0 for a channel seen for the first time, which is the sign to create its
  // recorder. Later calls reuse it, and the reference lets the create call store the handle
  // directly in the map.
  uint64_t& recorder = recorders_[channel];
  if (recorder == 0) {
    ASSERT_NE(ZelRecorder_Create(server(), channel, &recorder), 0);
  }
  // Picks up the channel's latest key frame from earlier calls, so a clip may be recorded one
  // sample at a time, as RecordingTest does. With a key frame every 10 pictures, picture 12
  // recorded alone still gets the id of picture 10. The value stays 0 until the channel has a key
  // frame.
  int64_t keySampleId = 0;
  for (const RecordedPicture& earlier : recorded_) {
    if (earlier.channel == channel && earlier.keyFrame) keySampleId = earlier.sampleId;
  }
  for (const Media::Sample& sample : samples) {
    int64_t sampleId = 0;
    ASSERT_NE(ZelRecorder_Write(recorder, sample.bytes().data(),
                                static_cast<uint32_t>(sample.bytes().size()), &sampleId),
              0);
    // Updated before the entry is stored, so a key frame names itself as its own start.
    if (sample.keyFrame()) keySampleId = sampleId;
    recorded_.push_back({sampleId, channel, sample.timeStamp(), sample.keyFrame(), keySampleId});
  }
}

std::vector<RecordedPicture> RecordedStore::Channel(int64_t channel) const {
  std::vector<RecordedPicture> pictures;
  for (const RecordedPicture& picture : recorded_) {
    if (picture.channel == channel) pictures.push_back(picture);
  }
  std::sort(pictures.begin(), pictures.end(),
            [](const auto& a, const auto& b) { return a.sampleId < b.sampleId; });
  return pictures;
}

// The picture is stored and counted under the lock, but onFrame runs after the lock is released. A
// handler can therefore call frames() or frameCount() without deadlock, and one that blocks, as
// DeliveryHold does, leaves other threads free to read. It gets the local copy, which stays valid
// if frames_ grows or is cleared meanwhile.
HRESULT PlaybackClient::OnFrame(int64_t, const SampleHeader* header, const PictureInfo* picture,
                                const uint8_t* payload, uint32_t payloadLength,
                                const DeliveryInfo* info) {
  ClientFrame frame;
  frame.header = *header;
  frame.picture = *picture;
  frame.payload.assign(payload, payload + payloadLength);
  frame.info = *info;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
    count = frames_.size();
  }
  changed_.notify_all();
  if (onFrame) onFrame(frame, count);
  return S_OK;
}

HRESULT PlaybackClient::OnStatus(uint32_t status) {
  statuses_.Add(status);
  return S_OK;
}

std::vector<ClientFrame> PlaybackClient::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<int64_t> PlaybackClient::sampleIds() const {
  std::lock_guard lock(mutex_);
  std::vector<int64_t> ids;
  for (const ClientFrame& frame : frames_) ids.push_back(frame.info.sampleId);
  return ids;
}

std::size_t PlaybackClient::frameCount() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

bool PlaybackClient::WaitForFrames(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting and once more at the time-out, so pictures that came
  // earlier count and a count of 0 returns at once.
  return changed_.wait_for(lock, kPlaybackPatience, [&] { return frames_.size() >= count; });
}

void PlaybackClient::Clear() {
  {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }
  statuses_.Clear();
}

// The handler keeps a pointer to this object, so the object must outlive any delivery to the
// client. It runs `which_` with the mutex locked, so that function must not call Arm, WaitHeld or
// Release.
DeliveryHold::DeliveryHold(PlaybackClient& client) {
  client.onFrame = [this](const ClientFrame& frame, std::size_t) {
    std::unique_lock lock(mutex_);
    if (!armed_ || (which_ && !which_(frame))) return;
    // Disarming here makes one Arm hold one picture; the following ones pass until Arm is called
    // again.
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    // Waiting unlocks the mutex, which lets WaitHeld and Release run on the test's thread. On
    // time-out the delivery simply goes on.
    changed_.wait_for(lock, kPlaybackPatience, [&] { return released_; });
  };
}

// Resets the outcome of the previous hold, since held_ stays true after Release and WaitHeld would
// otherwise return at once for the old picture.
void DeliveryHold::Arm(std::function<bool(const ClientFrame&)> which) {
  std::lock_guard lock(mutex_);
  which_ = std::move(which);
  armed_ = true;
  held_ = false;
  released_ = false;
}

bool DeliveryHold::WaitHeld() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPlaybackPatience, [&] { return held_; });
}

void DeliveryHold::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    armed_ = false;
  }
  changed_.notify_all();
}

bool WaitForOrQuiet(const PlaybackClient& client, const std::function<bool()>& done,
                    IZelMediaStreamer* player, std::chrono::milliseconds quiet) {
  std::size_t seen = client.frameCount();
  auto quietSince = std::chrono::steady_clock::now();
  bool held = false;
  WaitUntil(
      [&] {
        // WaitUntil also returns true when the client has gone quiet, so `held` records which of
        // the two conditions ended the wait.
        if (done()) return held = true;
        const std::size_t now = client.frameCount();
        const auto time = std::chrono::steady_clock::now();
        // Any change in the count restarts the quiet period, including a drop after Clear.
        if (now != seen) {
          seen = now;
          quietSince = time;
        }
        return time - quietSince > quiet;
      },
      player);
  return held;
}

bool WaitForFramesOrQuiet(const PlaybackClient& client, std::size_t count,
                          IZelMediaStreamer* player, std::chrono::milliseconds quiet) {
  return WaitForOrQuiet(
      client, [&] { return client.frameCount() >= count; }, player, quiet);
}

Player::Player(uint64_t server, int64_t channel, PlaybackClient& client)
    : StreamerRef(server, channel) {
  // The callback is registered only when the base class holds a streamer; a test can check the
  // Player itself for that.
  if (*this) (*this)->SetCallback(&client);
}

// One decoder takes all the pictures, so a difference picture can build on those before it. Each
// picture gives one entry even when decoding fails, which keeps indexes equal to those of
// `frames`; the result is empty only for no input or when no decoder could be created.
std::vector<DecodedTime> DecodeInOrder(const std::vector<ClientFrame>& frames) {
  std::vector<DecodedTime> decoded;
  uint64_t decoder = 0;
  if (VideoDecoder_Create(&decoder) != 0) return decoded;
  for (const ClientFrame& frame : frames) {
    // The input is const while FrameRef is filled with plain pointers, so the decoder works on
    // copies that live until the end of this round.
    std::vector<uint8_t> payload = frame.payload;
    SampleHeader header = frame.header;
    PictureInfo picture = frame.picture;
    FrameRef ref{};
    ref.payloadLength = static_cast<uint32_t>(payload.size());
    ref.payload = payload.data();
    ref.header = &header;
    ref.picture = &picture;
    DecodedTime result;
    result.decoded = VideoDecoder_DecompressImage(decoder, &ref) == 0;
    RenderInfo info{};
    VideoDecoder_GetRenderInfo(decoder, &info);
    result.timeStamp = info.timeStamp;
    decoded.push_back(result);
  }
  VideoDecoder_Destroy(decoder);
  return decoded;
}

uint64_t OutstandingBlocks() {
  uint64_t handles = 0;
  uint64_t blocks = 0;
  ZelDBITest_Counts(&handles, &blocks);
  return blocks;
}

uint64_t AliveStoreHandles() {
  uint64_t handles = 0;
  uint64_t blocks = 0;
  ZelDBITest_Counts(&handles, &blocks);
  return handles;
}

std::u16string AtOrBefore(uint64_t time) {
  return u"UTC(Samples.Time)<=" + Orlib::SqlTimeText(Orlib::TOrlibDateTime{time});
}

std::u16string SampleIdText(int64_t sampleId) {
  const std::string text = "Samples.SampleId=" + std::to_string(sampleId);
  // Widening char by char is correct because the text is pure ASCII.
  return std::u16string(text.begin(), text.end());
}

std::vector<int64_t> Ids(const std::vector<RecordedPicture>& pictures, std::size_t first,
                         std::size_t last) {
  std::vector<int64_t> ids;
  // `last` is cut off at the end of the list: 175 to 200 of 180 pictures gives the five ids from
  // 175 to 179. A `first` beyond `last` or the end gives an empty list.
  for (std::size_t i = first; i <= last && i < pictures.size(); ++i) {
    ids.push_back(pictures[i].sampleId);
  }
  return ids;
}

// `done` is tested before the deadline, so it runs at least once, and it is called on the waiting
// thread with no lock held here.
bool WaitUntil(const std::function<bool()>& done, IZelMediaStreamer* player) {
  const auto deadline = std::chrono::steady_clock::now() + kPlaybackPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (player != nullptr) player->SetBufferLevel(0, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::unique_ptr<RecordedStore> RecordingTest::store_;
std::unique_ptr<std::vector<RecordedPicture>> RecordingTest::three_;
std::unique_ptr<std::vector<RecordedPicture>> RecordingTest::five_;

void RecordingTest::SetUpTestSuite() {
  store_ = std::make_unique<RecordedStore>();
  const std::vector<Media::Sample> a = EncodeClip(120, 10, kRecordingStart);
  const std::vector<Media::Sample> b =
      EncodeClip(60, 7, kRecordingStart + uint64_t{120} * 40 + 10000);
  // The offset of 20 ms puts each channel 5 picture halfway between two pictures of channel 3, and
  // the loop below writes the two channels alternately.
  const std::vector<Media::Sample> keys = EncodeClip(60, 1, kRecordingStart + 20);
  for (std::size_t i = 0; i < a.size(); ++i) {
    store_->Record(3, {a[i]});
    if (i < keys.size()) store_->Record(5, {keys[i]});
  }
  store_->Record(3, b);
  three_ = std::make_unique<std::vector<RecordedPicture>>(store_->Channel(3));
  five_ = std::make_unique<std::vector<RecordedPicture>>(store_->Channel(5));
}

void RecordingTest::TearDownTestSuite() {
  five_.reset();
  three_.reset();
  store_.reset();
}

std::vector<std::string> RecordingTest::Settings() const {
  return {"\"tSQlMinTransferTimeout\"=dword:00000014"};
}

void RecordingTest::SetUp() {
  // A failed ASSERT in Record only leaves Record, so an incomplete recording is caught here: 120 +
  // 60 pictures on channel 3 and 60 on channel 5.
  ASSERT_EQ(three_->size(), 180u);
  ASSERT_EQ(five_->size(), 60u);
  settings_ = std::make_unique<SettingsFile>(Settings());
  blocksBefore_ = OutstandingBlocks();
}

void RecordingTest::TearDown() {
  ZelDBITest_FailCall(nullptr, 0);
  // Compares with the count taken in SetUp, not with zero. Players local to the test body are gone
  // by now, but one kept in a derived fixture must be released before this runs.
  EXPECT_EQ(OutstandingBlocks(), blocksBefore_) << "every data block was given back";
  settings_.reset();
}

// Takes copies because it sorts both lists. The final size check finds ids that were delivered but
// not expected, which the two checks before it do not report.
void ExpectEachOnce(std::vector<int64_t> delivered, std::vector<int64_t> expected) {
  std::sort(delivered.begin(), delivered.end());
  std::sort(expected.begin(), expected.end());
  const auto duplicate = std::adjacent_find(delivered.begin(), delivered.end());
  // The message is evaluated only on failure, so `duplicate` is dereferenced only when it points
  // at an element; the same holds for missing.front() below.
  EXPECT_EQ(duplicate, delivered.end()) << "sample " << *duplicate << " delivered twice";
  std::vector<int64_t> missing;
  std::set_difference(expected.begin(), expected.end(), delivered.begin(), delivered.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " pictures never delivered, the first "
                               << missing.front() << ", the last " << missing.back();
  EXPECT_EQ(delivered.size(), expected.size());
}

// Also returns false when the script itself fails. The SQL travels in a file, so its quotes never
// meet the shell; the paths stand in single quotes and must contain none.
bool RunForeignSql(const std::filesystem::path& path, const std::string& sql) {
  if (std::system("python3 -c 'import sqlite3' >/dev/null 2>&1") != 0) return false;
  const std::filesystem::path script = TemporaryPath(".sql");
  {
    // The inner scope closes the file, which flushes it before python reads it.
    std::ofstream file(script);
    file << sql;
  }
  const std::string command =
      "python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
      "c.executescript(open(sys.argv[2]).read()); c.commit(); c.close()' '" +
      path.string() + "' '" + script.string() + "'";
  const bool done = std::system(command.c_str()) == 0;
  std::error_code ignored;
  // The error_code overload does not throw, so a failed removal leaves the result unchanged.
  std::filesystem::remove(script, ignored);
  return done;
}

// The high half of each byte comes first: 0x0A, 0xFF becomes X'0AFF', and no bytes become X''.
std::string BlobLiteral(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "X'";
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text + "'";
}

}  // namespace Zel::Testing
