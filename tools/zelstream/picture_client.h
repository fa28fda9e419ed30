// The host's callback object for a streamer: it takes each delivered picture (a copy, since the
// component's pointers are valid only during the call) into a queue that the command's thread
// drains, and keeps the play status codes it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "frame/zel_media_streamer_api.h"

namespace Zelstream {

// One delivered picture, copied out of the callback.
struct Picture {
  SampleHeader header{};
  PictureInfo picture{};
  Zel::DeliveryInfo info{};
  std::vector<uint8_t> payload;

  uint64_t time() const;  // the picture's time stamp, 48 bits
  bool keyFrame() const { return picture.differentialType == 0; }
};

// Implements both callback interfaces: the client callback registered with SetCallback and the
// extended one that the peeks take. Lives on the command's stack or heap and outlives every
// streamer it is given to; its reference count only tracks what the streamers hold. Calls come
// from the streamer's worker thread, from the thread that stops it and from the command's own
// thread (peeks and transfers); nothing is ever thrown out of them.
class PictureClient final : public IZelMediaStreamerCallback,
                            public Zel::IZelMediaStreamerCallbackEx {
 public:
  PictureClient() = default;
  virtual ~PictureClient() = default;
  PictureClient(const PictureClient&) = delete;
  PictureClient& operator=(const PictureClient&) = delete;

  IZelMediaStreamerCallback* callback() { return this; }
  Zel::IZelMediaStreamerCallbackEx* callbackEx() { return this; }

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  HRESULT OnSampleArrived(int64_t channelId, const SampleHeader* header,
                          const PictureInfo* picture) override;
  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const Zel::DeliveryInfo* info) override;
  HRESULT OnStatus(uint32_t status) override;

  // The oldest queued picture, waiting up to `wait` for one.
  std::optional<Picture> Next(std::chrono::milliseconds wait);
  // Waits up to `wait` until a status code arrives that `wanted` accepts (counting codes
  // received before the call from index `from` on); returns its index in statuses().
  template <typename Predicate>
  std::optional<size_t> WaitForStatus(size_t from, Predicate wanted,
                                      std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<size_t> found;
    changed_.wait_for(lock, wait, [&] {
      for (size_t i = from; i < statuses_.size(); ++i) {
        if (wanted(statuses_[i])) {
          found = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  size_t queued() const;
  size_t peakQueued() const;
  std::vector<uint32_t> statuses() const;
  uint64_t arrived() const { return arrived_.load(); }
  uint32_t references() const { return references_.load(); }

 private:
  std::atomic<uint32_t> references_{0};
  std::atomic<uint64_t> arrived_{0};  // OnSampleArrived calls
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Picture> queue_;
  size_t peak_ = 0;
  std::vector<uint32_t> statuses_;
};

// "0 paused, 2 end of data, 5 ended" style names of status codes.
const char* StatusName(uint32_t status);

}  // namespace Zelstream
