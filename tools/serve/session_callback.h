// The callback object of a viewer session's streamer: each picture (its bytes into a buffer of
// the session's payload pool) and status code is copied into an inbox, in order, and the session
// is told through a wake function. Calls come from the streamer's worker and from the thread
// that stops it; nothing blocks or throws out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "frame/zel_media_streamer_api.h"
#include "tools/zelstream/delivered_picture.h"
#include "tools/zelstream/payload_pool.h"

namespace ZelServe {

// One thing the streamer handed on: a picture, or a status code.
struct StreamerEvent : Zelstream::DeliveredFields {
  bool isStatus = false;
  uint32_t status = 0;
  Zelstream::Payload payload;
};

class SessionCallback final : public IZelMediaStreamerCallback {
 public:
  // `wake` is called (from the streamer's threads) when the inbox turns non-empty; pictures'
  // bytes go into buffers of `payloads`.
  SessionCallback(std::function<void()> wake, std::shared_ptr<Zelstream::PayloadPool> payloads)
      : wake_(std::move(wake)), payloads_(std::move(payloads)) {}
  virtual ~SessionCallback() = default;
  SessionCallback(const SessionCallback&) = delete;
  SessionCallback& operator=(const SessionCallback&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const Zel::DeliveryInfo* info) override;
  HRESULT OnStatus(uint32_t status) override;

  // Takes everything queued into `into` (emptied first), whose storage becomes the inbox's:
  // the two trade places, so that once they have held a turn's most, taking allocates nothing.
  // The next event wakes the session again.
  void TakeAll(std::vector<StreamerEvent>& into);
  // Takes everything queued and drops it (the session's thread).
  void Drop() {
    TakeAll(dropped_);
    dropped_.clear();
  }
  // Pictures waiting in the inbox.
  size_t waiting() const { return waitingPictures_.load(); }
  // Stops waking (the session is going away); events are still taken in.
  void Mute() { muted_ = true; }

 private:
  void Push(StreamerEvent event);

  std::atomic<uint32_t> references_{0};
  std::function<void()> wake_;
  std::atomic<bool> muted_{false};
  std::atomic<size_t> waitingPictures_{0};
  std::mutex mutex_;
  const std::shared_ptr<Zelstream::PayloadPool> payloads_;
  std::vector<StreamerEvent> dropped_;  // the session's thread only
  std::vector<StreamerEvent> inbox_;    // guarded by mutex_
  bool woken_ = false;                  // guarded by mutex_: a wake is on its way
};

}  // namespace ZelServe
