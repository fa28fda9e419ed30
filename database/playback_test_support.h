// Test support for database playback: stores recorded from encoded test-pattern clips, a
// client callback that keeps every picture and status it gets, a player made by the
// component's factory, and a decoder for what the client received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/test_client.h"
#include "frame/test_counted_object.h"
#include "frame/test_streamer_ref.h"
#include "frame/zel_media_streamer.h"
#include "frame/zel_media_streamer_api.h"
#include "media/tools/sample.h"
#include "media/tools/test_pattern.h"

namespace Zel::Testing {

// The longest any wait of these tests lasts before it fails: that of all the component's tests.
inline constexpr std::chrono::seconds kPlaybackPatience = kPatience;

// 2023-11-14 22:13:20 UTC in store time (milliseconds since 1601).
inline constexpr uint64_t kRecordingStart = Media::kMillisecondsFrom1601To1970 + 1'700'000'000'000;

// A clip of the test pattern: H.264 at 176 x 144, 25 pictures per second (40 ms apart), a key
// frame every `keyInterval` pictures, the first at `startTime`.
std::vector<Media::Sample> EncodeClip(uint32_t frames, uint32_t keyInterval, uint64_t startTime);
// As EncodeClip, at `width` x `height` (small pictures for long recordings).
std::vector<Media::Sample> EncodeClip(uint32_t frames, uint32_t keyInterval, uint64_t startTime,
                                      uint32_t width, uint32_t height);
// The clip the options describe (any codec, texture, number blocks).
std::vector<Media::Sample> EncodeClip(const Media::TestPattern::Options& options);

// One sample as recorded.
struct RecordedPicture {
  int64_t sampleId = 0;
  int64_t channel = 0;
  uint64_t time = 0;
  bool keyFrame = false;
  int64_t keySampleId = 0;  // the key frame its decoding starts from
};

// A recording store in a temporary file, written through the recorder interface. Every
// handle and block it made is given back at its end.
class RecordedStore {
 public:
  RecordedStore();
  ~RecordedStore();
  RecordedStore(const RecordedStore&) = delete;
  RecordedStore& operator=(const RecordedStore&) = delete;

  uint64_t server() const { return store_.server(); }
  const std::filesystem::path& path() const { return store_.path(); }
  // Records the samples on `channel`, in order.
  void Record(int64_t channel, const std::vector<Media::Sample>& samples);
  // What `channel` holds, in SampleId order.
  std::vector<RecordedPicture> Channel(int64_t channel) const;
  // Gives back the server and the recorders (before the file is changed by another tool).
  void Close();

 private:
  TemporaryStore store_;
  std::map<int64_t, uint64_t> recorders_;
  std::vector<RecordedPicture> recorded_;
};

// A picture as the client received it, copied during OnFrame.
struct ClientFrame {
  SampleHeader header{};
  PictureInfo picture{};
  std::vector<uint8_t> payload;
  DeliveryInfo info{};
  bool keyFrame() const { return picture.differentialType == 0; }
};

// The client's callback object. Thread-safe; lives on the test's stack and counts its
// references so that a test can see every one given back.
class PlaybackClient final : public CountedCallback {
 public:
  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const DeliveryInfo* info) override;
  HRESULT OnStatus(uint32_t status) override;

  // Called on the worker thread after each picture is recorded (set before pictures flow).
  std::function<void(const ClientFrame&, std::size_t count)> onFrame;

  std::vector<ClientFrame> frames() const;
  std::vector<int64_t> sampleIds() const;
  std::vector<uint32_t> statuses() const { return statuses_.codes(); }
  std::size_t frameCount() const;
  // Wait until at least `count` pictures came; false after kPlaybackPatience.
  bool WaitForFrames(std::size_t count) const;
  // Wait until the statuses received end with `tail`; false after kPlaybackPatience.
  bool WaitForStatusTail(const std::vector<uint32_t>& tail) const {
    return statuses_.WaitForTail(tail);
  }
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ClientFrame> frames_;
  StatusLog statuses_;
};

// Holds the worker inside the client's OnFrame for one chosen picture, until the test has done
// what it must do while the worker is there (a request from another thread, say). A held
// picture is let go after kPlaybackPatience at the latest. Takes the client's onFrame.
class DeliveryHold {
 public:
  explicit DeliveryHold(PlaybackClient& client);
  // Holds the next picture for which `which` holds (the next picture when it is empty).
  void Arm(std::function<bool(const ClientFrame&)> which = {});
  // Waits until a picture is held; false after kPlaybackPatience.
  bool WaitHeld();
  // Lets the held picture go (and any later one).
  void Release();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<bool(const ClientFrame&)> which_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

// Waits until `done` holds, or no picture came to the client for `quiet` (or
// kPlaybackPatience ran out); reports the client's buffer as drained meanwhile. True when
// `done` held: a test of a run that stalls fails soon after the stall.
bool WaitForOrQuiet(const PlaybackClient& client, const std::function<bool()>& done,
                    IZelMediaStreamer* player,
                    std::chrono::milliseconds quiet = std::chrono::seconds(5));
// As WaitForOrQuiet, until the client has at least `count` pictures.
bool WaitForFramesOrQuiet(const PlaybackClient& client, std::size_t count,
                          IZelMediaStreamer* player,
                          std::chrono::milliseconds quiet = std::chrono::seconds(5));

// A streamer of one channel made by CreateZelMediaStreamerObject, with `client` registered;
// released (which stops it) with the object.
class Player : public StreamerRef {
 public:
  Player(uint64_t server, int64_t channel, PlaybackClient& client);

  // The object behind the interface, for the few tests that look inside.
  ZelMediaStreamer& inside() const { return object(); }
};

// Decodes what the client received, in order, with the media library's decoder. For each
// picture: whether it decoded, and the time stamp the decoder reports for it.
struct DecodedTime {
  bool decoded = false;
  uint64_t timeStamp = 0;
};
std::vector<DecodedTime> DecodeInOrder(const std::vector<ClientFrame>& frames);

// Blocks of the store library not given back, as ZelDBITest_Counts reports them.
uint64_t OutstandingBlocks();
// Handles alive in the store library.
uint64_t AliveStoreHandles();

// The position text of the last sample recorded at or before `time`.
std::u16string AtOrBefore(uint64_t time);

// The position text that names one sample: "Samples.SampleId=" and the id.
std::u16string SampleIdText(int64_t sampleId);

// The SampleIds of pictures[first..last], both included.
std::vector<int64_t> Ids(const std::vector<RecordedPicture>& pictures, std::size_t first,
                         std::size_t last);

// Polls `done` until it holds; false after kPlaybackPatience. With `player`, reports the
// client's buffer as drained meanwhile, as a client that keeps up does.
bool WaitUntil(const std::function<bool()>& done, IZelMediaStreamer* player = nullptr);

// Tests on the recording most of them play, made once per test suite:
// channel 3: clip A (120 pictures, a key frame every 10), a gap of 10 seconds, clip B (60
// pictures, a key frame every 7); channel 5: 60 key frames, recorded between A's first 60.
// Every test starts with a settings file of small time-outs and ends with every block given
// back.
class RecordingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;
  // The settings of the test's streamers; by default a minimum transfer time-out of 20 ms.
  virtual std::vector<std::string> Settings() const;

  static RecordedStore& store() { return *store_; }
  static const std::vector<RecordedPicture>& three() { return *three_; }
  static const std::vector<RecordedPicture>& five() { return *five_; }
  // Index of the first picture of clip B in three().
  static constexpr std::size_t kClipB = 120;

 private:
  static std::unique_ptr<RecordedStore> store_;
  static std::unique_ptr<std::vector<RecordedPicture>> three_;
  static std::unique_ptr<std::vector<RecordedPicture>> five_;
  std::unique_ptr<SettingsFile> settings_;
  uint64_t blocksBefore_ = 0;
};

// Tests on one channel (kChannel) of small pictures (64 x 48): `Frames` pictures, a key frame
// every `KeyInterval`, recorded once per test suite; every test starts with a settings file of
// small time-outs and ends with every block given back.
template <uint32_t Frames, uint32_t KeyInterval>
class SmallClipTest : public ::testing::Test {
 protected:
  static constexpr int64_t kChannel = 1;

  static void SetUpTestSuite() {
    store_ = std::make_unique<RecordedStore>();
    store_->Record(kChannel, EncodeClip(Frames, KeyInterval, kRecordingStart, 64, 48));
    pictures_ = std::make_unique<std::vector<RecordedPicture>>(store_->Channel(kChannel));
  }
  static void TearDownTestSuite() {
    pictures_.reset();
    store_.reset();
  }
  void SetUp() override {
    ASSERT_EQ(pictures().size(), Frames);
    settings_ = std::make_unique<SettingsFile>(
        std::vector<std::string>{"\"tSQlMinTransferTimeout\"=dword:00000014"});
    blocksBefore_ = OutstandingBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(OutstandingBlocks(), blocksBefore_) << "every data block was given back";
    settings_.reset();
  }

  static const std::vector<RecordedPicture>& pictures() { return *pictures_; }
  static uint64_t server() { return store_->server(); }

 private:
  inline static std::unique_ptr<RecordedStore> store_;
  inline static std::unique_ptr<std::vector<RecordedPicture>> pictures_;
  std::unique_ptr<SettingsFile> settings_;
  uint64_t blocksBefore_ = 0;
};

// Each of `expected` was delivered exactly once and nothing else was (the order aside); a
// failure names what came twice and what never came.
void ExpectEachOnce(std::vector<int64_t> delivered, std::vector<int64_t> expected);

// Runs `sql` on the SQLite file `path` with another tool (python3's sqlite3 module), as a
// store written elsewhere would be. False when that tool is not available.
bool RunForeignSql(const std::filesystem::path& path, const std::string& sql);
// The bytes as an SQL blob literal, X'...'.
std::string BlobLiteral(const std::vector<uint8_t>& bytes);

}  // namespace Zel::Testing
