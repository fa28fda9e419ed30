// Test support for the live playback and the live peek: a recorder, a generated H.264 clip, and
// a log of what the client callback and the peek callback receive; the store, callbacks,
// streamer, debugger capture and store counts are the shared test support's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "frame/test_client.h"
#include "frame/test_logging_callback.h"
#include "frame/test_streamer_ref.h"
#include "frame/zel_media_streamer_api.h"
#include "outside/zel_dbi.h"
#include "outside/zel_media.h"

namespace Zel::LiveTesting {

// The parts shared with the component's other tests.
using Testing::DebugCapture;
using Testing::kPatience;
using Testing::OpenStoreHandles;
using Testing::OutstandingStoreBlocks;
using Testing::StreamerRef;
using Testing::TemporaryPath;
using Testing::TemporaryStore;

// Time stamp of the first picture the tests record (UTC milliseconds since 1601).
inline constexpr uint64_t kFirstTime = 13'300'000'000'000ULL;
// Time stamp spacing of the clip's pictures.
inline constexpr uint64_t kPictureSpacing = 40;
// Pictures from one key frame to the next in the clip.
inline constexpr uint32_t kKeyInterval = 10;

// The samples of a generated test pattern (160 x 120 H.264, 25 pictures a second, a key frame
// every kKeyInterval pictures), made once per process; picture i has time stamp 40 * i.
const std::vector<std::vector<uint8_t>>& TestClip();
// As TestClip, at 640 x 360 with a moving texture, 20 pictures: camera-sized samples.
const std::vector<std::vector<uint8_t>>& LargeClip();

// Reads and writes fields of a sample's bytes.
uint64_t TimeStampOf(std::span<const uint8_t> sample);
uint8_t DifferentialTypeOf(std::span<const uint8_t> sample);
std::span<const uint8_t> PayloadOf(std::span<const uint8_t> sample);
// A copy of `sample` with its picture time stamp set to `timeStamp`.
std::vector<uint8_t> Restamped(std::span<const uint8_t> sample, uint64_t timeStamp);

// A recorder of one channel of a store, and its view of the channel's open live streams.
class Recorder {
 public:
  Recorder(uint64_t server, int64_t channelId);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Gives the channel back now, so that a recorder of another process may take it (a store
  // shared across machines allows one recorder per channel).
  void Close();
  // Writes one sample; returns its SampleId, 0 when the store refused it.
  int64_t Write(std::span<const uint8_t> sample);
  // The parameters of the channel's open live streams.
  std::vector<StreamParameters> Streams() const;
  // Waits until the channel's open live streams satisfy `condition`; false when kPatience ran
  // out.
  bool WaitForStreams(
      const std::function<bool(const std::vector<StreamParameters>&)>& condition) const;
  bool WaitForStreamCount(std::size_t count) const;

 private:
  uint64_t recorder_ = 0;
};

// Writes the clip's pictures one after another (wrapping round at its end, which closes a
// group of pictures) with time stamps kPictureSpacing apart, and keeps what it wrote.
class ClipWriter {
 public:
  explicit ClipWriter(Recorder& recorder) : recorder_(recorder) {}

  // Writes the next `count` pictures; false when the store refused one.
  bool Write(std::size_t count);
  const std::vector<std::vector<uint8_t>>& written() const { return written_; }
  std::size_t count() const { return written_.size(); }

 private:
  Recorder& recorder_;
  std::vector<std::vector<uint8_t>> written_;
};

// Samples written back to back into a temporary file, removed at the end.
class SamplesFile {
 public:
  explicit SamplesFile(const std::vector<std::vector<uint8_t>>& samples);
  ~SamplesFile();
  SamplesFile(const SamplesFile&) = delete;
  SamplesFile& operator=(const SamplesFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One picture as a callback received it.
struct ReceivedPicture {
  uint64_t timeStamp = 0;
  uint8_t differentialType = 0;
  uint8_t codecType = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> payload;
  DeliveryInfo info{};
};

// Keeps the pictures and status codes a callback received, and lets a test wait for them.
class ReceiptLog {
 public:
  void AddPicture(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength, const DeliveryInfo* info);
  void AddStatus(uint32_t status) { statuses_.Add(status); }

  std::vector<ReceivedPicture> pictures() const;
  std::size_t pictureCount() const;
  std::vector<uint32_t> statuses() const { return statuses_.codes(); }
  // Waits until at least `count` pictures have arrived; false when kPatience ran out.
  bool WaitForPictures(std::size_t count) const;
  // Waits until the status codes end with `tail`; false when kPatience ran out.
  bool WaitForStatusTail(const std::vector<uint32_t>& tail) const {
    return statuses_.WaitForTail(tail);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedPicture> pictures_;
  Testing::StatusLog statuses_;
};

// A client callback (SetCallback) that logs what it receives; its afterFrame runs after each
// picture is logged.
using ClientCallback = Testing::LoggingCallback<ReceiptLog>;

// A callback given to PeekLiveIFrame: logs the pictures it is handed and counts the
// OnSampleArrived calls.
using PeekCallback = Testing::LoggingReceiver<ReceiptLog>;

// Decodes one JPEG payload with the media processor; true with its size when it decodes.
bool DecodesAsJpeg(std::span<const uint8_t> payload, uint32_t* width, uint32_t* height);

}  // namespace Zel::LiveTesting
