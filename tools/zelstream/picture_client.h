// The host's callback object for a streamer: it takes each delivered picture (a copy into a
// reused buffer, since the component's pointers are valid only during the call) into a queue
// that the command's thread drains, and keeps the play status codes it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "frame/zel_media_streamer_api.h"
#include "tools/zelstream/delivered_picture.h"
#include "tools/zelstream/payload_pool.h"

namespace Zelstream {

// One delivered picture, copied out of the callback.
struct Picture : DeliveredFields {
  Payload payload;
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

  // The oldest queued picture, waiting up to `wait` for one. The taker takes every queued
  // picture at once and hands them out one by one; when it has none, it waits for a burst: it
  // is woken when kBurst pictures are queued or a status code arrives, or after kGatherWait
  // takes what has come by then, and only then waits for the next single picture. A fast stream
  // so wakes its taker, and meets it on the queue's lock, once per burst rather than once per
  // picture; a slow one (live, paced) hands each picture on at most kGatherWait later.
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
  PayloadCounts payloadCounts() const { return pool_->counts(); }

 private:
  static constexpr size_t kBurst = 16;
  static constexpr std::chrono::milliseconds kGatherWait{1};

  std::atomic<uint32_t> references_{0};
  std::atomic<uint64_t> arrived_{0};  // OnSampleArrived calls
  const std::shared_ptr<PayloadPool> pool_ = PayloadPool::Make();
  // Held by Next (taken before mutex_): the pictures taken out of the queue and not yet handed
  // out. The two vectors trade places, so that once they have reached the stream's peak,
  // queueing and taking allocate nothing.
  std::mutex takerMutex_;
  std::vector<Picture> taken_;        // guarded by takerMutex_
  size_t nextTaken_ = 0;              // guarded by takerMutex_: the next one to hand out
  std::atomic<size_t> takenLeft_{0};  // taken_.size() - nextTaken_, for queued()
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Picture> queue_;  // guarded by mutex_, oldest first
  size_t peak_ = 0;
  // The queue length at which a picture wakes the taker; 0: no one waits for pictures.
  size_t wakeAt_ = 0;
  std::vector<uint32_t> statuses_;
};

// "0 paused, 2 end of data, 5 ended" style names of status codes.
const char* StatusName(uint32_t status);

}  // namespace Zelstream
