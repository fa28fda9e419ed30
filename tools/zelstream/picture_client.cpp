// The callback object: pictures into a queue, status codes into a list.
#include "tools/zelstream/picture_client.h"

namespace Zelstream {

HRESULT PictureClient::QueryInterface(REFIID iid, void** object) {
  return QueryCallbackInterface(iid, object, this, this);
}

HRESULT PictureClient::OnSampleArrived(int64_t, const SampleHeader*, const PictureInfo*) {
  ++arrived_;
  return S_OK;
}

HRESULT PictureClient::OnFrame(int64_t, const SampleHeader* header, const PictureInfo* picture,
                               const uint8_t* payload, uint32_t payloadLength,
                               const Zel::DeliveryInfo* info) {
  try {
    // The bytes are copied before mutex_ is taken, so a long copy does not keep Next from the
    // queue; only the move into queue_ happens under the lock.
    Picture copy;
    copy.CopyFrom(header, picture, info);
    if (payload != nullptr) copy.payload = pool_->Copy(payload, payloadLength);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(copy));
      // Pictures that Next has swapped out but not yet handed on still count: 10 in queue_ and 5
      // left in taken_ make 15.
      peak_ = std::max(peak_, queue_.size() + takenLeft_.load(std::memory_order_relaxed));
      wake = wakeAt_ != 0 && queue_.size() >= wakeAt_;
      // Cleared so that one wait gets one notification: with wakeAt_ at 16, the 16th picture
      // notifies and the 17th does not.
      if (wake) wakeAt_ = 0;
    }
    if (wake) changed_.notify_all();
  } catch (...) {
    // Out of memory: the picture is lost, the component goes on.
  }
  return S_OK;
}

HRESULT PictureClient::OnStatus(uint32_t status) {
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
    }
    // Unlike a picture, a code notifies whatever wakeAt_ says, because WaitForStatus waits on
    // changed_ without setting it.
    changed_.notify_all();
  } catch (...) {
    // Out of memory: the code is lost.
  }
  return S_OK;
}

std::optional<Picture> PictureClient::Next(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> taking(takerMutex_);
  if (nextTaken_ == taken_.size()) {
    taken_.clear();  // moved-from pictures: nothing left in them
    nextTaken_ = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty() && wait.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + wait;
      // A change of this count ends the gathering, whatever the code is; the single-picture wait
      // below ignores codes.
      const size_t statuses = statuses_.size();
      wakeAt_ = kBurst;
      // Both phases share one deadline: with a wait of 5 ms, the gathering takes about 1 ms at
      // most and the second wait gets the rest.
      changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + kGatherWait),
                          [&] { return queue_.size() >= kBurst || statuses_.size() != statuses; });
      if (queue_.empty()) {
        // mutex_ stays held from the empty check until the wait releases it, so no picture can
        // slip in without seeing this 1.
        wakeAt_ = 1;
        changed_.wait_until(lock, until, [&] { return !queue_.empty(); });
      }
      wakeAt_ = 0;
    }
    taken_.swap(queue_);
    // Stored while mutex_ is still held, so that queued() and OnFrame count the swapped pictures
    // neither twice nor not at all.
    takenLeft_.store(taken_.size(), std::memory_order_relaxed);
  }
  if (nextTaken_ == taken_.size()) return std::nullopt;
  takenLeft_.fetch_sub(1, std::memory_order_relaxed);
  return std::move(taken_[nextTaken_++]);
}

size_t PictureClient::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + takenLeft_.load(std::memory_order_relaxed);
}

size_t PictureClient::peakQueued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

std::vector<uint32_t> PictureClient::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

const char* StatusName(uint32_t status) {
  switch (status) {
    case Zel::PlayStatus::Paused:
      return "paused";
    case Zel::PlayStatus::BeginOfData:
      return "begin of data";
    case Zel::PlayStatus::EndOfData:
      return "end of data";
    case Zel::PlayStatus::Refreshed:
      return "refreshed";
    case Zel::PlayStatus::Stopped:
      return "stopped";
    case Zel::PlayStatus::Ended:
      return "ended";
    default:
      return "unknown";
  }
}

}  // namespace Zelstream
