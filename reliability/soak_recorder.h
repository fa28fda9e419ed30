// A recorder of the soak: writes one channel of the store at camera pace (25 pictures a
// second) from a generated clip of one codec, and tells the streamers which times and samples
// the channel holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/tools/sample.h"

namespace Zel::Reliability {

class SoakRecorder {
 public:
  // `channel` of the store opened as `server`; pictures of `codecType` (6, 8, 9 or 3).
  SoakRecorder(uint64_t server, int64_t channel, uint8_t codecType);
  ~SoakRecorder();
  SoakRecorder(const SoakRecorder&) = delete;
  SoakRecorder& operator=(const SoakRecorder&) = delete;

  // Encodes the clip and writes `historySeconds` of pictures at once, so that there is a
  // recording to play before the live writing starts. False with the reason when it cannot.
  bool Prepare(uint32_t historySeconds, std::string* problem);
  // Writes on a thread of its own, 25 pictures a second, until Stop.
  void Start();
  // Stops writing and gives back the recorder handle.
  void Stop();

  int64_t channel() const { return channel_; }
  uint8_t codecType() const { return codecType_; }
  uint64_t written() const { return written_.load(); }
  // The first refusal of the store, empty while there was none.
  std::string refusal() const;
  // A time within the recording (store time), and a recorded SampleId of the channel.
  uint64_t RandomTime(std::mt19937& random) const;
  int64_t RandomSampleId(std::mt19937& random) const;

 private:
  bool WriteNext();

  const uint64_t server_;
  const int64_t channel_;
  const uint8_t codecType_;
  uint64_t recorder_ = 0;
  std::vector<Media::Sample> clip_;
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string refusal_;             // guarded by mutex_
  std::vector<int64_t> recentIds_;  // guarded by mutex_: the last ids written, a ring
  uint64_t firstTime_ = 0;
  std::atomic<uint64_t> lastTime_{0};
};

}  // namespace Zel::Reliability
