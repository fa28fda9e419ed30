// Test support of the transfer tests: a store recorded from real encoded clips, the samples it
// holds, callbacks that keep every picture they receive, and a streamer made by the factory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/test_client.h"
#include "frame/test_logging_callback.h"
#include "frame/test_streamer_ref.h"
#include "frame/zel_media_streamer_api.h"

namespace Zel::TransferTesting {

// 2024-03-07 08:00:00,000 UTC in store time (milliseconds since 1601).
inline constexpr uint64_t kRecordingStart = 11644473600000ULL + 1709798400000ULL;
// Milliseconds between pictures (25 per second).
inline constexpr uint64_t kFrameSpacing = 40;

// The recording most tests use. Channel kChannel: segment A from kRecordingStart, 10 s of
// pictures with a key frame every second; a gap; segment B from kSegmentB, 10 s more.
// Channel kOtherChannel: 3 s from 2 s into segment A, so that its rows lie among the others.
inline constexpr int64_t kChannel = 7;
inline constexpr int64_t kOtherChannel = 8;
inline constexpr uint64_t kSegmentBOffset = 20500;  // milliseconds after kRecordingStart
inline constexpr uint32_t kSegmentFrames = 250;
inline constexpr uint32_t kKeyInterval = 25;

// kRecordingStart moved by `offsetMs` (either sign).
constexpr uint64_t At(int64_t offsetMs) {
  return static_cast<uint64_t>(static_cast<int64_t>(kRecordingStart) + offsetMs);
}

// One sample as it was written.
struct RecordedSample {
  int64_t sampleId = 0;
  uint64_t time = 0;  // store time
  bool keyFrame = false;
  int64_t backLink = 0;      // SampleId of the key frame it is decoded from
  uint64_t payloadHash = 0;  // of the payload bytes
  uint32_t payloadLength = 0;
};

// A fresh SQLite store in a temporary file with the pictures of the channels that the test
// records through ZelRecorder_Write.
class RecordedStore {
 public:
  RecordedStore() = default;

  // Records `frames` pictures of a 96x64 H.264 test pattern on `channelId`, the first at
  // `startTime`, kFrameSpacing apart, a key frame every `keyInterval` pictures. Returns false
  // (with a gtest failure) when encoding or writing fails.
  bool RecordSegment(int64_t channelId, uint64_t startTime, uint32_t frames, uint32_t keyInterval);

  uint64_t server() const { return store_.server(); }
  // The samples of a channel, in recording order.
  std::vector<RecordedSample> Samples(int64_t channelId) const;

  // What a transfer of [start, end) on the channel must deliver: every sample from the key
  // frame that the first sample at or after start needs, up to the last sample before end
  // (no end: the last sample).
  std::vector<RecordedSample> TransferRange(int64_t channelId, uint64_t start,
                                            std::optional<uint64_t> end) const;
  // The key frame that a recorded peek at `time` must deliver, if any.
  std::optional<RecordedSample> KeyFrameFor(int64_t channelId, uint64_t time) const;

 private:
  struct ChannelSamples {
    int64_t channelId;
    std::vector<RecordedSample> samples;
  };
  const std::vector<RecordedSample>* Find(int64_t channelId) const;

  Testing::TemporaryStore store_;
  std::vector<ChannelSamples> channels_;
};

// Records the channels described at kChannel into a fresh store; null (with a gtest failure)
// when recording failed.
std::unique_ptr<RecordedStore> RecordStandardChannels();

// The settings of the transfer tests: a short tSQlMinTransferTimeout, so that a fetch at the
// end of an open-ended recording waits only briefly for new pictures.
std::vector<std::string> TransferTestSettings();

// One picture as a callback received it.
struct ReceivedFrame {
  int64_t channelId = 0;
  int64_t sampleId = 0;  // DeliveryInfo.sampleId
  uint32_t flags = 0;    // DeliveryInfo.flags
  uint64_t timeStamp = 0;
  bool keyFrame = false;
  uint64_t payloadHash = 0;
  uint32_t payloadLength = 0;
  int call = 0;  // the transfer call it arrived in (set by the test)
};

// Keeps what a callback receives; safe to read from the test thread at any time.
class ReceivedLog {
 public:
  void AddPicture(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength, const DeliveryInfo* info);
  void AddStatus(uint32_t status);
  void SetCall(int call);

  std::vector<ReceivedFrame> frames() const;
  std::vector<uint32_t> statuses() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  int call_ = 0;
  std::vector<ReceivedFrame> frames_;
  std::vector<uint32_t> statuses_;
};

// The client callback (SetCallback): pictures and status codes into a log.
using ClientCallback = Testing::LoggingCallback<ReceivedLog>;

// The receiver a peek is given: pictures and status codes into a log.
using PeekReceiver = Testing::LoggingReceiver<ReceivedLog>;

// A streamer made by CreateZelMediaStreamerObject, released when this goes.
using Testing::StreamerRef;

// Runs a transfer to its end: BeginTransfer, then TransferNext while the last result was 1
// (at most `maxCalls` calls in all), marking each picture with its call (0 for BeginTransfer).
// Returns the results of the calls in order.
std::vector<uint32_t> RunTransfer(IZelMediaStreamer& streamer, ReceivedLog& log, uint64_t start,
                                  std::optional<uint64_t> end, uint32_t intervalSeconds,
                                  uint32_t chunk, int maxCalls = 2000);

// Handles and data blocks alive in the recording store library.
struct StoreCounts {
  uint64_t handles = 0;
  uint64_t blocks = 0;
};
StoreCounts CurrentStoreCounts();

uint64_t HashBytes(const uint8_t* bytes, uint32_t length);

// The fixture of the end-to-end tests on the standard recording (RecordStandardChannels, made
// once per test suite under TransferTestSettings). Every test gets a streamer of kChannel with
// client_ registered; at its end the streamer is released, the store library holds no more
// handles than before the test and no data block, and the client holds no reference.
class StandardRecordingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  IZelMediaStreamer& streamer() { return *streamer_->operator->(); }
  const RecordedStore& store() { return *store_; }

  static std::unique_ptr<Testing::SettingsFile> settings_;
  static std::unique_ptr<RecordedStore> store_;
  StoreCounts baseline_;
  ClientCallback client_;
  std::unique_ptr<StreamerRef> streamer_;
};

}  // namespace Zel::TransferTesting
